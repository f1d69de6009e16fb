#!/usr/bin/env bash
# Installs every dependency, builds quelt and runs every test. This is what CI runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUELT_BUILD_DIR:-$ROOT/build}"
JOBS="${QUELT_JOBS:-$(nproc)}"

start=$(date +%s)
"$ROOT/scripts/install-deps.sh"
installed=$(date +%s)
"$ROOT/scripts/build.sh" -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=ON
built=$(date +%s)
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900)
done_at=$(date +%s)
echo "test: install $((installed - start)) s, build $((built - installed)) s, tests $((done_at - built)) s"

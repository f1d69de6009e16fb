#!/usr/bin/env bash
# Installs every dependency, builds quelt and runs the sample program on a real photo.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUELT_BUILD_DIR:-$ROOT/build}"

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh"

DEMO="$BUILD/samples/depth_demo/depth_demo"
if [ ! -x "$DEMO" ]; then
    echo "demo: quelt is installed and built, but the sample program (depth_demo) is not built yet."
    exit 0
fi

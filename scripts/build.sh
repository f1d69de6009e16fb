#!/usr/bin/env bash
# Configures and builds quelt into $QUELT_BUILD_DIR (default: build/ in the source tree).
#   scripts/build.sh [--target NAME]... [configure arguments]
# Each --target NAME builds only that target and what it needs (default: every target); the
# other arguments go to the CMake configure step.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUELT_BUILD_DIR:-$ROOT/build}"
JOBS="${QUELT_JOBS:-$(nproc)}"

targets=()
configure=()
while [ $# -gt 0 ]; do
    case "$1" in
        --target)
            [ $# -ge 2 ] || { echo "build: error: --target needs a target name" >&2; exit 2; }
            targets+=(--target "$2")
            shift 2 ;;
        *)
            configure+=("$1")
            shift ;;
    esac
done

cmake -S "$ROOT" -B "$BUILD" -G Ninja "${configure[@]}" ||
    { echo "build: error: configuring failed (see above)" >&2; exit 1; }
cmake --build "$BUILD" -j "$JOBS" "${targets[@]}" ||
    { echo "build: error: building failed (see above)" >&2; exit 1; }

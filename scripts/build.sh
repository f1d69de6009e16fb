#!/usr/bin/env bash
# Configures and builds quelt into $QUELT_BUILD_DIR (default: build/ in the source tree).
# Extra arguments go to the CMake configure step.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUELT_BUILD_DIR:-$ROOT/build}"
JOBS="${QUELT_JOBS:-$(nproc)}"

cmake -S "$ROOT" -B "$BUILD" -G Ninja "$@" ||
    { echo "build: error: configuring failed (see above)" >&2; exit 1; }
cmake --build "$BUILD" -j "$JOBS" ||
    { echo "build: error: building failed (see above)" >&2; exit 1; }

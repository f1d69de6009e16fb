#!/usr/bin/env bash
# Installs every dependency, builds quelt and runs the sample program on a real photo: an
# indoor scene from Debian's opencv-doc examples, put beside the program as "imageh.png"
# unless an "imageh.png" is already there. The depth map is written beside it as "depthh.png".
# Only what the sample needs is built: the engine library, the export tool that writes the
# sample's model record, and the program; tests and benchmarks stay off (scripts/test.sh
# configures the same build folder with them on again).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUELT_BUILD_DIR:-$ROOT/build}"
PHOTO=/usr/share/doc/opencv-doc/examples/data/basketball1.png

"$ROOT/scripts/install-deps.sh"
"$ROOT/scripts/build.sh" -DQUELT_BUILD_TESTS=OFF -DQUELT_BUILD_BENCH=OFF -DQUELT_BUILD_DEMO=ON --target depth_demo

DEMO="$BUILD/samples/depth_demo/depth_demo"
[ -x "$DEMO" ] || { echo "demo: error: $DEMO was not built (see the build output above)" >&2; exit 1; }
DIR="$(dirname "$DEMO")"
if [ ! -f "$DIR/imageh.png" ]; then
    [ -f "$PHOTO" ] || { echo "demo: error: $PHOTO is missing; install the Debian package opencv-doc" >&2; exit 1; }
    cp "$PHOTO" "$DIR/imageh.png"
    echo "demo: input $DIR/imageh.png (a copy of $PHOTO)"
else
    echo "demo: input $DIR/imageh.png (already there; remove it to use the example photo)"
fi

start=$(date +%s%N)
"$DEMO"
ms=$(( ($(date +%s%N) - start) / 1000000 ))
printf 'demo: depth map written to %s (nearer is darker), in %d.%03d s\n' "$DIR/depthh.png" $((ms / 1000)) $((ms % 1000))

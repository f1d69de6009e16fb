#!/usr/bin/env bash
# Builds a copy of the sample program outside the tree against the installed package alone.
#   build_outside.sh <build dir> <source dir> <deps dir> <work dir>
# Installs the build tree into <work dir>/prefix, copies samples/depth_demo to
# <work dir>/depth_demo and builds it in <work dir>/build with find_package(quelt). Fails when
# the copy's compile commands reach into the source tree (other than the .deps prefixes).
set -euo pipefail
BUILD="$1"; SRC="$2"; DEPS="$3"; WORK="$4"
rm -rf "$WORK"
mkdir -p "$WORK"
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
cp -r "$SRC/samples/depth_demo" "$WORK/depth_demo"
cmake -S "$WORK/depth_demo" -B "$WORK/build" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_PREFIX_PATH="$WORK/prefix;$DEPS/onnxruntime;$DEPS/sentencepiece" \
    -DQUELT_DEPTH_NETWORK="$DEPS/models/fastdepth_7.onnx"
cmake --build "$WORK/build"
private=$(grep -o "$SRC/[^ \"]*" "$WORK/build/compile_commands.json" | grep -v "^$DEPS/" || true)
if [ -n "$private" ]; then
    echo "build_outside: the copy is compiled with paths of the source tree:" >&2
    echo "$private" >&2
    exit 1
fi

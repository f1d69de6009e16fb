#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then configures, builds and runs the
# outside consumer project against it.   run.sh <build dir> <source dir> <deps dir>
set -euo pipefail
BUILD="$1"; SRC="$2"; DEPS="$3"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/quelt-consumer.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
# The installed .proto files compile from the installed schema root, imports included.
SCHEMA="$WORK/prefix/share/quelt/schema"
for proto in binary_file_header.proto ai-schemas/basic_types.proto ai-schemas/model_metadata.proto \
             source/computation_graph/schema/graph.proto; do
    [ -f "$SCHEMA/$proto" ] || { echo "consumer: $proto is not installed under $SCHEMA" >&2; exit 1; }
    protoc -I "$SCHEMA" --descriptor_set_out=/dev/null "$proto"
done
cmake -S "$SRC/tests/consumer" -B "$WORK/build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$WORK/prefix;$DEPS/onnxruntime;$DEPS/sentencepiece" >/dev/null
cmake --build "$WORK/build" >/dev/null
"$WORK/build/quelt_consumer"
"$WORK/build/quelt_slim_consumer"

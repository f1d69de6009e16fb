#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then configures, builds and runs the
# outside consumer project against it.   run.sh <build dir> <source dir> <deps dir>
set -euo pipefail
BUILD="$1"; SRC="$2"; DEPS="$3"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/quelt-consumer.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
# The package holds the libraries, the worker, the tools, the headers and the package files: its
# programs are the worker, the export tool and the sample program (when it was built), nothing
# made for the tests.
expected="./bin/quelt-export-model ./lib/ipc_worker_0_9_96"
[ -x "$BUILD/samples/depth_demo/depth_demo" ] && expected="./bin/depth_demo $expected"
programs=""
while IFS= read -r file; do
    case "$file" in *.so|*.so.*) continue ;; esac
    [ "$(head -c 4 "$WORK/prefix/$file" | od -An -c | tr -d ' ')" = '177ELF' ] && programs="$programs $file"
done < <(cd "$WORK/prefix" && find . -type f | sort)
if [ "${programs# }" != "$expected" ]; then
    echo "consumer: the installed programs are \"${programs# }\", expected \"$expected\"" >&2
    exit 1
fi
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
# At the default log level a run that goes well writes nothing to the caller's standard error,
# neither from the library nor from the worker process, which shares it.
for program in quelt_consumer quelt_slim_consumer; do
    "$WORK/build/$program" 2> "$WORK/$program.err"
    if [ -s "$WORK/$program.err" ]; then
        echo "consumer: $program wrote to standard error:" >&2
        cat "$WORK/$program.err" >&2
        exit 1
    fi
done

#!/bin/bash
# Runs the fuzz targets of the readers of outside data (engine files, IPC messages, tokenizer
# text, ...) under AddressSanitizer and UndefinedBehaviorSanitizer with libFuzzer. Every folder
# fuzz/corpus/<target> is a target built from fuzz/<target>_fuzz.cpp. A single allocation above
# 512 MB counts as a finding: a reader must not reserve what damaged input claims.
#
#   scripts/fuzz.sh [--seconds N] [--build-dir DIR] [--jobs N] [TARGET...]
#
#   --seconds N     how long each target runs (default 600)
#   --build-dir DIR where the clang build and the working corpus go (default build-fuzz)
#   --jobs N        build parallelism (default 2)
#   --quick-build   compile without optimisation or debug information, for the brief runs with
#                   the tests, which replay the corpus rather than search: the sanitizers check
#                   the same accesses, and clang compiles the sources in about 0.6 of the
#                   processor time of -O1 (ops/factory.cpp 68 s -> 29 s, tensor/quelt_tensor.cpp
#                   21 s -> 13 s), itself a quarter less than the default build; coverage is
#                   counted in the readers' own code only (fuzz/coverage_ignorelist.txt)
#   TARGET          a folder name of fuzz/corpus (default: all of them)
#
# Each target starts from its seeds in fuzz/corpus/<target>; what it learns goes to
# DIR/corpus/<target>, crash inputs to DIR/findings/. The exit status is non-zero when a target
# found a crash or could not be built. Needs clang and libFuzzer (clang, libclang-rt-14-dev).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_PER_TARGET=600
BUILD_DIR="$ROOT/build-fuzz"
JOBS=2
BUILD_TYPE=()
TARGETS=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) SECONDS_PER_TARGET="$2"; shift 2 ;;
        --build-dir) BUILD_DIR="$2"; shift 2 ;;
        --jobs) JOBS="$2"; shift 2 ;;
        --quick-build) BUILD_TYPE=(-DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O0" "-DCMAKE_CXX_FLAGS=-O0" -DQUELT_FUZZ_BRIEF=ON); shift ;;
        -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) TARGETS+=("$1"); shift ;;
    esac
done
if [ ${#TARGETS[@]} -eq 0 ]; then
    for d in "$ROOT"/fuzz/corpus/*/; do TARGETS+=("$(basename "$d")"); done
fi

CLANG="$(command -v clang || true)"; CLANGXX="$(command -v clang++ || true)"
if [ -z "$CLANG" ] || [ -z "$CLANGXX" ]; then
    echo "fuzz.sh: clang is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
fi

cmake -S "$ROOT/fuzz" -B "$BUILD_DIR" -G Ninja -DCMAKE_C_COMPILER="$CLANG" -DCMAKE_CXX_COMPILER="$CLANGXX" \
    ${BUILD_TYPE[@]+"${BUILD_TYPE[@]}"} >/dev/null
names=()
for t in "${TARGETS[@]}"; do names+=("${t}_fuzz"); done
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${names[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/fuzz/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$BUILD_DIR/findings"
status=0
for t in "${TARGETS[@]}"; do
    work="$BUILD_DIR/corpus/$t"
    mkdir -p "$work"
    log="$BUILD_DIR/$t.log"
    echo "== $t: ${SECONDS_PER_TARGET}s"
    if "$BUILD_DIR/${t}_fuzz" "$work" "$ROOT/fuzz/corpus/$t" \
            -max_total_time="$SECONDS_PER_TARGET" -timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=512 -max_len=65536 \
            -artifact_prefix="$BUILD_DIR/findings/${t}-" -print_final_stats=1 >"$log" 2>&1; then
        runs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')"
        cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)"
        echo "   ok: $runs runs, $cov, corpus $(ls "$work" | wc -l) inputs"
    else
        echo "   FAILED: see $log and $BUILD_DIR/findings/" >&2
        grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -5 >&2 || true
        status=1
    fi
done
exit $status

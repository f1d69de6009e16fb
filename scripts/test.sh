#!/usr/bin/env bash
# Installs every dependency, builds quelt and runs every test. This is what CI runs, in stages:
#   format the C++ files as .clang-format says (scripts/check-format.sh; seconds)
#   plain  the Release build and its whole suite (build/), the fuzz targets included: the test
#          labelled "fuzz" runs each target of fuzz/ a few seconds from its seed corpus under
#          AddressSanitizer + UndefinedBehaviorSanitizer (a clang build of the readers of outside
#          data: engine files, saved tensors, graphs, IPC messages, tokenizer text)
#   asan-engine-free, tsan-engine-free
#          the tests labelled "engine-free" built with AddressSanitizer + UndefinedBehaviorSanitizer
#          (build-asan/) and, those of them labelled "threads", with ThreadSanitizer
#          (build-tsan/): the platform layer (shared memory, mutexes, events, processes, module
#          loading, logger), the worker-control library with its protocol, the schemas and the
#          core's cancellation (calls left running after a cancel, lock waits, the exit beside them)
#   asan   the whole suite built with AddressSanitizer + UndefinedBehaviorSanitizer
#          (build-asan/), without the benchmark smoke runs (no benchmarks in that build), the
#          libFuzzer targets (their own clang sanitizer build already ran in plain), the "slow"
#          label, the installed package consumer (an outside project built without the
#          sanitizer flags) and the exported-symbol lists (a fact of the Release build: -O1
#          inlines other templates and ASan adds its own symbols)
#   tsan   every test labelled "threads" built with ThreadSanitizer (build-tsan/): those of
#          tsan-engine-free, and the content hash's part threads, the progress counters, the
#          evaluator, the result cache, the TorchScript and ONNX runners, the model server
#          (concurrent runs), the tokenizers, the slim library against the worker and the
#          worker's own test (both processes instrumented). libtorch runs on one OpenMP thread
#          (OMP_NUM_THREADS=1); onnxruntime's thread pool, GDAL (loaded by OpenCV's image
#          codecs) and spdlog's logger teardown are silenced in sanitizers/tsan.supp, each for
#          the reason given there.
# QUELT_TEST_STAGES chooses stages (default "format plain asan-engine-free tsan-engine-free"; all:
# "format plain asan tsan"). Measured stage times, and what the whole asan and tsan stages cost, are in
# docs/ci-times.md.
# Each stage prints its times.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUELT_BUILD_DIR:-$ROOT/build}"
JOBS="${QUELT_JOBS:-$(nproc)}"
STAGES="${QUELT_TEST_STAGES:-format plain asan-engine-free tsan-engine-free}"

summary=()
stamp() { date +%s; }

# A sanitizer stage that builds one aggregate target: sanitizer, build folder, target, then the
# ctest selection. Sets t1 when the build is done.
sanitizer_stage() {
    local sanitizer="$1" dir="$ROOT/$2" target="$3"
    shift 3
    cmake -S "$ROOT" -B "$dir" -G Ninja \
        -DQUELT_SANITIZE="$sanitizer" -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=OFF
    cmake --build "$dir" -j "$JOBS" --target "$target"
    t1=$(stamp)
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 1800 "$@")
}

start=$(stamp)
"$ROOT/scripts/install-deps.sh"
summary+=("install $(($(stamp) - start)) s")

for stage in $STAGES; do
    t0=$(stamp)
    case "$stage" in
        format)
            t1=$(stamp)
            "$ROOT/scripts/check-format.sh" ;;
        plain)
            "$ROOT/scripts/build.sh" -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=ON
            t1=$(stamp)
            # The tests labelled "slow" spend their minute waiting on a worker, not computing:
            # they run beside the others instead of holding two of their slots.
            (cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900 -L '^slow$' \
                >"$BUILD/slow-tests.log" 2>&1) &
            slow=$!
            # The others also wait at times (on a worker, an export, a child process), so one
            # test more than there are cores runs: on two cores the idle processor time went
            # from 80-91 s to 39-40 s of a 460-560 s run.
            rc=0
            (cd "$BUILD" && ctest --output-on-failure -j "$((JOBS + 1))" --timeout 900 -LE '^slow$') || rc=$?
            wait "$slow" || rc=$?
            cat "$BUILD/slow-tests.log"
            [ "$rc" -eq 0 ] ;;
        asan)
            QUELT_BUILD_DIR="$ROOT/build-asan" "$ROOT/scripts/build.sh" \
                -DQUELT_SANITIZE=address -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=OFF
            t1=$(stamp)
            (cd "$ROOT/build-asan" && ctest --output-on-failure -j "$JOBS" --timeout 1800 \
                -LE '^(bench|slow)$' -E '^(installed_package_consumer|engine_files_fuzz_brief|exports_.*)$') ;;
        tsan)
            sanitizer_stage thread build-tsan quelt_threaded_tests -L '^threads$' -LE '^slow$' ;;
        asan-engine-free)
            sanitizer_stage address build-asan quelt_engine_free_tests -L '^engine-free$' -LE '^slow$' ;;
        tsan-engine-free)
            sanitizer_stage thread build-tsan quelt_engine_free_threaded_tests -L '^engine-free$' -L '^threads$' \
                -LE '^slow$' ;;
        *) echo "test: unknown stage '$stage' (format, plain, asan-engine-free, tsan-engine-free, asan, tsan)" >&2; exit 2 ;;
    esac
    summary+=("$stage: build $((t1 - t0)) s, tests $(($(stamp) - t1)) s")
done
echo "test: $(IFS=,; echo "${summary[*]}" | sed 's/,/; /g'); total $(($(stamp) - start)) s"

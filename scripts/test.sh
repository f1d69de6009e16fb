#!/usr/bin/env bash
# Installs every dependency, builds quelt and runs every test. This is what CI runs, in stages:
#   plain  the Release build and its whole suite (build/), the fuzz targets included: the test
#          labelled "fuzz" runs each target of fuzz/ a few seconds from its seed corpus
#   asan   the suite built with AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/),
#          without the benchmark smoke runs (no benchmarks in that build), the libFuzzer targets
#          (their own clang sanitizer build already ran in plain), the "slow" label and the
#          installed package consumer (an outside project built without the sanitizer flags)
#   tsan   the tests labelled "threads" built with ThreadSanitizer (build-tsan/), but for
#          WorkerControl.EchoesRequestsOfEverySize, which counts the process's threads and
#          finds ThreadSanitizer's own background thread
# QUELT_TEST_STAGES chooses stages (default "plain"; "plain asan tsan" for all three). The
# sanitizer stages are left out of the default run: compiling the libtorch-heavy tensor
# sources with the sanitizers takes tens of minutes each on two cores, beyond CI's budget.
# Each stage prints its times.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QUELT_BUILD_DIR:-$ROOT/build}"
JOBS="${QUELT_JOBS:-$(nproc)}"
STAGES="${QUELT_TEST_STAGES:-plain}"

summary=()
stamp() { date +%s; }

start=$(stamp)
"$ROOT/scripts/install-deps.sh"
summary+=("install $(($(stamp) - start)) s")

for stage in $STAGES; do
    t0=$(stamp)
    case "$stage" in
        plain)
            "$ROOT/scripts/build.sh" -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=ON
            t1=$(stamp)
            (cd "$BUILD" && ctest --output-on-failure -j "$JOBS" --timeout 900) ;;
        asan)
            QUELT_BUILD_DIR="$ROOT/build-asan" "$ROOT/scripts/build.sh" \
                -DQUELT_SANITIZE=address -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=OFF
            t1=$(stamp)
            (cd "$ROOT/build-asan" && ctest --output-on-failure -j "$JOBS" --timeout 1800 \
                -LE '^(bench|slow)$' -E '^(installed_package_consumer|engine_files_fuzz_brief)$') ;;
        tsan)
            cmake -S "$ROOT" -B "$ROOT/build-tsan" -G Ninja \
                -DQUELT_SANITIZE=thread -DQUELT_BUILD_TESTS=ON -DQUELT_BUILD_BENCH=OFF
            cmake --build "$ROOT/build-tsan" -j "$JOBS" --target quelt_threaded_tests
            t1=$(stamp)
            (cd "$ROOT/build-tsan" && ctest --output-on-failure -j "$JOBS" --timeout 1800 -L '^threads$' -LE '^slow$' \
                -E '^WorkerControl\.EchoesRequestsOfEverySize$') ;;
        *) echo "test: unknown stage '$stage' (plain, asan, tsan)" >&2; exit 2 ;;
    esac
    summary+=("$stage: build $((t1 - t0)) s, tests $(($(stamp) - t1)) s")
done
echo "test: $(IFS=,; echo "${summary[*]}" | sed 's/,/; /g'); total $(($(stamp) - start)) s"

#!/usr/bin/env bash
# Runtime options of the sanitizer builds (QUELT_SANITIZE=address or thread).
#
#   eval "$(scripts/sanitizer-env.sh address)"   exports them into the calling shell
#   scripts/sanitizer-env.sh --cmake thread       prints them as CMake set(ENV{...}) lines
#
# allocator_may_return_null (both builds): the out-of-memory tests ask for more than can ever be
# given on purpose and expect std::bad_alloc, which is what the plain allocator does; ASan and
# TSan would otherwise stop the process at their own allocation limit (TSan's is 1 TiB).
# max_allocation_size_mb (thread build): allocations past 2 GiB fail as they would on a machine
# without that much memory (twice the largest block a test asks for on purpose, a result as large
# as the 1 GB IPC data block). TSan's own allocator would give up to 1 TiB of address space:
# after a failed run onnxruntime's memory arena grows by the largest block it can get and fills a
# table of 1/32 of that block, which took 13 GB of memory and 74 s in one test instead of 1.5 GB
# and 6 s.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SUPP="$ROOT/sanitizers"
form=shell
if [ "${1:-}" = "--cmake" ]; then form=cmake; shift; fi
case "${1:-}" in
    address)
        vars=(
            "ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:suppressions=$SUPP/asan.supp"
            "LSAN_OPTIONS=suppressions=$SUPP/lsan.supp:print_suppressions=0"
            "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp:print_suppressions=0"
        ) ;;
    thread)
        vars=(
            "OMP_NUM_THREADS=1"
            "TSAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=2048:halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$SUPP/tsan.supp:print_suppressions=0"
        ) ;;
    *) echo "usage: sanitizer-env.sh [--cmake] address|thread" >&2; exit 2 ;;
esac
for v in "${vars[@]}"; do
    name="${v%%=*}"; value="${v#*=}"
    if [ $form = cmake ]; then
        echo "set(ENV{$name} \"$value\")"
    else
        printf 'export %s=%q\n' "$name" "$value"
    fi
done

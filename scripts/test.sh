#!/usr/bin/env bash
# Builds the project and runs every test (see build.sh for the environment it reads).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh" test
bash "$root/scripts/build.sh"

build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

runner=()
case "${SANITIZE:-}" in
  *thread*)
    export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}"
    # ThreadSanitizer's fixed shadow layout fails at start-up ("unexpected memory
    # mapping") when mmap randomisation is wider than 28 bits. Run the suite without
    # address randomisation (inherited by every test process); where that is refused,
    # narrow the randomisation instead (root only, until the next boot).
    if setarch "$(uname -m)" -R true 2>/dev/null; then
      runner=(setarch "$(uname -m)" -R)
    elif [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ]; then
      echo "test.sh: lowering vm.mmap_rnd_bits to 28 for ThreadSanitizer" >&2
      echo 28 > /proc/sys/vm/mmap_rnd_bits
    fi
    ;;
esac
"${runner[@]}" ctest --test-dir "$build_dir" --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 600

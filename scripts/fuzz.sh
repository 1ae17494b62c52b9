#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for FUZZ_SECONDS (default 60) from the committed seed corpus. Any crash,
# sanitizer report, leak or hang fails the run; the reproducer is left in the build folder.
# Environment: BUILD_DIR (default build-fuzz), FUZZ_SECONDS.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh" fuzz

build_dir="${BUILD_DIR:-build-fuzz}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
seconds="${FUZZ_SECONDS:-60}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSANITIZE=address,undefined -DTOLVAN_FUZZ=ON -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF \
  -DBUILD_SIM=OFF -DWERROR="${WERROR:-OFF}"
cmake --build "$build_dir" -j "$(nproc)" --target fuzz_arg_tree fuzz_xmlrpc_call fuzz_http_request

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# The XML-RPC and HTTP targets create the device's four machine-wide shared-memory records:
# give the runs a /dev/shm of their own where the system allows it (root), so no other
# gripper process on the machine is touched. The HTTP target listens on 127.0.0.1 only.
private_shm=()
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  private_shm=(unshare -m --propagation private)
fi

status=0
for target in fuzz_arg_tree fuzz_xmlrpc_call fuzz_http_request; do
  corpus_name="${target#fuzz_}"
  work="$build_dir/fuzz-$corpus_name"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp "$root/fuzz/corpus/$corpus_name/"* "$work/corpus/"
  echo "=== $target for ${seconds}s ===" >&2
  # The device's log lines go to standard output; keep them out of the fuzzer's report.
  if PRIVATE_SHM="${#private_shm[@]}" "${private_shm[@]}" bash -c '
      if [ "$PRIVATE_SHM" != 0 ]; then mount -t tmpfs tmpfs /dev/shm; fi
      cd "$1" && exec "$2" -max_total_time="$3" -timeout=10 -rss_limit_mb=4096 \
        -max_len=4096 -print_final_stats=1 corpus >/dev/null' \
      fuzz "$work" "$build_dir/bin/$target" "$seconds"; then
    echo "=== $target: no crash ===" >&2
  else
    echo "=== $target FAILED: see $work (crash-*, leak-*, timeout-*) ===" >&2
    status=1
  fi
done
exit "$status"

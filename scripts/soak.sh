#!/usr/bin/env bash
# Soak run (not part of CI): a simulated controller for N minutes (default 10) while three
# client processes grip and release in turn, blocking. Prints the controller's resident
# memory, open descriptors and CPU time at the start and at the end, and the number of
# commands and failures. Needs a build (scripts/build.sh). Environment: BUILD_DIR.
#
# The controller owns the four machine-wide shared-memory names; as root the run gets a
# /dev/shm of its own so that no other gripper process on the machine is touched.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${1:-10}"
case "$minutes" in '' | *[!0-9]*) echo "usage: $0 [MINUTES]" >&2; exit 2 ;; esac

build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
sim="$build_dir/bin/tolvan-sim"
[ -x "$sim" ] || { echo "no $sim: run scripts/build.sh first" >&2; exit 1; }

if [ -z "${SOAK_PRIVATE_SHM:-}" ] && [ "$(id -u)" -eq 0 ] &&
  unshare -m --propagation private true 2>/dev/null; then
  exec env SOAK_PRIVATE_SHM=1 unshare -m --propagation private \
    bash -c 'mount -t tmpfs tmpfs /dev/shm && exec bash "$0" "$@"' "$0" "$minutes"
fi

work="$(mktemp -d)"
controller=""
cleanup() {
  [ -n "$controller" ] && kill "$controller" 2>/dev/null && wait "$controller" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The controller's log lines (standard output) are not needed; its messages go to a file.
"$sim" run --serve --vacuum-ms 20 --release-ms 20 >/dev/null 2>"$work/controller.log" &
controller=$!
for _ in $(seq 100); do
  grep -q "listening on" "$work/controller.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening on" "$work/controller.log" || {
  echo "the controller did not start:" >&2
  cat "$work/controller.log" >&2
  exit 1
}

ticks="$(getconf CLK_TCK)"
# Resident memory in kB, open descriptors, CPU time (user + system) in seconds.
sample() {
  local rss fds cpu
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$controller/status")"
  fds="$(ls "/proc/$controller/fd" | wc -l)"
  cpu="$(awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$controller/stat")"
  echo "$1: rss_kb=$rss open_fds=$fds cpu_s=$cpu"
}

sleep 2  # let start-up settle before the first figures
sample start
end=$(($(date +%s) + minutes * 60))
clients=()
for c in 1 2 3; do
  (
    ok=0 failed=0
    while [ "$(date +%s)" -lt "$end" ]; do
      for cmd in "grip --blocking --payload 0.$c,0,0,0.03,0.0005,0.0005,0.0003,0,0,0" \
        "release --blocking"; do
        # shellcheck disable=SC2086 # the command and its options are separate words
        if "$sim" client $cmd --timeout-ms 30000 >/dev/null 2>&1; then
          ok=$((ok + 1))
        else
          failed=$((failed + 1))
        fi
      done
    done
    echo "$ok $failed" >"$work/client$c"
  ) &
  clients+=($!)
done
wait "${clients[@]}"
sample end

ok=0 failed=0
for c in 1 2 3; do
  read -r o f <"$work/client$c"
  ok=$((ok + o)) failed=$((failed + f))
done
echo "commands: ok=$ok failed=$failed over $minutes min"
kill -0 "$controller" 2>/dev/null || { echo "the controller died" >&2; exit 1; }
[ "$failed" -eq 0 ]

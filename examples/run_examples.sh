#!/usr/bin/env bash
# Runs the examples against a simulated controller:
#   run_examples.sh TOLVAN_SIM PYTHON_EXAMPLE CPP_EXAMPLE
# starts "TOLVAN_SIM run --serve" on a port the system picks, drives it with the Python
# example, reads its status with the C++ example, then kills the controller and checks that
# the C++ example calls the records it left stale. Removes the records it made, also on
# failure.
set -euo pipefail
sim="$1"
python_example="$2"
cpp_example="$3"

work="$(mktemp -d)"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -f /dev/shm/vomu_tolvan_gripper.tgr.*
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- controller output" >&2
  cat "$work/sim.log" >&2 || true
  exit 1
}

"$sim" run --serve --xmlrpc-port 0 --vacuum-ms 20 --release-ms 20 >"$work/sim.log" 2>&1 &
sim_pid=$!
url=""
for _ in $(seq 600); do
  url="$(sed -n 's|.*xmlrpc: listening on \(http://[^ ]*\).*|\1|p' "$work/sim.log" | head -n 1)"
  [ -n "$url" ] && break
  kill -0 "$sim_pid" 2>/dev/null || fail "the controller ended before it listened"
  sleep 0.1
done
[ -n "$url" ] || fail "the controller did not name its address within 60 s"
echo "controller at $url"

out="$(python3 "$python_example" --url "$url" --timeout 30)" || fail "python example: $out"
echo "$out"
grep -q '^grip: gripped$' <<<"$out" || fail "python example did not grip"
grep -q '^release: released$' <<<"$out" || fail "python example did not release"
grep -q '^grip statistics: ' <<<"$out" || fail "python example said nothing of statistics"

# Addresses where no controller answers: each ends within its time-out with one line on
# standard error and the documented exit code, never a traceback. A stopped controller
# still accepts connections (the kernel queues them) but never answers. "timeout 120" only
# turns a hang into a failure; the example itself must end after about 2 s.
base="${url%/RPC2}"
port_url="${base#http://}"
check_no_answer() {  # EXPECTED_EXIT URL WHAT
  local rc=0 err
  timeout 120 python3 "$python_example" --url "$2" --timeout 2 >"$work/ex.out" 2>"$work/ex.err" ||
    rc=$?
  err="$(cat "$work/ex.err")"
  [ "$rc" -ne 124 ] || fail "python example, $3: still running after 120 s"
  [ "$rc" -eq "$1" ] || fail "python example, $3: exit $rc, expected $1 ($err)"
  [ "$(wc -l <"$work/ex.err")" -eq 1 ] || fail "python example, $3: not one line: $err"
  ! grep -q Traceback "$work/ex.err" || fail "python example, $3: a traceback"
  echo "python example, $3: exit $rc: $err"
}
check_no_answer 3 "$base/no-such-path" "a wrong path"
check_no_answer 2 "http://$port_url:x/RPC2" "a malformed URL"
check_no_answer 2 "gopher://$port_url/RPC2" "a scheme that is not HTTP"
kill -STOP "$sim_pid"
check_no_answer 3 "$url" "a stopped controller"
kill -CONT "$sim_pid"

out="$("$cpp_example")" || fail "C++ example against a running controller: $out"
echo "$out"
grep -q "controller running, pid $sim_pid" <<<"$out" || fail "C++ example missed the controller"

# A controller killed outright leaves its records behind.
kill -KILL "$sim_pid"
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
rc=0
out="$("$cpp_example")" || rc=$?
echo "$out"
[ "$rc" -eq 5 ] || fail "C++ example after the controller died: exit $rc, expected 5"
grep -q 'stale' <<<"$out" || fail "C++ example did not call the records stale"

rm -f /dev/shm/vomu_tolvan_gripper.tgr.*
rc=0
out="$("$cpp_example")" || rc=$?
[ "$rc" -eq 1 ] || fail "C++ example without records: exit $rc, expected 1 ($out)"
echo "examples: ok"

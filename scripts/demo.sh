#!/usr/bin/env bash
# Builds what the demo needs (tolvan-sim and the plug-in) and runs the simulated controller
# demo: a controller process, a grip and a release from a second process, every step
# checked. The build's output goes to a log file, shown only when a stage fails.
# Environment: BUILD_DIR (default: build), SANITIZE, WERROR as for build.sh;
# CMAKE_BUILD_PARALLEL_LEVEL: build jobs (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
werror="${WERROR:-$([ -n "${CI:-}" ] && echo ON || echo OFF)}"
mkdir -p "$build_dir"
log="$build_dir/demo-build.log"
: > "$log"

stage() {
  local title="$1"
  shift
  echo "demo.sh: $title ..." >&2
  if ! "$@" >> "$log" 2>&1; then
    failed "$title"
  fi
}

failed() {
  echo "demo.sh: $1 failed; the log ($log) ends with:" >&2
  tail -n 40 "$log" >&2
  exit 1
}

# Like stage, with one line that follows the build's percentage on a terminal.
build_stage() {
  local title="$1"
  shift
  local from
  from=$(wc -l < "$log")
  "$@" >> "$log" 2>&1 &
  local pid=$! percent="" rc=0
  if [ -t 2 ]; then
    while kill -0 "$pid" 2> /dev/null; do
      percent=$(tail -n +"$((from + 1))" "$log" | grep -o '^\[ *[0-9]*%\]' | tail -n 1 |
        tr -dc '0-9' || true)
      printf '\rdemo.sh: %s ... %s%%' "$title" "${percent:-0}" >&2
      sleep 0.5
    done
  else
    echo "demo.sh: $title ..." >&2
  fi
  wait "$pid" || rc=$?
  [ -t 2 ] && printf '\rdemo.sh: %s ... %s\n' "$title" "$([ "$rc" = 0 ] && echo done || echo)" >&2
  [ "$rc" = 0 ] || failed "$title"
}

stage "checking the Debian packages" bash "$root/scripts/deps.sh"
stage "configuring" cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWERROR="$werror" -DSANITIZE="${SANITIZE:-}"
build_stage "building tolvan-sim and the plug-in (about 90 s from scratch)" \
  cmake --build "$build_dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --target tolvan-sim tolvan_gripper
echo "demo.sh: running $build_dir/bin/tolvan-sim demo${*:+ $*}" >&2
exec "$build_dir/bin/tolvan-sim" demo "$@"

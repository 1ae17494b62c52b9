#!/usr/bin/env bash
# Builds what the demo needs (tolvan-sim and the plug-in) and runs the simulated controller
# demo: a controller process, a grip and a release from a second process, every step
# checked. The build's output goes to a log file, shown only when a stage fails.
# Environment: BUILD_DIR (default: build), SANITIZE, WERROR as for build.sh.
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
    echo "demo.sh: $title failed; the log ($log) ends with:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

stage "checking the Debian packages" bash "$root/scripts/deps.sh"
stage "configuring" cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWERROR="$werror" -DSANITIZE="${SANITIZE:-}"
stage "building tolvan-sim and the plug-in" cmake --build "$build_dir" -j "$(nproc)" \
  --target tolvan-sim tolvan_gripper
echo "demo.sh: running $build_dir/bin/tolvan-sim demo" >&2
exec "$build_dir/bin/tolvan-sim" demo "$@"

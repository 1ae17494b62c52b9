#!/usr/bin/env bash
# Builds the project and runs the simulated controller demo: a controller process, a grip
# and a release from a second process, every step checked.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/build.sh"

build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
exec "$build_dir/bin/tolvan-sim" demo "$@"

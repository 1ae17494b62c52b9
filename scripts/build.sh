#!/usr/bin/env bash
# Configures and builds the project. Environment:
#   BUILD_DIR  build folder (default: build)
#   SANITIZE   sanitizers, e.g. address,undefined (default: none)
#   WERROR     ON to treat warnings as errors (default: ON under CI, else OFF)
#   CMAKE_BUILD_PARALLEL_LEVEL  parallel build jobs (default: nproc)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/deps.sh"

build_dir="${BUILD_DIR:-build}"
case "$build_dir" in /*) ;; *) build_dir="$root/$build_dir" ;; esac
werror="${WERROR:-$([ -n "${CI:-}" ] && echo ON || echo OFF)}"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR="$werror" \
  -DSANITIZE="${SANITIZE:-}"
cmake --build "$build_dir" -j "$jobs"

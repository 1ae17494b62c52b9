#!/usr/bin/env bash
# Installs the Debian packages the build and the demo need, when any is missing.
# Usage: deps.sh [SET ...]; each SET adds what only that job needs:
#   test   a browser for the page's test (chromium, its driver, Selenium); lintian,
#          help2man, man-db, dpkg-dev (dpkg-shlibdeps) and file for the package test;
#          Prometheus (prometheus, with promtool) and PyYAML for the monitoring tests
#   lint   clang-format and clang-tidy
#   fuzz   clang and its libFuzzer runtime
#   bench  strace (system-call counts), matplotlib (plots), wrk (XML-RPC load)
set -euo pipefail

packages=(cmake make g++ libboost-dev libboost-program-options-dev libgtest-dev libgmock-dev
  libbenchmark-dev libexpat1-dev python3 libssl-dev libyaml-cpp-dev libcrypt-dev)
for set in "$@"; do
  case "$set" in
    test) packages+=(chromium chromium-driver python3-selenium lintian help2man man-db dpkg-dev file
      prometheus python3-yaml) ;;
    lint) packages+=(clang-format clang-tidy) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(strace python3-matplotlib wrk) ;;
    *) echo "usage: deps.sh [test|lint|fuzz|bench ...]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "${missing[@]}"
fi

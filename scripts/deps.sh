#!/usr/bin/env bash
# Installs the Debian packages the build and the demo need, when any is missing.
# Usage: deps.sh [SET ...]; each SET adds what only that job needs:
#   test   a browser for the page's test (chromium, its driver, Selenium); lintian,
#          help2man, man-db, dpkg-dev (dpkg-shlibdeps), file, systemd (systemd-analyze,
#          systemd-sysusers, systemctl) and init-system-helpers for the package test;
#          Prometheus (prometheus, with promtool) and PyYAML for the monitoring tests
#   lint   clang-format and clang-tidy
#   fuzz   clang and its libFuzzer runtime
#   bench  strace (system-call counts), matplotlib (plots), wrk (XML-RPC load), nginx-light
#          (the XML-RPC rows' web-server reference), valgrind (instructions per call)
set -euo pipefail

packages=(cmake make g++ libboost-dev libboost-program-options-dev libgtest-dev libgmock-dev
  libbenchmark-dev libexpat1-dev python3 libssl-dev libyaml-cpp-dev libcrypt-dev)
for set in "$@"; do
  case "$set" in
    test) packages+=(chromium chromium-driver python3-selenium lintian help2man man-db dpkg-dev file
      prometheus python3-yaml systemd init-system-helpers) ;;
    lint) packages+=(clang-format clang-tidy) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    bench) packages+=(strace python3-matplotlib wrk nginx-light valgrind) ;;
    *) echo "usage: deps.sh [test|lint|fuzz|bench ...]" >&2; exit 2 ;;
  esac
done

# Installed, or unpacked with only its triggers still to run (another installer that has not
# finished, or one that was cut short): either way the files are there.
installed() {
  case "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" in
    "install ok installed" | "install ok triggers-pending" | "install ok triggers-awaited") return 0 ;;
    *) return 1 ;;
  esac
}
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # Another installer (unattended upgrades in a fresh machine's first minutes) may hold the
  # package manager's locks: wait for them for up to 10 minutes instead of failing at once.
  lock_wait=(-o DPkg::Lock::Timeout=600)
  "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get "${lock_wait[@]}" install -y "${missing[@]}"
fi

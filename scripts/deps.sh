#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
# Usage: deps.sh [test]   "test" adds what only the tests need (a browser for the page's test).
set -euo pipefail

packages=(cmake make g++ libboost-dev libboost-program-options-dev libgtest-dev libgmock-dev
  libbenchmark-dev libxmlrpc-c++8-dev python3)
case "${1:-}" in
  "") ;;
  test) packages+=(chromium chromium-driver python3-selenium) ;;
  *) echo "usage: deps.sh [test]" >&2; exit 2 ;;
esac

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

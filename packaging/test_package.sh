#!/usr/bin/env bash
# Builds the .deb from a finished build, unpacks it into a scratch root, builds the consumer
# project against the unpacked package with find_package, and runs tolvan-sim from there.
#   test_package.sh BUILD_DIR CONSUMER_SOURCE SCRATCH_DIR VERSION
set -euo pipefail
build_dir="$1"
consumer="$2"
scratch="$3"
version="$4"

rm -rf "$scratch"
mkdir -p "$scratch"
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" ||
  { cat "$scratch/cpack.log" >&2; exit 1; }
deb="$(ls "$scratch"/out/tolvan-gripper_*.deb)"
echo "package: $(basename "$deb")"
dpkg-deb --field "$deb" Package Version Depends

root="$scratch/root"
dpkg -x "$deb" "$root"
prefix="$root/usr"

# The consumer finds the package only through the unpacked prefix.
cmake -S "$consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer"

# Installed programs run with no LD_LIBRARY_PATH and load the installed plug-in.
unset LD_LIBRARY_PATH
reported="$("$prefix/bin/tolvan-sim" --version)"
echo "tolvan-sim --version: $reported"
case "$reported" in *"$version"*) ;; *) echo "expected version $version" >&2; exit 1 ;; esac
"$prefix/bin/tolvan-sim" demo

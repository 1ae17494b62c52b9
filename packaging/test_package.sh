#!/usr/bin/env bash
# Builds the Debian packages from a finished build, checks them with lintian, unpacks them
# into a scratch root and uses them from there: tolvan-sim --version, the man page, the
# bash completion, a consumer project and the examples built against the unpacked package,
# and the demo. Then checks that cmake --install --strip installs the same files.
#   test_package.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR VERSION
set -euo pipefail
build_dir="$1"
source_dir="$2"
scratch="$3"
version="$4"
abi="${version%.*}"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "=== $*"; }
# A check that needs a tool: skipped with a note, except under CI, where it must run.
missing_tool() {
  [ -z "${CI:-}" ] || fail "$1 is missing (bash scripts/deps.sh test installs it)"
  echo "skipped: $1 is missing (bash scripts/deps.sh test installs it)"
}

rm -rf "$scratch"
mkdir -p "$scratch"
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill -KILL "$service_pid" 2>/dev/null
  rm -f /dev/shm/vomu_tolvan_gripper.tgr.*
}
trap cleanup EXIT

step "cpack"
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack"; }
packages=(tolvan-gripper "libtq3rc-api$abi" "libtq3-program-api$abi" tolvan-gripper-dev tolvan-sim)
debs=()
for package in "${packages[@]}"; do
  found=("$scratch/out/${package}_${version}"-*_*.deb)
  deb="${found[0]}"
  [ "${#found[@]}" -eq 1 ] && [ -f "$deb" ] || fail "no package $package"
  debs+=("$deb")
  echo "$(basename "$deb"): $(dpkg-deb --field "$deb" Depends)"
done
all=("$scratch"/out/*.deb)
[ "${#all[@]}" -eq "${#packages[@]}" ] || fail "unexpected packages: ${all[*]}"
# Only the development package may need development packages.
for deb in "${debs[@]}"; do
  case "$(basename "$deb")" in tolvan-gripper-dev_*) continue ;; esac
  dpkg-deb --field "$deb" Depends | grep -q -- '-dev' &&
    fail "$(basename "$deb") depends on a development package"
done

step "lintian"
# Errors and warnings fail; what lintian only notes (info, pedantic) is shown.
lintian --fail-on error,warning --display-info "${debs[@]}" || fail "lintian"
# Every ELF file is built with the hardening flags: not even a pedantic note of a missing one.
hardening="$(lintian --pedantic --display-info "${debs[@]}" 2>/dev/null | grep ' hardening-' || true)"
[ -z "$hardening" ] || fail "lintian finds files built without hardening flags:
$hardening"
echo "hardening: no lintian hardening tag"
# Each package says what it is in its own synopsis.
synopses="$(for deb in "${debs[@]}"; do dpkg-deb --field "$deb" Description | head -n 1; done)"
echo "$synopses" | sed 's/^/  /'
[ "$(sort -u <<<"$synopses" | wc -l)" -eq "${#debs[@]}" ] || fail "packages share a synopsis"

root="$scratch/root"
for deb in "${debs[@]}"; do dpkg -x "$deb" "$root"; done
prefix="$root/usr"
unset LD_LIBRARY_PATH
# (--show-overrides would list them, but makes lintian fail on the overridden tags too.)
echo "lintian overrides:"
grep -Hv '^#' "$prefix"/share/lintian/overrides/* | sed "s|^$prefix/share/lintian/overrides/|  |"

step "tolvan-sim --version"
reported="$("$prefix/bin/tolvan-sim" --version)"
echo "$reported"
[ "$reported" = "tolvan-sim $version" ] || fail "expected tolvan-sim $version"

step "tolvan-exporter and its web module"
reported="$("$prefix/bin/tolvan-exporter" --version)"
echo "$reported"
[ "$reported" = "tolvan-exporter $version" ] || fail "expected tolvan-exporter $version"
# TLS, the web configuration and bcrypt are the module's alone: the program maps none of them.
needed="$(readelf -d "$prefix/bin/tolvan-exporter" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
grep -E '^lib(ssl|crypto|yaml-cpp|crypt)\.' <<<"$needed" &&
  fail "tolvan-exporter links what only its web module needs"
module="$(find "$root" -name 'tolvan_exporter_web.so')"
[ -n "$module" ] || fail "no web module in the packages"
contents="$(dpkg-deb --contents "$scratch"/out/tolvan-sim_*.deb)"
grep -q '/tolvan-exporter/tolvan_exporter_web\.so$' <<<"$contents" ||
  fail "the web module is not in the tolvan-sim package"
# Found in its place from the unpacked program, with a web configuration given.
printf 'basic_auth_users:\n  prometheus: %s\n' \
  '$2b$04$il.gjdcLLpLOmaVMJ6acXua5Yt1K4OuanxYwXVOcsPesi9Lu/1d3y' >"$scratch/web-config.yml"
"$prefix/bin/tolvan-exporter" --web.listen-address 127.0.0.1:0 \
  --web.config.file "$scratch/web-config.yml" >"$scratch/exporter.out" 2>"$scratch/exporter.err" &
exporter_pid=$!
for _ in $(seq 600); do
  [ -s "$scratch/exporter.out" ] || ! kill -0 "$exporter_pid" 2>/dev/null && break
  sleep 0.1
done
url="$(head -n 1 "$scratch/exporter.out")"
kill -TERM "$exporter_pid" 2>/dev/null || true
wait "$exporter_pid" || fail "tolvan-exporter with its web module: $(cat "$scratch/exporter.err")"
[[ "$url" == http://127.0.0.1:*/metrics ]] ||
  fail "tolvan-exporter with its web module did not serve: $(cat "$scratch/exporter.err")"
echo "web module: ${module#"$root"}, loaded for a web configuration"

step "man page"
page="$prefix/share/man/man1/tolvan-sim.1.gz"
warnings="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man reports: $warnings"
text="$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man -l "$page")"
# Every subcommand the overview lists has its section (the list in cmake/Packaging.cmake
# follows the program).
mapfile -t subcommands < <("$prefix/bin/tolvan-sim" --help | sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p')
[ "${#subcommands[@]}" -gt 0 ] || fail "no subcommands in tolvan-sim --help"
for word in "tolvan-sim $version" "--serve" "--timeout-ms" "${subcommands[@]/#/tolvan-sim }"; do
  grep -qF -- "$word" <<<"$text" || fail "the man page lacks '$word'"
done

# Each man page has its exit codes and examples, and every file of the package it names
# under /usr/share/doc is there.
for page in "$prefix"/share/man/man1/*.1.gz; do
  text="$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat man -l "$page")"
  for section in "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -q "^$section" <<<"$text" || fail "$(basename "$page") has no $section section"
  done
  named="$(tr -s ' \n' '\n\n' <<<"$text" | grep -o '/usr/share/doc/[A-Za-z0-9_./-]*[A-Za-z0-9_/]' | sort -u)"
  [ -n "$named" ] || fail "$(basename "$page") points to no guide under /usr/share/doc"
  for path in $named; do
    [ -e "$root$path" ] || fail "$(basename "$page") names $path, which no package installs"
  done
  echo "$(basename "$page"): EXIT STATUS, EXAMPLES, SEE ALSO; names $(echo $named)"
done

step "bash completion"
completion="$prefix/share/bash-completion/completions/tolvan-sim"
# complete LINE...: what the completion offers for the last word of LINE.
complete_words() {
  PATH="$prefix/bin:$PATH" bash -c '
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _tolvan_complete
    echo "${COMPREPLY[*]}"' bash "$completion" "$@"
}
while IFS='|' read -r line expected; do
  read -ra words <<<"$line"
  [ "${line: -1}" = " " ] && words+=("")
  got="$(complete_words "${words[@]}")"
  [ "$got" = "$expected" ] || fail "completing '$line': '$got', expected '$expected'"
done <<'CASES'
tolvan-sim r|run
tolvan-sim |run client inspect incident demo --help --version
tolvan-sim run --se|--serve
tolvan-sim run --part |present absent
tolvan-sim client |grip release status
tolvan-sim client grip --bl|--blocking
tolvan-sim inspect --j|--json
tolvan-sim inspect --inc|--incidents
tolvan-sim incident 3 --c|--csv
CASES

step "service unit"
unit_dir="$root/lib/systemd/system"
[ -d "$unit_dir" ] || unit_dir="$prefix/lib/systemd/system"
unit="$unit_dir/tolvan-sim.service"
[ -f "$unit" ] || fail "no tolvan-sim.service"
grep -qx 'User=tolvan-sim' "$unit" || fail "tolvan-sim.service does not run as its own user"
command -v systemd-analyze >/dev/null || missing_tool systemd-analyze
if command -v systemd-analyze >/dev/null; then
  # Every unit confined to an exposure of 2.0 ("OK") or less.
  for shipped in "$unit_dir"/*.service; do
    score="$(cd "$unit_dir" && systemd-analyze security --offline=yes "$(basename "$shipped")" 2>&1 |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p')"
    [ -n "$score" ] || fail "systemd-analyze security gave no score for $(basename "$shipped")"
    awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' ||
      fail "$(basename "$shipped"): exposure $score, above 2.0"
    echo "systemd-analyze security $(basename "$shipped"): $score"
  done
fi
grep -qx 'ExecStart=/usr/bin/tolvan-sim run --serve $TOLVAN_SIM_OPTIONS' "$unit" ||
  fail "the unit does not start tolvan-sim run --serve"
if command -v systemd-analyze >/dev/null; then
  # The unit as it would run from the unpacked root.
  sed "s|^ExecStart=/usr/bin/|ExecStart=$prefix/bin/|" "$unit" >"$scratch/tolvan-sim.service"
  # Its Documentation= names the man page, which verify looks up.
  if ! verify="$(MANPATH="$prefix/share/man" systemd-analyze verify "$scratch/tolvan-sim.service" 2>&1)"; then
    case "$verify" in
      *"System has not been booted with systemd"* | *"Failed to"*"bus"* | *"Failed to initialize manager"*)
        echo "systemd-analyze verify cannot run here: $verify" ;;
      *) fail "systemd-analyze verify: $verify" ;;
    esac
  else
    echo "systemd-analyze verify: ok${verify:+ ($verify)}"
  fi
fi

# What the unit starts, with the shipped options (on a port the system picks): it must be up
# on its address, then end with 0 on SIGTERM within the unit's stop time-out, its records
# gone; a non-zero exit would have the unit restart it.
options="$(sed 's/--xmlrpc-port 8080/--xmlrpc-port 0/' "$prefix/share/doc/tolvan-sim/examples/tolvan-sim.default")"
TOLVAN_SIM_OPTIONS="$(eval "$options"; echo "$TOLVAN_SIM_OPTIONS")"
stop_timeout="$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")"
[ -n "$stop_timeout" ] || fail "the unit sets no TimeoutStopSec in seconds"
# shellcheck disable=SC2086 # split like systemd splits $TOLVAN_SIM_OPTIONS
"$prefix/bin/tolvan-sim" run --serve $TOLVAN_SIM_OPTIONS >"$scratch/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 600); do
  grep -q 'xmlrpc: listening on' "$scratch/service.log" && break
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'xmlrpc: listening on' "$scratch/service.log" ||
  { cat "$scratch/service.log" >&2; fail "tolvan-sim run --serve $TOLVAN_SIM_OPTIONS did not listen"; }
[ -e /dev/shm/vomu_tolvan_gripper.tgr.status ] || fail "the service made no records"
kill -TERM "$service_pid"
for _ in $(seq $((stop_timeout * 10))); do
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$service_pid" 2>/dev/null; then
  kill -KILL "$service_pid"
  fail "tolvan-sim did not stop within the unit's ${stop_timeout} s"
fi
rc=0
wait "$service_pid" || rc=$?
service_pid=""
[ "$rc" -eq 0 ] || { cat "$scratch/service.log" >&2; fail "SIGTERM: exit $rc, not 0"; }
[ ! -e /dev/shm/vomu_tolvan_gripper.tgr.status ] || fail "the records outlived the service"
echo "tolvan-sim run --serve $TOLVAN_SIM_OPTIONS: up, and stopped by SIGTERM with exit 0"

step "maintainer scripts: install, enable, purge"
# dpkg installs the packages into a root of their own and runs their maintainer scripts
# outside a chroot with DPKG_ROOT set, the way Debian's helpers' scripts support: the
# service's user is made, an administrator's systemctl enable is undone by the purge, and
# the purge leaves the root as it found it. Needs root (CI runs as root).
tools_missing=""
for tool in systemd-sysusers systemctl deb-systemd-helper userdel; do
  command -v "$tool" >/dev/null || tools_missing+=" $tool"
done
if [ -n "$tools_missing" ]; then
  missing_tool "${tools_missing# }"
elif [ "$(id -u)" -ne 0 ]; then
  [ -z "${CI:-}" ] || fail "under CI the package test runs as root"
  echo "skipped: dpkg --root needs root"
else
  droot="$scratch/dpkg-root"
  # The folders systemd itself brings to a Debian system (no package of ours owns them).
  mkdir -p "$droot/etc/systemd/system" "$droot/var/lib/systemd" "$droot/var/lib/dpkg/info" \
    "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
  : >"$droot/var/lib/dpkg/status"
  : >"$droot/var/lib/dpkg/available"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$droot/etc/passwd"
  printf 'root:x:0:\n' >"$droot/etc/group"
  printf 'root:*:19000:0:99999:7:::\n' >"$droot/etc/shadow"
  printf 'root:*::\n' >"$droot/etc/gshadow"
  chmod 0640 "$droot/etc/shadow" "$droot/etc/gshadow"
  # What the root holds before, leaving out dpkg's own records and the account files'
  # backups and lock, which the tools that edit them write.
  snapshot() {
    (cd "$droot" && find . \( -path ./var/lib/dpkg -o -name '*-' -o -name .pwd.lock \) -prune -o \
      -print | sort | while read -r f; do
      if [ -f "$f" ] && [ ! -L "$f" ]; then echo "$f $(sha256sum <"$f" | cut -c1-16)"; else echo "$f"; fi
    done)
  }
  snapshot >"$scratch/root-before.list"
  dpkg_root=(dpkg --root="$droot" --force-script-chrootless --force-depends --force-not-root
    --log=/dev/null)
  "${dpkg_root[@]}" --install "${debs[@]}" >"$scratch/dpkg-install.log" 2>&1 ||
    { cat "$scratch/dpkg-install.log" >&2; fail "dpkg --install"; }
  grep -q '^tolvan-sim:' "$droot/etc/passwd" || fail "installing made no tolvan-sim user"
  wants="$droot/etc/systemd/system/multi-user.target.wants"
  [ ! -e "$wants/tolvan-sim.service" ] || fail "installing enabled the service by itself"
  systemctl --root="$droot" enable tolvan-sim.service >/dev/null 2>&1 ||
    fail "systemctl --root enable tolvan-sim.service"
  [ -L "$wants/tolvan-sim.service" ] || fail "systemctl enable made no link"
  names=()
  for deb in "${debs[@]}"; do names+=("$(dpkg-deb --field "$deb" Package)"); done
  "${dpkg_root[@]}" --purge "${names[@]}" >"$scratch/dpkg-purge.log" 2>&1 ||
    { cat "$scratch/dpkg-purge.log" >&2; fail "dpkg --purge"; }
  if [ -s "$scratch/dpkg-purge.log" ] && grep -q 'could not remove' "$scratch/dpkg-purge.log"; then
    cat "$scratch/dpkg-purge.log" >&2
    fail "the purge could not remove everything"
  fi
  snapshot >"$scratch/root-after.list"
  diff -u "$scratch/root-before.list" "$scratch/root-after.list" ||
    fail "the purge left the root different from before the installation"
  echo "install, systemctl enable, purge: the user made and removed, nothing left behind"
fi

step "consumer and example built against the unpacked package"
configure() {
  if ! cmake -S "$1" -B "$2" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF >"$2.log" 2>&1 ||
    ! cmake --build "$2" >>"$2.log" 2>&1; then
    cat "$2.log" >&2
    fail "building $1"
  fi
}
configure "$source_dir/packaging/consumer" "$scratch/consumer"
"$scratch/consumer/consumer"
examples="$prefix/share/doc/tolvan-gripper-dev/examples"
configure "$examples/cpp" "$scratch/example-cpp"

step "examples from the unpacked package"
bash "$source_dir/examples/run_examples.sh" "$prefix/bin/tolvan-sim" \
  "$prefix/share/doc/tolvan-sim/examples/python/gripper_client.py" "$scratch/example-cpp/gripper_status"

step "tolvan-sim demo from the unpacked package"
"$prefix/bin/tolvan-sim" demo --vacuum-ms 20 --release-ms 20 >"$scratch/demo.log" 2>&1 ||
  { cat "$scratch/demo.log" >&2; fail "demo"; }
tail -n 1 "$scratch/demo.log"

step "cmake --install --strip installs the package's files"
installed="$scratch/installed"
cmake --install "$build_dir" --strip --prefix "$installed" >/dev/null
(cd "$installed" && find . ! -type d | sort) >"$scratch/installed.list"
(cd "$prefix" && find . ! -type d | grep -v '^./lib/systemd/\|^./lib/sysusers.d/' | sort) >"$scratch/packaged.list"
diff -u "$scratch/packaged.list" "$scratch/installed.list" ||
  fail "cmake --install and the packages hold different files"
while read -r file; do
  [ -L "$prefix/$file" ] && continue
  cmp -s "$prefix/$file" "$installed/$file" || fail "$file differs from the package's"
done <"$scratch/packaged.list"
"$installed/bin/tolvan-sim" --version >/dev/null || fail "tolvan-sim from $installed"
echo "package test: ok"

#!/usr/bin/env bash
# Runs scripts/deps.sh against stand-ins of dpkg-query, apt-get and sudo on PATH (a table
# of package states), and checks which packages it installs and that it waits for the
# package manager's lock instead of failing when another installer holds it.
#   test_deps.sh DEPS_SCRIPT
set -euo pipefail
deps="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"

# dpkg-query -W -f=... NAME: the state $work/state names for NAME, else not installed.
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
name="${!#}"
state="$(sed -n "s/^$name=//p" "$STUB_WORK/state")"
[ -n "$state" ] || exit 1
printf '%s' "$state"
STUB
# apt-get: records its arguments.
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "$*" >>"$STUB_WORK/apt-get.calls"
STUB
cat >"$work/bin/sudo" <<'STUB'
#!/usr/bin/env bash
exec "$@"
STUB
chmod +x "$work/bin/"*

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The base set, as deps.sh lists it (so a package added there needs no change here).
read -r -a base <<<"$(sed -n '/^packages=(/,/)/p' "$deps" | tr -d '()' | sed 's/^packages=//' | tr '\n' ' ')"
[[ " ${base[*]} " == *" libgtest-dev "* ]] || fail "no base package list read from $deps"
# STATE OF libgtest-dev | installs it?
cases=(
  "install ok installed|no"
  "install ok triggers-pending|no"
  "install ok triggers-awaited|no"
  "install ok half-configured|yes"
  "install ok unpacked|yes"
  "deinstall ok config-files|yes"
  "|yes"
)
for case in "${cases[@]}"; do
  state="${case%|*}"
  wanted="${case#*|}"
  : >"$work/state"
  rm -f "$work/apt-get.calls"
  for p in "${base[@]}"; do
    if [ "$p" = libgtest-dev ]; then
      [ -z "$state" ] || echo "$p=$state" >>"$work/state"
    else
      echo "$p=install ok installed" >>"$work/state"
    fi
  done
  STUB_WORK="$work" PATH="$work/bin:$PATH" bash "$deps" >/dev/null 2>&1 ||
    fail "'$state': deps.sh failed"
  if [ "$wanted" = no ]; then
    [ ! -e "$work/apt-get.calls" ] || fail "'$state' counted as missing: $(cat "$work/apt-get.calls")"
  else
    [ -e "$work/apt-get.calls" ] || fail "'$state' counted as installed"
    grep -q ' install -y libgtest-dev$' "$work/apt-get.calls" ||
      fail "'$state': not only libgtest-dev installed: $(cat "$work/apt-get.calls")"
    # Every apt-get call waits for the lock rather than failing at once.
    while read -r call; do
      grep -q -- '-o DPkg::Lock::Timeout=[1-9]' <<<"$call" || fail "no lock wait: apt-get $call"
    done <"$work/apt-get.calls"
  fi
  echo "deps.sh, libgtest-dev '${state:-not known}': installs it: $wanted"
done
echo "deps: ok"

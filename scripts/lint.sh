#!/usr/bin/env bash
# The source gates: clang-format must leave every C++ file as it is, and clang-tidy
# (.clang-tidy) must find nothing. Exits non-zero on any finding. Environment:
#   LINT_DIR   build folder for the compile database (default: build-lint)
#   LINT_JOBS  clang-tidy processes at once (default: nproc)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/deps.sh lint

lint_dir="${LINT_DIR:-build-lint}"
case "$lint_dir" in /*) ;; *) lint_dir="$root/$lint_dir" ;; esac
jobs="${LINT_JOBS:-$(nproc)}"

echo "=== includes ==="
# The layers' include folders are the walls between them; a quoted include resolves against
# the including file's own folder first, so one that climbs out of it ("../x.h",
# "a/../b.h") gets past them. Every include names its file from an include folder instead.
climbing="$(git ls-files '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp' '*.ipp' '*.inl' |
  xargs grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*/)?\.\./' || true)"
if [ -n "$climbing" ]; then
  echo "$climbing" >&2
  echo "lint: an #include climbs out of its file's folder with ../; name the file from an" \
    "include folder (e.g. \"transport/server_limits.h\") so the layers' include paths decide" \
    "what it may see" >&2
  exit 1
fi

echo "=== clang-format ==="
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "=== clang-tidy ==="
cmake -S "$root" -B "$lint_dir" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# clang does not know GCC's -fno-gnu-unique; it changes no diagnostics.
db="$lint_dir/tidy"
mkdir -p "$db"
sed 's/ -fno-gnu-unique//g' "$lint_dir/compile_commands.json" >"$db/compile_commands.json"
# Every compiled source of the project (the packaging consumer is built only by its test).
# The fuzz targets are not in the database (clang only): clang-tidy borrows a neighbour's
# command, which lacks the simulator's include folder they use.
# clang-tidy counts the warnings it suppressed in system headers on stderr; drop that noise.
# Files outside the database (the fuzz targets) get their flags from a neighbour's, which
# may lack the simulator's, the XML screen's and the platform's include folders.
git ls-files '*.cpp' | grep -v '^packaging/' |
  { xargs -P "$jobs" -n 4 clang-tidy -p "$db" --quiet --extra-arg="-I$root/sim/src" --extra-arg="-I$root/support/include" --extra-arg="-I$root/wire/include" --extra-arg="-I$root/platform/include" 2>&1 1>&3 |
    { grep -vE '^[0-9]+ warnings? generated\.$' || true; } >&2; } 3>&1
echo "lint: clean"

#!/usr/bin/env bash
# The plug-in exports its maker and nothing else of its own. Allowed besides: weak,
# vague-linkage entities of the standard library and Boost (type information of exception
# types and the like), which the headers mark visible so that they compare equal across
# libraries. No GNU unique symbol either: it would keep the plug-in loaded after dlclose.
#   check_exports.sh PLUGIN
set -euo pipefail
plugin="$1"
symbols="$(nm -D --defined-only -C "$plugin" | sed -E 's/^[0-9a-f]+ //')"
[ -n "$symbols" ] || { echo "nm found no dynamic symbols in $plugin" >&2; exit 1; }

status=0
while IFS= read -r line; do
  type="${line%% *}"
  name="${line#* }"
  case "$type" in
    V | W)
      case "$name" in
        std::* | boost::* | "typeinfo for std::"* | "typeinfo for boost::"* | \
          "typeinfo name for std::"* | "typeinfo name for boost::"* | "vtable for std::"* | \
          "vtable for boost::"*) ;;
        *) echo "unexpected weak export: $line" >&2; status=1 ;;
      esac
      ;;
    *)
      case "$name" in
        vomu_tolvan_gripper::maker) ;;
        # AddressSanitizer's one-definition-rule marker of an exported global (the maker).
        __odr_asan.*) ;;
        *) echo "unexpected export: $line" >&2; status=1 ;;
      esac
      ;;
  esac
done <<<"$symbols"

grep -qx "B vomu_tolvan_gripper::maker" <<<"$symbols" ||
  { echo "the maker is not exported" >&2; status=1; }
exit "$status"

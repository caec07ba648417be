#!/usr/bin/env bash
# Checks that every program of a build holds one copy of the core (runtime, data and wire-protocol
# layers): for each executable, the executable itself, the project's shared libraries it loads
# and, for the host shell and the exports test, the plug-in it opens with dlopen, form one process;
# a symbol of the core namespaces (functions, data, virtual tables, type information, static
# locals) defined in two of them with a strong or a local definition is a second copy. Weak global
# definitions (inline code emitted wherever it is used) resolve to one at load time and are only
# counted.
#   usage: scripts/check-one-core.sh BUILD_DIR [-v]
set -euo pipefail
build=$(cd "$1" && pwd)
verbose=${2:-}
plugin=$(find "$build/src/plugin" -name libnmixtal.so | head -n 1)
core='^_Z(TV|TI|TS|GV|Z)?N[KVr]*(3rtl|4data|3rpc)[0-9]'
fail=0; checked=0
symbols() {  # module: "module <tab> type <tab> mangled name" of its core definitions
  nm --defined-only "$1" 2>/dev/null |
    awk -v m="${1#"$build"/}" -v re="$core" '$3 ~ re && $3 !~ /\./ {print m "\t" $2 "\t" $3}'
}
while IFS= read -r exe; do
  mods=("$exe")
  while IFS= read -r lib; do mods+=("$lib"); done < <(ldd "$exe" | awk -v b="$build/" 'index($3, b) == 1 {print $3}')
  case "$(basename "$exe")" in
    host-shell|test_plugin_exports) mods+=("$plugin") ;;
  esac
  report=$(for m in "${mods[@]}"; do symbols "$m"; done | sort -u |
    awk -F'\t' '{n[$3]++; where[$3] = where[$3] " " $1 ":" $2; if ($2 !~ /^[WVu]$/) strong[$3]++}
                END {for (s in n) if (n[s] > 1) print (strong[s] ? "copy" : "weak") "\t" s "\t" where[s]}')
  copies=$(grep -c '^copy' <<<"$report" || true)
  weak=$(grep -c '^weak' <<<"$report" || true)
  checked=$((checked + 1))
  if [ "$copies" -ne 0 ]; then
    echo "$(basename "$exe"): $copies core symbols defined twice:"
    grep "^copy" <<<"$report" | cut -f2,3 | c++filt | sed -n 1,20p
    fail=1
  elif [ -n "$verbose" ]; then
    echo "$(basename "$exe"): ${#mods[@]} modules, no second copy ($weak weak inline definitions shared)"
  fi
done < <(find "$build" -type f -perm -u+x -not -name '*.so*' -not -path '*/CMakeFiles/*' \
           -exec sh -c 'head -c 4 "$1" | grep -q ELF' _ {} \; -print | sort)
echo "one core: $checked programs checked, $([ $fail = 0 ] && echo 'no second copy' || echo 'SECOND COPIES FOUND')"
exit $fail

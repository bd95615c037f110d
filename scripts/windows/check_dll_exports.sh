#!/bin/sh
# Checks that the DLL exports exactly the functions the public header declares (through
# scripts/check_exports.sh) and, when a Linux build of the library is given, exactly the names
# that one exports.
# Usage: check_dll_exports.sh vorndb.dll include/vorndb/vorndb.h [libvorndb.so]
set -eu
dll=$1
header=$2
so=${3:-}
root=$(cd "$(dirname "$0")/../.." && pwd)

status=0
sh "$root/scripts/check_exports.sh" "$header" "$dll" || status=1

if [ -n "$so" ] && [ -f "$so" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  x86_64-w64-mingw32-objdump -p "$dll" |
    awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' |
    sort -u >"$tmp/dll"
  # Functions only: vague-linkage data of the C++ runtime (typeinfo and the like) may show up in
  # the dynamic table of the .so; a DLL exports only what is marked for export.
  nm -D --defined-only "$so" | awk 'NF >= 3 && $2 == "T" { print $3 }' | sed 's/@.*//' | sort -u >"$tmp/so"
  if diff -u "$tmp/so" "$tmp/dll" >"$tmp/diff"; then
    echo "$(wc -l <"$tmp/dll") names: the DLL exports exactly what $(basename "$so") exports"
  else
    echo "the DLL and $(basename "$so") export different names (- only in the .so, + only in the DLL):"
    grep '^[-+][^-+]' "$tmp/diff" | sed 's/^/  /'
    status=1
  fi
elif [ -n "$so" ]; then
  echo "no Linux library at $so to compare with"
fi
exit $status

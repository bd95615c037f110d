#!/bin/sh
# Checks that a DLL exports exactly the functions the public header declares and, when a Linux
# build of the library is given, exactly the names that one exports.
# Usage: check_dll_exports.sh vorndb.dll include/vorndb/vorndb.h [libvorndb.so]
set -eu
dll=$1
header=$2
so=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# objdump -p lists the export names under "[Ordinal/Name Pointer] Table", one "[ n] name" a line.
x86_64-w64-mingw32-objdump -p "$dll" |
  awk '/\[Ordinal\/Name Pointer\] Table/ { t = 1; next } t && /^[[:space:]]*\[/ { print $NF; next } t { t = 0 }' |
  sort >"$tmp/dll"
# Every export is declared on one line starting with VORN_API, its name right before "(".
sed -n 's/^VORN_API[^(]*[[:space:]*]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' "$header" | sort >"$tmp/header"

status=0
compare() {  # compare <reference file> <reference name>
  if ! diff -u "$1" "$tmp/dll" >"$tmp/diff"; then
    echo "vorndb.dll exports differ from $2 (- only there, + only in the DLL):" >&2
    grep '^[-+][^-+]' "$tmp/diff" >&2 || true
    status=1
  fi
}
compare "$tmp/header" "the header"
if [ -n "$so" ] && [ -f "$so" ]; then
  nm -D --defined-only "$so" | awk '$2 ~ /^[TWiV]$/ && $3 != "_init" && $3 != "_fini" { print $3 }' |
    sort >"$tmp/so"
  compare "$tmp/so" "$(basename "$so")"
  [ $status -eq 0 ] && echo "$(wc -l <"$tmp/dll") exports, the same as the header and $(basename "$so")"
else
  [ $status -eq 0 ] && echo "$(wc -l <"$tmp/dll") exports, the same as the header (no Linux library to compare)"
fi
[ -s "$tmp/dll" ] || { echo "no exports found in $dll" >&2; status=1; }
exit $status

#!/bin/sh
# Checks that a built library exports exactly the functions the public header declares with
# VORN_API: none missing, none extra.
#
# Usage: check_exports.sh HEADER LIBRARY    LIBRARY an ELF shared object (read with nm) or a PE
#                                           DLL (read with objdump -p; OBJDUMP names the tool,
#                                           x86_64-w64-mingw32-objdump by default)
#        check_exports.sh HEADER -          the library's exported names on standard input, one
#                                           a line (the last word of each line is taken)
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 HEADER LIBRARY|-" >&2
  exit 2
fi
header=$1
library=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Declarations may span lines: join the header, then take the name before each VORN_API
# declaration's parameter list.
tr '\n' ' ' <"$header" | sed 's/;/;\n/g' | grep 'VORN_API' | grep -v '#define' |
  sed -n 's/.*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*(.*/\1/p' | sort -u >"$tmp/declared"

if [ "$library" = "-" ]; then
  awk 'NF > 0 { print $NF }' >"$tmp/raw"
elif head -c 4 "$library" | grep -q 'ELF'; then
  nm -D --defined-only "$library" | awk 'NF >= 3 { print $3 }' >"$tmp/raw"
else
  # The export table of a PE file: "[Ordinal/Name Pointer] Table" lines "[   0] name".
  "${OBJDUMP:-x86_64-w64-mingw32-objdump}" -p "$library" |
    awk '/\[Ordinal\/Name Pointer\] Table/ { on = 1; next } on && NF == 0 { on = 0 } on { print $NF }' >"$tmp/raw"
fi
# Symbol versions (name@@VERSION) are not part of the name.
sed 's/@.*//' "$tmp/raw" | sort -u >"$tmp/exported"

if [ ! -s "$tmp/declared" ]; then
  echo "no VORN_API declarations found in $header" >&2
  exit 1
fi
missing=$(comm -23 "$tmp/declared" "$tmp/exported")
extra=$(comm -13 "$tmp/declared" "$tmp/exported")
status=0
if [ -n "$missing" ]; then
  echo "declared in $header but not exported by $library:"
  echo "$missing" | sed 's/^/  /'
  status=1
fi
if [ -n "$extra" ]; then
  echo "exported by $library but not declared in $header:"
  echo "$extra" | sed 's/^/  /'
  status=1
fi
if [ $status -eq 0 ]; then
  echo "$(wc -l <"$tmp/declared") functions: the library exports exactly what $header declares"
fi
exit $status

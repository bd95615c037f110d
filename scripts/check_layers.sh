#!/bin/sh
# Fails when a file under src/ includes a subsystem its layer may not use.
#
#   util, platform          the bottom: they may use each other
#   log                     on util and platform
#   vector, index, query,   on log (and below), never on each other, except the parts named in
#   ml                      REUSED below
#   ffi                     on top of all; the only subsystem that includes the public header
#
# Usage: scripts/check_layers.sh [source root, default: the src/ beside this script]
set -eu
root=${1:-$(dirname "$0")/../src}

allowed() {
  case $1 in
    util | platform) echo "util platform" ;;
    log) echo "util platform log" ;;
    vector | index | query | ml) echo "util platform log $1" ;;
    ffi) echo "util platform log vector index query ml ffi vorndb" ;;
    *) echo "" ;;
  esac
}

# Headers one subsystem reuses from a sideways one: "<including subsystem> <included header>".
REUSED='
index vector/distance.h
'

status=0
for dir in "$root"/*/; do
  layer=$(basename "$dir")
  ok=$(allowed "$layer")
  if [ -z "$ok" ]; then
    echo "check_layers: src/$layer/ is not in the layer table" >&2
    status=1
    continue
  fi
  # Every quoted include of the form "<subsystem>/...".
  for entry in $(grep -rHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[a-z_]+/[^"]+"' "$dir" |
                 sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]+"/|/; s/"$//'); do
    file=${entry%%|*}
    header=${entry#*|}
    target=${header%%/*}
    case " $ok " in *" $target "*) continue ;; esac
    if printf '%s\n' "$REUSED" | grep -qx "$layer $header"; then continue; fi
    echo "check_layers: ${file#"$root"/} includes $header: $layer may not use $target" >&2
    status=1
  done
done
[ $status -eq 0 ] && echo "check_layers: every include follows the layer table"
exit $status

#!/bin/sh
# Runs every libFuzzer target of <builddir> for <seconds> from its seeds: the committed corpus in
# fuzz/corpus/<target>/ and the corpus the fuzz build generates in <builddir>/seeds/<target>/
# (small valid files of each format). New inputs go to a scratch corpus under <builddir>, never
# into the committed seeds. Fails when a target finds a crash, a leak, a slow input (over 30 s)
# or a huge allocation (over 2 GiB); the input is kept in <builddir>/artifacts/ and replayed with
#   <builddir>/<target> <builddir>/artifacts/<file>
# Targets that still find a fault being fixed elsewhere are left out unless VORN_PENDING_FIXES
# names their switch (or is "all").
# Usage: scripts/run_fuzzers.sh <builddir> <seconds>
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 <builddir> <seconds>" >&2
  exit 2
fi
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
pending=",${VORN_PENDING_FIXES:-},"

# target:switch of each target left out by default, separated by spaces (none today).
waiting=""

mkdir -p "$build/artifacts"
targets=$( (for d in "$root"/fuzz/corpus/*/ "$build"/seeds/*/; do [ -d "$d" ] && basename "$d"; done) | sort -u)
status=0
for target in $targets; do
  switch=""
  for w in $waiting; do
    [ "${w%%:*}" = "$target" ] && switch=${w#*:}
  done
  if [ -n "$switch" ] && [ "$pending" = "${pending#*,all,}" ] && [ "$pending" = "${pending#*,$switch,}" ]; then
    echo "fuzz: $target skipped: waits on a fix (VORN_PENDING_FIXES=$switch)"
    continue
  fi
  if [ ! -x "$build/$target" ]; then
    echo "fuzz: $build/$target is missing" >&2
    status=1
    continue
  fi
  scratch="$build/corpus/$target"
  mkdir -p "$scratch"
  set -- "$scratch"
  [ -d "$root/fuzz/corpus/$target" ] && set -- "$@" "$root/fuzz/corpus/$target"
  [ -d "$build/seeds/$target" ] && set -- "$@" "$build/seeds/$target"
  echo "fuzz: $target for ${seconds}s"
  if "$build/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$build/artifacts/$target-" "$@" >"$build/$target.log" 2>&1; then
    tail -n 1 "$build/$target.log"
  else
    echo "fuzz: $target FAILED; see $build/$target.log" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  fi
done
exit $status

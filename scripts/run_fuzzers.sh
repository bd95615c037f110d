#!/bin/sh
# Runs every libFuzzer target of <builddir> for <seconds> from its seed corpus in
# fuzz/corpus/<target>/. New inputs go to a scratch corpus under <builddir>, never into the
# committed seeds. Fails when a target finds a crash (its input is kept in <builddir>/artifacts/).
# Usage: scripts/run_fuzzers.sh <builddir> <seconds>
set -eu
if [ $# -ne 2 ]; then
  echo "usage: $0 <builddir> <seconds>" >&2
  exit 2
fi
build=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/artifacts"
status=0
for seeds in "$root"/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  if [ ! -x "$build/$target" ]; then
    echo "fuzz: $build/$target is missing" >&2
    status=1
    continue
  fi
  scratch="$build/corpus/$target"
  mkdir -p "$scratch"
  echo "fuzz: $target for ${seconds}s"
  if "$build/$target" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$build/artifacts/$target-" \
      "$scratch" "$seeds" >"$build/$target.log" 2>&1; then
    tail -n 1 "$build/$target.log"
  else
    echo "fuzz: $target FAILED; see $build/$target.log" >&2
    tail -n 40 "$build/$target.log" >&2
    status=1
  fi
done
exit $status

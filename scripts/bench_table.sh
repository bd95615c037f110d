#!/bin/sh
# Runs every benchmark program of a bench build and writes bench/README.md: the machine and its
# load, the command, and per program the summary lines it prints after Google Benchmark's table
# (each program sets its figures beside its peers there). Used by `make bench`.
#
#   scripts/bench_table.sh [build/bench] [bench/README.md]
set -eu

build=${1:-build/bench}
out=${2:-bench/README.md}
root=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

programs=$(ls "$build"/bench/*_bench 2>/dev/null || true)
if [ -z "$programs" ]; then
  echo "bench_table: no benchmark programs under $build/bench (build with -DVORN_BUILD_BENCH=ON)" >&2
  exit 1
fi

commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
load_before=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for b in $programs; do
  name=$(basename "$b")
  echo "== $name" >&2
  t0=$(date +%s)
  if "$b" >"$tmp/$name.out" 2>"$tmp/$name.err"; then status=ok; else status="failed ($?)"; fi
  t1=$(date +%s)
  echo "$status $((t1 - t0))" >"$tmp/$name.status"
  cat "$tmp/$name.out"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -n 1)

# A program's summary: its standard output without Google Benchmark's table (the header, the
# rule under it and the BM_ rows), leading blank lines dropped.
# Colour codes (some programs' reporters write them even into a file) are removed first.
esc=$(printf '\033')
summary() {
  sed "s/${esc}\[[0-9;]*m//g" "$1" | grep -Ev '^-+$|^Benchmark[[:space:]]+Time|^BM_' | sed '/./,$!d'
}

source_of() {
  src=$(cd "$root" && ls bench/*/"$1".cc 2>/dev/null | head -n 1)
  echo "${src:-?}"
}

{
  echo "# Benchmarks"
  echo
  echo "Every program under bench/ measures one subsystem beside a peer on the same data in the same"
  echo "run (hnswlib, SQLite, LevelDB, LMDB, an in-memory scan or a raw write loop) and prints its"
  echo "figures with the ratio. This page is written by \`make bench\` (which builds the programs in"
  echo "build/bench and runs \`scripts/bench_table.sh build/bench\`); do not edit it by hand."
  echo
  echo "Last run: $started, commit $commit, $(nproc) processors ($cpu), load average $load_before before"
  echo "and $load_after after (other work on the machine slows both sides of each ratio)."
  echo
  echo "| program | source | outcome | seconds |"
  echo "|---|---|---|---|"
  for b in $programs; do
    name=$(basename "$b")
    read -r status secs <"$tmp/$name.status"
    echo "| $name | $(source_of "$name") | $status | $secs |"
  done
  for b in $programs; do
    name=$(basename "$b")
    echo
    echo "## $name"
    echo
    echo '```'
    summary "$tmp/$name.out"
    if [ -s "$tmp/$name.err" ] && ! head -n 1 "$tmp/$name.status" | grep -q '^ok'; then
      tail -n 5 "$tmp/$name.err"
    fi
    echo '```'
  done
} >"$out"
echo "bench_table: wrote $out" >&2

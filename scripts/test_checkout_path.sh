#!/bin/sh
# Builds and runs the release tests and the install test in a copy of this checkout placed where a
# new user's clone may land: under a directory of mode 0700 (a home directory), reached through a
# symbolic link, in a path with spaces. No test may depend on where the checkout lives.
# The copy holds the working tree's files as they are (committed or not, untracked ones that git
# does not ignore included); build/ is never copied.
# Usage: scripts/test_checkout_path.sh     (JOBS sets parallelism)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs="${JOBS:-4}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-checkout.XXXXXX")
trap 'chmod -R u+rwX "$scratch" 2>/dev/null || true; rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
mkdir -m 700 "$scratch/home dir"
ln -s "home dir" "$scratch/home link"
checkout="$scratch/home link/vorn db"
mkdir "$checkout"

if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked files deleted in the working tree are left out.
  git -C "$root" ls-files -z --cached --others --exclude-standard |
    (cd "$root" && xargs -0 sh -c 'for f; do [ -e "$f" ] || [ -L "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$root" --null --no-recursion -T - -cf - | tar -C "$checkout" -xf -
else
  tar -C "$root" --exclude=./build -cf - . | tar -C "$checkout" -xf -
fi

cd "$checkout"
echo "checkout path: building in $checkout"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=ON >/dev/null
cmake --build build/release -j "$jobs" >"$scratch/build.log" 2>&1 || {
  tail -n 60 "$scratch/build.log" >&2
  exit 1
}
(cd build/release && ctest --output-on-failure -j "$jobs")
scripts/test_install.sh "$checkout/build/release"
echo "checkout path: the release tests and the install test pass in $checkout"

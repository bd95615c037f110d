#!/bin/sh
# Installs the Debian packages the build needs, asking dpkg first and calling apt-get only for
# what is missing. Usage: scripts/install_deps.sh [group...]
#   groups: build (the library), test, bench, fuzz, windows, package
set -eu
group_build="cmake ninja-build g++ make pkg-config liblz4-dev libre2-dev nlohmann-json3-dev libssl-dev"
group_test="libgtest-dev"
group_bench="libbenchmark-dev liblmdb-dev libleveldb-dev libhnswlib-dev libsqlite3-dev"
group_fuzz="clang-14 libclang-rt-14-dev"
group_package="dpkg-dev file"
group_windows="g++-mingw-w64-x86-64-posix wine64 wine dpkg-dev xz-utils unicode-data perl python3 googletest"

groups="${*:-build}"
wanted=""
for g in $groups; do
  eval "wanted=\"\$wanted \$group_$g\""
done

missing=""
for p in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing

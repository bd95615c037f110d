#!/bin/sh
# Installs the library from a build directory into a scratch prefix, moves the prefix (an
# installed tree must not depend on where it was installed), then builds examples/quickstart.c
# against it the two ways hosts do, with pkg-config and with find_package(VornDB), and runs both.
# Usage: scripts/test_install.sh [build dir]     (default build/release)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-$root/build/release}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM
fail() {
  echo "install test: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$scratch/staging" >/dev/null
mv "$scratch/staging" "$scratch/prefix"
prefix="$scratch/prefix"

# The layout: the library under its SONAME with the development link, the header, the
# pkg-config file and the CMake package.
for f in lib/libvorndb.so.0.1.0 include/vorndb/vorndb.h lib/pkgconfig/vorndb.pc \
  lib/cmake/VornDB/VornDBConfig.cmake lib/cmake/VornDB/VornDBConfigVersion.cmake \
  lib/cmake/VornDB/VornDBTargets.cmake; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
[ "$(readlink "$prefix/lib/libvorndb.so.0")" = libvorndb.so.0.1.0 ] || fail "libvorndb.so.0 does not lead to libvorndb.so.0.1.0"
[ "$(readlink "$prefix/lib/libvorndb.so")" = libvorndb.so.0 ] || fail "libvorndb.so does not lead to libvorndb.so.0"
readelf -d "$prefix/lib/libvorndb.so.0.1.0" | grep -q 'Library soname: \[libvorndb.so.0\]' || fail "SONAME is not libvorndb.so.0"

# A host links the library alone: its own dependencies stay private.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
libs=$(pkg-config --libs vorndb)
# shellcheck disable=SC2086
set -- $libs
[ $# -eq 2 ] && [ "$2" = -lvorndb ] && [ "$(cd "${1#-L}" && pwd -P)" = "$(cd "$prefix/lib" && pwd -P)" ] ||
  fail "pkg-config --libs gives '$libs'"
[ "$(pkg-config --modversion vorndb)" = 0.1.0 ] || fail "pkg-config version is $(pkg-config --modversion vorndb)"
if grep -Eq 'lz4|re2|OpenSSL|crypto' "$prefix"/lib/cmake/VornDB/*.cmake; then
  fail "the CMake package names a private dependency"
fi

# The host sources sit outside the source tree, so only the installed header can be found.
mkdir -p "$scratch/host/pc" "$scratch/host/cmake/src" "$scratch/run"
cp "$root/examples/quickstart.c" "$scratch/host/pc/"
cp "$root/examples/quickstart.c" "$scratch/host/cmake/src/"

# shellcheck disable=SC2046
cc -o "$scratch/host/pc/quickstart" "$scratch/host/pc/quickstart.c" $(pkg-config --cflags --libs vorndb)
LD_LIBRARY_PATH="$prefix/lib" ldd "$scratch/host/pc/quickstart" | grep -q "$prefix/lib/libvorndb.so.0" ||
  fail "the pkg-config build does not load the installed library"
(cd "$scratch/run" && LD_LIBRARY_PATH="$prefix/lib" "$scratch/host/pc/quickstart" pc.log >/dev/null) ||
  fail "quickstart built with pkg-config failed"

cat >"$scratch/host/cmake/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(quickstart_host C)
find_package(VornDB 0.1 REQUIRED)
add_executable(quickstart quickstart.c)
target_link_libraries(quickstart PRIVATE VornDB::vorndb)
CMAKE
cmake -S "$scratch/host/cmake/src" -B "$scratch/host/cmake/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/host/cmake/build" >/dev/null
(cd "$scratch/run" && "$scratch/host/cmake/build/quickstart" cmake.log >/dev/null) ||
  fail "quickstart built with find_package(VornDB) failed"

echo "install test: the installed tree builds and runs examples/quickstart.c with pkg-config and with find_package"

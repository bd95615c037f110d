#!/bin/sh
# Builds vorndb.dll and the test programs for Windows with mingw-w64 and runs the whole suite
# under wine, in a fresh WINEPREFIX made for this run and removed after it.
# Usage: scripts/windows/test.sh [build dir]     (default build/windows; JOBS sets parallelism)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-$root/build/windows}"
jobs="${JOBS:-4}"

deps=$("$root/scripts/windows/build_deps.sh" | tail -n 1)
# The Linux library, when built, is the reference for the DLL's export list.
so="$root/build/release/libvorndb.so"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVORN_WIN_DEPS_PREFIX="$deps" \
  -DVORN_REFERENCE_LIBRARY="$so" >/dev/null
cmake --build "$build" -j "$jobs"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vorn-wine.XXXXXX")
export WINEPREFIX="$scratch/prefix"
export WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# One server for the whole run rather than one started per test program; it lingers a minute
# after its last client, so even a killed run leaves nothing behind for long.
mkdir -p "$WINEPREFIX"
wineserver -p60
# The new prefix reports things a test run does not care about (no 32-bit loader, no display):
# keep its output unless it fails.
if ! wine wineboot -i >"$scratch/wineboot.log" 2>&1; then
  cat "$scratch/wineboot.log" >&2
  exit 1
fi
(cd "$build" && ctest --output-on-failure -j "$jobs")

# The installed layout Windows hosts expect: the DLL in bin/, its import library in lib/, the
# header, the pkg-config file and the CMake package; then a host program built against that
# tree with find_package(VornDB) runs with the installed DLL beside it.
install="$scratch/install"
cmake --install "$build" --prefix "$install" >/dev/null
for f in bin/vorndb.dll lib/libvorndb.dll.a include/vorndb/vorndb.h lib/pkgconfig/vorndb.pc \
  lib/cmake/VornDB/VornDBConfig.cmake lib/cmake/VornDB/VornDBConfigVersion.cmake \
  lib/cmake/VornDB/VornDBTargets.cmake; do
  if [ ! -f "$install/$f" ]; then
    echo "windows install: $f is not installed" >&2
    exit 1
  fi
done
mkdir -p "$scratch/host/src" "$scratch/host/run"
cp "$root/examples/quickstart.c" "$scratch/host/src/"
cat >"$scratch/host/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(quickstart_host C)
find_package(VornDB 0.1 REQUIRED)
add_executable(quickstart quickstart.c)
target_link_libraries(quickstart PRIVATE VornDB::vorndb)
CMAKE
cmake -S "$scratch/host/src" -B "$scratch/host/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DVornDB_DIR="$install/lib/cmake/VornDB" >/dev/null
cmake --build "$scratch/host/build" >/dev/null
cp "$scratch/host/build/quickstart.exe" "$install/bin/vorndb.dll" "$scratch/host/run/"
(cd "$scratch/host/run" && "$root/scripts/windows/wine_run.sh" ./quickstart.exe quickstart.log >/dev/null)
echo "windows install: the installed tree builds and runs examples/quickstart.c with find_package"

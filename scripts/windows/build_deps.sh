#!/bin/sh
# Builds the Windows (mingw-w64) static libraries the Windows build links against, at the same
# versions as the installed Debian -dev packages, from Debian's source packages:
#   lz4, RE2 (with its Unicode tables regenerated from the unicode-data package), nlohmann-json,
#   and GoogleTest from the sources the googletest package ships in /usr/src/googletest.
# Everything is installed into one prefix under
#   ${XDG_CACHE_HOME:-$HOME/.cache}/vorndb-win-deps/<key>
# where <key> covers the package versions, the compiler and these scripts, so a change to any of
# them builds a new prefix and an unchanged setup reuses the old one without touching the network.
# The source packages are fetched with apt-get through a private apt directory holding its own
# deb-src entry and lists: the system's apt configuration is left as it is.
#
# Usage: scripts/windows/build_deps.sh     prints the prefix on its last line of standard output.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/vorndb-win-deps"
jobs="${JOBS:-4}"

src_version() {  # the source package and version behind an installed binary package
  dpkg-query -W -f='${source:Package}=${source:Version}' "$1"
}
lz4_src=$(src_version liblz4-dev)
re2_src=$(src_version libre2-dev)
json_src=$(src_version nlohmann-json3-dev)
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
unicode_version=$(dpkg-query -W -f='${Version}' unicode-data)
cxx_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)

key=$(printf '%s\n' "$lz4_src" "$re2_src" "$json_src" "googletest=$gtest_version" \
        "unicode-data=$unicode_version" "g++-posix=$cxx_version" |
      cat - "$0" "$toolchain" | sha256sum | cut -c1-16)
prefix="$cache_root/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

echo "building the Windows dependencies into $prefix" >&2
mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/build.XXXXXX")
trap 'rc=$?; rm -rf "$work"; [ $rc -eq 0 ] || echo "building the Windows dependencies failed" >&2' EXIT
trap 'exit 130' INT TERM
stage="$work/prefix"
log="$work/log"

run() {  # runs a step quietly, showing its output only when it fails
  if ! "$@" >>"$log" 2>&1; then
    echo "failed: $*" >&2
    tail -n 60 "$log" >&2
    exit 1
  fi
}

# --- Sources: apt-get source through a private apt directory --------------------------------
sources="$cache_root/sources"
mkdir -p "$sources"
need_fetch=""
for pkg in "$lz4_src" "$re2_src" "$json_src"; do
  name=${pkg%%=*}
  version=${pkg#*=}
  ls "$sources/${name}_${version#*:}.dsc" >/dev/null 2>&1 || need_fetch="$need_fetch $pkg"
done
if [ -n "$need_fetch" ]; then
  apt_dir="$cache_root/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts"
  # The mirrors the system already uses for Debian and its security updates (deb822 or one-line
  # form), and its release.
  uris=$(sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
         sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' /etc/apt/sources.list 2>/dev/null || true)
  mirror=$(printf '%s\n' "$uris" | grep '/debian/\?$' | head -n 1 | sed 's:/*$::')
  security=$(printf '%s\n' "$uris" | grep '/debian-security/\?$' | head -n 1 | sed 's:/*$::')
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  {
    echo "deb-src [signed-by=$keyring] ${mirror:-http://deb.debian.org/debian} $codename main"
    echo "deb-src [signed-by=$keyring] ${mirror:-http://deb.debian.org/debian} $codename-updates main"
    echo "deb-src [signed-by=$keyring] ${security:-http://deb.debian.org/debian-security} $codename-security main"
  } >"$apt_dir/sources.list"
  set -- -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts" \
         -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
  [ "$(id -u)" -eq 0 ] && set -- "$@" -o APT::Sandbox::User=root
  run apt-get "$@" update
  # shellcheck disable=SC2086
  (cd "$sources" && run apt-get "$@" source --download-only $need_fetch)
fi

unpack() {  # unpack <source>=<version>: extracts with Debian's patches applied, prints the tree
  name=${1%%=*}
  version=${1#*=}
  run dpkg-source --no-check -x "$sources/${name}_${version#*:}.dsc" "$work/src/$name"
  echo "$work/src/$name"
}
mkdir -p "$work/src"

cmake_build() {  # cmake_build <source dir> <build name> [cmake args...]
  src=$1
  name=$2
  shift 2
  run cmake -S "$src" -B "$work/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF "$@"
  run cmake --build "$work/build/$name" -j "$jobs"
  run cmake --install "$work/build/$name"
}

# lz4: the library part only, from the tree's own CMake project.
lz4=$(unpack "$lz4_src")
cmake_build "$lz4/build/cmake" lz4 -DBUILD_STATIC_LIBS=ON -DLZ4_BUILD_CLI=OFF -DLZ4_BUILD_LEGACY_LZ4C=OFF

# RE2: Debian's source drops the generated tables; regenerate them from unicode-data with the
# tree's own generators, as Debian's build does.
re2=$(unpack "$re2_src")
run sh -c "cd '$re2' && perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
           python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
           python3 re2/make_unicode_groups.py >re2/unicode_groups.cc"
cmake_build "$re2" re2 -DRE2_BUILD_TESTING=OFF

# nlohmann-json: headers and its CMake package files.
json=$(unpack "$json_src")
cmake_build "$json" json -DJSON_BuildTests=OFF -DJSON_Install=ON

# GoogleTest (with GoogleMock) from the googletest package's sources. Its own Windows threading
# is used rather than pthreads.
cmake_build /usr/src/googletest googletest -Dgtest_disable_pthreads=ON

touch "$stage/.complete"
rm -rf "$prefix"
mv "$stage" "$prefix"
echo "$prefix"

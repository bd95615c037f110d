# The commands of the README:
#   make        install the missing packages the library needs, build the release library and
#               examples/quickstart (nothing else), run it
#   make test   build the tests and run everything CI runs: release tests, the install test, the
#               release tests of a copy of the checkout under a 0700 directory reached through a
#               link with spaces in its path, sanitizer tests, concurrency under ThreadSanitizer,
#               crash and disk-full runs, fuzzing, Windows under wine
#   make bench  every benchmark beside its peers; rewrites the table in bench/README.md
# and for hosts: make install (PREFIX, DESTDIR), make package (Debian packages via CPack).
.PHONY: all deps test-deps build build-tests quickstart install package test check-layers \
        test-release test-install test-checkout-path test-sanitize test-tsan test-crash fuzz \
        test-windows bench clean

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

all: build quickstart

deps:
	@scripts/install_deps.sh build

# The library's packages and GoogleTest.
test-deps:
	@scripts/install_deps.sh build test

# The release library and examples/quickstart, and nothing else. A new build directory is
# configured without the tests; one that build-tests configured keeps them (still building only
# these two targets here), so `make` and `make test` share one build directory.
build: deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  $(if $(wildcard build/release/CMakeCache.txt),,-DVORN_BUILD_TESTS=OFF) >/dev/null
	@cmake --build build/release -j $(JOBS) --target vorndb quickstart

# The release library, examples/quickstart and every test program.
build-tests: test-deps
	@cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=ON >/dev/null
	@cmake --build build/release -j $(JOBS)

quickstart: build
	@if [ -x build/release/quickstart ]; then cd build && ./release/quickstart; fi

# The library, header, pkg-config file and CMake package under $(PREFIX) (lib/, include/).
install: build
	@cmake --install build/release --prefix "$(PREFIX)"
	@if [ -z "$${DESTDIR:-}" ] && [ "$$(id -u)" -eq 0 ] && command -v ldconfig >/dev/null; then ldconfig; fi

# build/release/libvorndb0_<version>_<arch>.deb and libvorndb-dev_<version>_<arch>.deb.
package: build
	@scripts/install_deps.sh build package
	@cd build/release && cpack -G DEB

test: check-layers test-release test-install test-checkout-path test-sanitize test-tsan test-crash fuzz test-windows

# No file under src/ includes upward or sideways against the layer table (README, Layout).
check-layers:
	@scripts/check_layers.sh

# Then: the library names no directory of the machine it was built on (CMakeLists.txt maps them
# away).
test-release: build-tests
	@cd build/release && ctest --output-on-failure -j $(JOBS)
	@if grep -qaF "$(CURDIR)" build/release/libvorndb.so; then \
	  echo "build/release/libvorndb.so names $(CURDIR):" >&2; \
	  strings build/release/libvorndb.so | grep -F "$(CURDIR)" >&2; exit 1; fi

# Installs into a scratch prefix and builds examples/quickstart.c against it with pkg-config and
# with find_package(VornDB), then runs both.
test-install: build
	@scripts/test_install.sh build/release

# The release tests and the install test again, in a copy of the checkout under a directory of
# mode 0700 reached through a symbolic link, with spaces in its path (as a new user's clone may
# lie): no test depends on where the checkout lives.
test-checkout-path: test-deps
	@JOBS=$(JOBS) scripts/test_checkout_path.sh

test-sanitize: test-deps
	@cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON >/dev/null
	@cmake --build build/sanitize -j $(JOBS)
	@cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The concurrency tests (eight threads per family) built and run with ThreadSanitizer.
TSAN_FLAGS = -fsanitize=thread
test-tsan: test-deps
	@cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_BUILD_TESTS=ON \
	  "-DCMAKE_C_FLAGS=$(TSAN_FLAGS)" "-DCMAKE_CXX_FLAGS=$(TSAN_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(TSAN_FLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(TSAN_FLAGS)" >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target vorn_concurrency_tests
	@mkdir -p build/tsan/test-tmp
	@VORN_TEST_TMP="$(CURDIR)/build/tsan/test-tmp" TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  build/tsan/tests/concurrency/vorn_concurrency_tests --gtest_brief=1

# kill -9 at random moments and full disks for every family, through the release library.
# VORN_CRASH_RUNS sets the runs per family (see README, Testing); a failure prints its replay.
test-crash: build-tests
	@build/release/tests/crash/vorn_crash_driver --dir build/release/crash-tmp

fuzz:
	@scripts/install_deps.sh build fuzz
	@cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@scripts/run_fuzzers.sh build/fuzz $${FUZZ_SECONDS:-10}

# vorndb.dll and the whole test suite cross-built with mingw-w64 and run under wine.
test-windows: build
	@scripts/install_deps.sh build windows
	@JOBS=$(JOBS) scripts/windows/test.sh build/windows

bench:
	@scripts/install_deps.sh build bench
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@scripts/bench_table.sh build/bench bench/README.md

clean:
	rm -rf build

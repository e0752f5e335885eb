# The whole set-up: `make` installs missing Debian packages, builds and
# installs under dist/; `make run` backs up a sample database through the
# backup API against the stand-in storage daemons, restores and compares it;
# `make test` builds and runs every test (plain build, sanitizer build, then
# the fuzz targets for a bounded time, FUZZ_SECONDS each, JOBS at a time).
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 10
CMAKE_FLAGS ?=

.PHONY: all deps build install run test test-plain test-asan test-tsan test-fuzz bench clean

all: install
	@echo "installed under $(CURDIR)/dist"; ls dist/bin dist/lib 2>/dev/null | sed 's/^/  /'

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

install: build
	cmake --install build --prefix dist >/dev/null

# The main job: a database backup saved through XBSA, queried and restored,
# on loopback, in a private temporary directory (RUN_MB sets the size).
RUN_MB ?= 8
run: build
	@scripts/run-backup.sh --build build --size-mb $(RUN_MB)

test: test-plain test-fuzz test-tsan test-asan

test-plain: install
	cd build && ctest -j $(JOBS) --output-on-failure --timeout 600

test-asan: deps
	cmake -S . -B build-asan -G Ninja -DNT_SANITIZE=ON -DNT_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 900

test-fuzz: deps
	@if command -v clang++ >/dev/null 2>&1; then \
	  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DNT_FUZZ=ON -DNT_BENCH=OFF -DBUILD_TESTING=OFF $(CMAKE_FLAGS) && \
	  cmake --build build-fuzz -j $(JOBS) --target fuzzers && \
	  FUZZ_JOBS=$(JOBS) scripts/run-fuzzers.sh build-fuzz/fuzzers.list $(FUZZ_SECONDS); \
	else echo "clang++ not found: fuzz targets skipped"; fi

# Tests labelled "tsan" (threaded servers) again under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DNT_TSAN=ON -DNT_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target tsan_targets
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest -j $(JOBS) -L tsan --output-on-failure --timeout 900 --no-tests=ignore

bench: build
	@while read -r b; do [ -n "$$b" ] && "$$b"; done < build/benches.list

clean:
	rm -rf build build-asan build-fuzz dist

# Thin wrapper around CMake. `make run` starts the service; `make test` builds
# and runs every test.
BUILD ?= build
SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
# Extra CMake options, e.g. -DVL40D_REQUIRE_UMOCKDEV=ON (CI: the emulated-device
# tests must not be skipped).
CMAKE_ARGS ?=

.PHONY: all deps configure build run test bench demo format clean soak

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVL40D_SANITIZE=$(SANITIZE) $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/vl40d

# The package tests take the packages that `package` builds; the unit tests
# have run in the build tree by then, so that package build skips them (the
# nocheck build profile alone, as the archive's builders set it).
test: build
	$(if $(SANITIZE),,DEB_BUILD_PROFILES=nocheck $(MAKE) package)
	cd $(BUILD) && ctest --output-on-failure --timeout 1800

# Pages coming and going for SOAK_SECONDS (default 600) over the virtual token:
# the service's memory, descriptors and error log must stay flat. `make test`
# runs a 30-second form.
SOAK_SECONDS ?= 600
soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) VL40D_BUILD=$(abspath $(BUILD)) \
	VL40D_BIN=$(abspath $(BUILD))/vl40d VL40_VTOKEN_LIB=$(abspath $(BUILD))/libvl40vtoken.so \
	/usr/bin/python3 -m pytest -p no:cacheprovider -q -s tests/e2e/test_load.py -k soak

# Benchmarks of the request path below the socket (optimised build), then the
# service against the floor of its own stack over real sockets: writes
# bench/results.md and bench/results.png (BENCH_ROUNDS=1 for a quick look).
bench: build
	./$(BUILD)/bench/vl40d_bench
	cmake --build $(BUILD) --target echo_floor loadgen -j$(JOBS)
	/usr/bin/python3 bench/run_bench.py --build $(BUILD)

# The unchanged production binary over the virtual token, which keeps its
# state in $(BUILD)/demo-token.state so it remembers across restarts, and the
# demo page: web/ served on loopback only. Ctrl-C stops both. Commands started
# in the background ignore Ctrl-C, so the trap ends them, by their own ids.
DEMO_PORT ?= 8080
demo: build
	@LD_PRELOAD=$(abspath $(BUILD))/libvl40vtoken.so \
	VL40_VTOKEN="$${VL40_VTOKEN:-state=$(abspath $(BUILD))/demo-token.state}" \
	./$(BUILD)/vl40d & service=$$!; \
	python3 -m http.server --bind 127.0.0.1 --directory web $(DEMO_PORT) >/dev/null 2>&1 & pages=$$!; \
	trap 'kill $$service $$pages 2>/dev/null; wait' INT TERM EXIT; \
	sleep 1; \
	kill -0 $$pages 2>/dev/null || echo "cannot serve web/ on 127.0.0.1:$(DEMO_PORT): is the port taken?" >&2; \
	echo; echo "  The demo page: http://localhost:$(DEMO_PORT)/demo/   (Ctrl-C stops it)"; echo; \
	wait $$service

format:
	find system notification token virtual_token plugin sites host router tools tests bench fuzz \
	  -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)

# Installing like a desktop service: vl40d, vl40-token, the udev rule, the
# systemd user unit, the man pages and the docs under PREFIX (DESTDIR stages
# them elsewhere), building only what it installs. `package` builds the Debian
# source and binary packages with debhelper from a clean copy of the tree into
# $(PACKAGE_OUT) (DEB_BUILD_OPTIONS=nocheck or DEB_BUILD_PROFILES=nocheck skips
# their unit tests). `package-unstable` builds the source package in a
# throwaway Debian unstable root as the archive's builders would, unit tests
# included, and checks the result with unstable's lintian; `autopkgtest` does
# the same and then runs the installed packages' own tests (debian/tests) in
# a fresh unstable root. Both need root; their outputs land in $(UNSTABLE_OUT).
PREFIX ?= /usr/local
INSTALL_TARGETS = vl40d vl40-token vl40vtoken vl40d_package_files
.PHONY: install package package-unstable autopkgtest
install: configure
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) --target $(INSTALL_TARGETS) -j$(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

PACKAGE_OUT ?= $(BUILD)/debian
package: deps
	./scripts/build-package.sh $(PACKAGE_OUT)

UNSTABLE_OUT ?= $(BUILD)/unstable
package-unstable: deps
	./scripts/build-unstable.sh $(UNSTABLE_OUT)

autopkgtest: deps
	./scripts/build-unstable.sh --autopkgtest $(UNSTABLE_OUT)

# The packages' whole lifecycle on booted Debian 12 machines (systemd-nspawn
# containers with lingering users): install, upgrade from 0.11.0, pages of
# each user, router restarts, removal and purge (tests/booted/). Takes the
# packages in $(BOOTED_PACKAGES), building them there only when missing;
# keeps the bootstrapped root and 0.11.0's packages in $(BOOTED_OUT) for the
# next run. Needs root.
BOOTED_OUT ?= $(BUILD)/booted
BOOTED_PACKAGES ?= $(PACKAGE_OUT)
.PHONY: booted-test
booted-test: deps
	./scripts/booted-test.sh $(BOOTED_OUT) $(BOOTED_PACKAGES)

# libFuzzer targets (fuzz/) built with clang under ASan+UBSan in their own
# build, each run for FUZZ_SECONDS over its committed seeds and dictionary;
# fails on any crash, leak, timeout or broken invariant.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVL40D_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_BUILD) --target fuzz_targets -j$(JOBS)
	./fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

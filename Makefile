# Thin wrapper around CMake. `make run` starts the service; `make test` builds
# and runs every test.
BUILD ?= build
SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench demo format clean soak

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVL40D_SANITIZE=$(SANITIZE)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

run: build
	./$(BUILD)/vl40d

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 900

# Pages coming and going for SOAK_SECONDS (default 600) over the virtual token:
# the service's memory, descriptors and error log must stay flat. `make test`
# runs a 30-second form.
SOAK_SECONDS ?= 600
soak: build
	SOAK_SECONDS=$(SOAK_SECONDS) VL40D_BUILD=$(abspath $(BUILD)) \
	VL40D_BIN=$(abspath $(BUILD))/vl40d VL40_VTOKEN_LIB=$(abspath $(BUILD))/libvl40vtoken.so \
	/usr/bin/python3 -m pytest -p no:cacheprovider -q -s tests/e2e/test_load.py -k soak

# Benchmarks of the request path below the socket (optimised build).
bench: build
	./$(BUILD)/bench/vl40d_bench

# The unchanged production binary over the virtual token, which keeps its
# state in $(BUILD)/demo-token.state so it remembers across restarts.
demo: build
	LD_PRELOAD=$(abspath $(BUILD))/libvl40vtoken.so \
	VL40_VTOKEN="$${VL40_VTOKEN:-state=$(abspath $(BUILD))/demo-token.state}" \
	./$(BUILD)/vl40d

format:
	find host notification plugin token virtual_token tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD)

# Thin wrapper around CMake. `make run` starts the service; `make test` builds
# and runs every test.
BUILD ?= build
SANITIZE ?=
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test bench demo format clean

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

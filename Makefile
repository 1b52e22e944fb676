# Front door: each target sets the machine up first, then builds with CMake and Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build run test bench clean

all: build

bootstrap:
	@bash scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# Everything: the program, every test suite with its fixtures and helpers, every benchmark.
build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Only the program it starts; the test suites and benchmarks wait for `make test` and `make bench`.
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target talvine
	@bash scripts/run $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	@bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD)

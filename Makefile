# Front door: each target sets the machine up first, then builds with CMake and Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build run test bench clean

all: build

bootstrap:
	@bash scripts/bootstrap

build: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run $(BUILD)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	@bash scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD)

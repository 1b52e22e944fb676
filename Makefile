# Front door: each target sets the machine up first, then builds with CMake and Ninja.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all bootstrap configure build run test test-asan test-tsan bench fuzz lint clean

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

# Every suite but the browser and desktop ones under ASan and UBSan, leaks checked; the threaded
# suites under TSan, which builds only their programs (paste. is the clipboard module's pasting).
# Suppressions name third-party code only.
SANITIZERS := $(CURDIR)/tests/sanitizers
TSAN_SUITES := util|store|clipboard|paste|embed|search|commands|tts|stt|dictation|osprine|fendrel
TSAN_TARGETS := $(patsubst %,%_tests,$(subst |, ,$(TSAN_SUITES))) stt_local_tests

test-asan: bootstrap
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVINE_SANITIZE=address,undefined >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(SANITIZERS)/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS) -E '^e2e\.'

test-tsan: bootstrap
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVINE_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target $(TSAN_TARGETS)
	@TSAN_OPTIONS=suppressions=$(SANITIZERS)/tsan.supp:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R '^($(TSAN_SUITES))\.'

bench: build
	@bash scripts/bench $(BUILD)

# The style and static checks of every C++ file of ours (.clang-format, .clang-tidy); clang-tidy
# reads the compile database that configuring writes.
lint: configure
	@JOBS=$(JOBS) bash scripts/lint $(BUILD)

# Each fuzz target under afl-fuzz for FUZZ_SECONDS (default 60), built with AFL++ in build-fuzz/.
fuzz: bootstrap
	@JOBS=$(JOBS) bash scripts/fuzz build-fuzz

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz

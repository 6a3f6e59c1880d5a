# The README's entry points. `make demo` and `make test` are the two set-up
# commands; both install what is missing first.
SHELL := /bin/bash
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(or $(NORVALE_WERROR),OFF)
TSAN_DIR ?= build-tsan
ASAN_DIR ?= build-asan
CLANGXX ?= clang++-19
FUZZ_TIME ?= 60
FUZZ_TARGETS := $(sort $(basename $(notdir $(wildcard fuzz/fuzz_*.cc))))

# Ninja and a compiler cache when the machine has them (scripts/install-deps.sh
# installs both): a build tree configured by an older checkout keeps its
# generator.
GENERATOR := $(if $(shell command -v ninja),-G Ninja)
LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CONFIGURE := cmake -S . $(GENERATOR) $(LAUNCHER) -DNORVALE_WERROR=$(WERROR)
# The test binaries of a build directory.
test_targets = $$(cmake --build $(1) --target help | sed -n 's/^\(\.\.\. \)\?\([A-Za-z0-9_]*_test\)\(: .*\)\?$$/\2/p' | grep -v '^cmake_')

.PHONY: deps build install package test build-ship test-ship build-tsan test-tsan build-asan \
  test-asan fuzz fuzz-replay demo bench format check-format check-tidy check-tidy-changed clean

deps:
	./scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	$(CONFIGURE) -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# What ships, built as users build it (Release, GCC) but without the test
# binaries, which the sanitizer builds compile and run: the binary, the fake
# API and the benchmarks; then the tests that package and install it and
# that run it out of memory, which the sanitizers cannot.
build-ship: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target norvale norvale_fake_api \
	  $$(cmake --build $(BUILD_DIR) --target help | grep -qw norvale_bench && echo norvale_bench)

test-ship: build-ship
	ctest --test-dir $(BUILD_DIR) --output-on-failure -R '^(Install|Limits)\.'

# The test suites again under ThreadSanitizer (GCC), in a build directory of
# their own. Only the test binaries (and what they run) are built.
$(TSAN_DIR)/CMakeCache.txt:
	$(CONFIGURE) -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVALE_SANITIZE=thread

build-tsan: deps $(TSAN_DIR)/CMakeCache.txt
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(call test_targets,$(TSAN_DIR))

test-tsan: build-tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

# The test suites built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, halting on the first report. The same build
# carries the fuzz targets.
$(ASAN_DIR)/CMakeCache.txt:
	CXX=$(CLANGXX) $(CONFIGURE) -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DNORVALE_SANITIZE=address,undefined -DNORVALE_FUZZ=ON

build-asan: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS) --target norvale norvale_fake_api \
	  $(call test_targets,$(ASAN_DIR)) $(FUZZ_TARGETS)

test-asan: build-asan
	ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1" \
	  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# Runs every fuzz target for FUZZ_TIME seconds from its seed corpus, JOBS
# targets at a time (new inputs go to $(ASAN_DIR)/corpus, not into the
# repository); a crash stops with the input that caused it. fuzz-replay runs
# each target once over its kept corpus, the regression check CI makes.
fuzz: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	./scripts/fuzz.sh run $(ASAN_DIR) $(FUZZ_TIME) $(JOBS) $(FUZZ_TARGETS)

fuzz-replay: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	./scripts/fuzz.sh replay $(ASAN_DIR) 0 $(JOBS) $(FUZZ_TARGETS)

# `make install PREFIX=... DESTDIR=...` installs the built binary and the
# README; `make package` builds a Debian package in $(BUILD_DIR). Both build
# only the binary they install.
PREFIX ?= /usr/local
install: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target norvale
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS) --target norvale
	cd $(BUILD_DIR) && cpack -G DEB

demo: deps
	$(MAKE) build
	./examples/demo.sh $(BUILD_DIR)/norvale

# The micro-benchmarks and scenarios, then the table of the figures norvale
# is held to, each beside its goal, also written to $(BUILD_DIR)/bench.json.
# BENCH_SIZE=small runs the table's scenarios at a tenth of their size.
bench: deps
	$(MAKE) build
	$(BUILD_DIR)/bench/norvale_bench
	./bench/map_scenario.sh $(BUILD_DIR)/norvale
	./bench/prompt_map_scenario.sh $(BUILD_DIR)
	./bench/report.sh $(BUILD_DIR)

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

# Fails on any file clang-format would change.
check-format: deps
	./scripts/check-style.sh format

# Fails on any clang-tidy finding under .clang-tidy (names among them), in
# the whole tree; check-tidy-changed looks only at the sources changed since
# the last clean whole pass (see scripts/check-style.sh).
check-tidy: deps
	./scripts/check-style.sh tidy

check-tidy-changed: deps
	./scripts/check-style.sh tidy-changed

clean:
	rm -rf $(BUILD_DIR)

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

.PHONY: deps build install package test test-tsan test-asan fuzz fuzz-replay demo bench format check-format check-tidy clean

deps:
	./scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DNORVALE_WERROR=$(WERROR)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# The test suites again under ThreadSanitizer, in a build directory of their
# own. Only the test binaries (and what they run) are built: no benchmarks.
test-tsan: deps
	cmake -S . -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVALE_WERROR=$(WERROR) \
	  -DNORVALE_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $$(cmake --build $(TSAN_DIR) --target help \
	  | sed -n 's/^\.\.\. \([A-Za-z0-9_]*_test\)$$/\1/p')
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(JOBS)

# The test suites built by clang with AddressSanitizer and
# UndefinedBehaviorSanitizer, halting on the first report. The same build
# carries the fuzz targets.
$(ASAN_DIR)/CMakeCache.txt:
	CXX=$(CLANGXX) cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DNORVALE_WERROR=$(WERROR) -DNORVALE_SANITIZE=address,undefined -DNORVALE_FUZZ=ON

test-asan: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS) --target norvale norvale_fake_api $$(cmake --build \
	  $(ASAN_DIR) --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*_test\)$$/\1/p')
	ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1" \
	  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# Runs every fuzz target for FUZZ_TIME seconds from its seed corpus (new
# inputs go to $(ASAN_DIR)/corpus, not into the repository); a crash stops
# with the input that caused it. fuzz-replay runs each target once over its
# kept corpus, the regression check CI makes.
fuzz: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(ASAN_DIR)/corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_TIME) s"; \
	  $(ASAN_DIR)/fuzz/$$t -max_total_time=$(FUZZ_TIME) -timeout=10 -rss_limit_mb=4096 \
	    -print_final_stats=1 -artifact_prefix=$(ASAN_DIR)/corpus/$$t- \
	    $(ASAN_DIR)/corpus/$$t fuzz/corpus/$$t 2>&1 | tail -12; \
	  test $${PIPESTATUS[0]} -eq 0; \
	done

fuzz-replay: deps $(ASAN_DIR)/CMakeCache.txt
	cmake --build $(ASAN_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	@set -e; for t in $(FUZZ_TARGETS); do \
	  $(ASAN_DIR)/fuzz/$$t -runs=0 fuzz/corpus/$$t 2>&1 | tail -1; \
	  test $${PIPESTATUS[0]} -eq 0; \
	done

# `make install PREFIX=... DESTDIR=...` installs the built binary and the
# README; `make package` builds a Debian package in $(BUILD_DIR).
PREFIX ?= /usr/local
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD_DIR) --prefix $(PREFIX)

package: build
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

# Fails on any clang-tidy finding under .clang-tidy (names among them).
check-tidy: deps
	./scripts/check-style.sh tidy

clean:
	rm -rf $(BUILD_DIR)

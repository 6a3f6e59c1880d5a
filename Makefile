# The README's entry points. `make demo` and `make test` are the two set-up
# commands; both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(or $(NORVALE_WERROR),OFF)
TSAN_DIR ?= build-tsan

.PHONY: deps build test test-tsan demo bench format clean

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

demo: deps
	$(MAKE) build
	./examples/demo.sh $(BUILD_DIR)/norvale

bench: deps
	$(MAKE) build
	$(BUILD_DIR)/bench/norvale_bench
	./bench/validate_scenario.sh $(BUILD_DIR)/norvale
	./bench/chain_scenario.sh $(BUILD_DIR)/norvale
	CHECKPOINT_DIR=$${CHECKPOINT_DIR:-/dev/shm} ./bench/chain_scenario.sh $(BUILD_DIR)/norvale 1000
	./bench/map_scenario.sh $(BUILD_DIR)/norvale

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD_DIR)

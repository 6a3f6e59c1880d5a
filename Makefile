# The README's entry points. `make demo` and `make test` are the two set-up
# commands; both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
WERROR ?= $(or $(NORVALE_WERROR),OFF)

.PHONY: deps build test demo bench format clean

deps:
	./scripts/install-deps.sh

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DNORVALE_WERROR=$(WERROR)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: deps
	$(MAKE) build
	./examples/demo.sh $(BUILD_DIR)/norvale

bench: deps
	$(MAKE) build
	$(BUILD_DIR)/bench/norvale_bench
	./bench/validate_scenario.sh $(BUILD_DIR)/norvale

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD_DIR)

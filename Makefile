# make test  - install what is missing, build (normal, ASan+UBSan, TSan), run every test
# make demo  - install what is missing, build the two programs and the add-on, and run them on generated
#              examples
# make build - the normal build only
# make fuzz  - build the libFuzzer targets (clang++) and run each for FUZZ_SECONDS

JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The test binaries whose tests run threads against each other; they also run
# under ThreadSanitizer (one line each).
TSAN_TESTS += vorn_tsdb_engine_tsm1_test
TSAN_TESTS += vorn_tsdb_engine_tsm1_format_test
TSAN_TESTS += vorn_pkg_tracing_test
TSAN_TESTS += vorn_tsdb_test
TSAN_TESTS += vorn_roaring_test
TSAN_TESTS += vorn_pkg_pool_test
TSAN_TESTS += vorn_cmd_vorn_inspect_verify_seriesfile_test
TSAN_TESTS += vorn_query_test
TSAN_TESTS += vorn_tsdb_index_inmem_test
TSAN_TESTS += tamsel_core_test
TSAN_TESTS += vorn_tsdb_index_tsi1_test
TSAN_TESTS += vorn_pkg_ordered_test
TSAN_TESTS += vorn_cmd_vorn_inspect_verify_tsm_test
TSAN_TESTS += vorn_cmd_vorn_inspect_export_test
TSAN_TESTS += vorn_vornql_test
TSAN_TESTS += vorn_cmd_vorn_inspect_dumptsi_test
TSAN_TESTS += vorn_cmd_vorn_inspect_buildtsi_test
TSAN_TESTS += vorn_cmd_vorn_inspect_reporttsi_test
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz`, and in the short pass of
# `make test`.
FUZZ_SECONDS ?= 20
FUZZ_TEST_SECONDS ?= 20

.PHONY: deps build build-asan test test-normal test-node test-asan test-tsan test-fuzz fuzz demo clean \
        test-tsan-once test-asan-once test-fuzz-once

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BENCH=OFF

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON -DVORN_BENCH=OFF

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-node: build
	@if [ -f tamsel/package.json ] && [ -f $(BUILD)/tamsel/tamsel.node ]; then \
	  cd tamsel && TAMSEL_BINARY=$(abspath $(BUILD))/tamsel/tamsel.node node --test test/; fi

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	@for t in $(TSAN_TESTS); do \
	  bin=$$(find $(TSAN_BUILD) -name $$t -type f -perm -u+x | head -1); \
	  echo "== $$bin under ThreadSanitizer"; \
	  TSAN_OPTIONS=halt_on_error=1 $$bin --gtest_brief=1 || exit 1; \
	done

fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target vorn_fuzz
	FUZZ_JOBS=$(JOBS) bash fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The fuzz pass of `make test` first builds all production code in the clang
# configuration, where an unused member function or private field fails the
# build (VORN_UNUSED_CHECK, on there by default).
test-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target vorn_production
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_TEST_SECONDS)

# The phases run one after another; their times are printed at the end. A
# sanitizer or fuzz build is removed once its phase has passed, so that the
# run needs the disk of about one build at a time; the normal build stays.
test: deps
	@bash scripts/phases.sh "$(MAKE)" "TSan=test-tsan-once" "ASan+UBSan=test-asan-once" "fuzz pass=test-fuzz-once" \
	  "normal=test-normal" "node tests=test-node"

test-tsan-once: test-tsan
	rm -rf $(TSAN_BUILD)

test-asan-once: test-asan
	rm -rf $(ASAN_BUILD)

test-fuzz-once: test-fuzz
	rm -rf $(FUZZ_BUILD)

# The demonstration builds only what it runs: the two programs and the add-on.
DEMO_TARGETS ?= vorn_inspect vorn_sampledata tamsel

demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)

# Single entry point for building Drelmo.
#   make test   install what is missing, configure, build and run every test
#   make demo   build the tool and plug-in and write the demo images into drelmo-demo/
#   make sanitize   the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#                   then the multi-threaded tests under ThreadSanitizer
#   make mutate put each fault of scripts/mutants.txt into the sources in turn, rebuild,
#               and check that the tests catch it; prints every fault that survives and
#               fails if any does (MUTANTS=PATTERN... keeps the faults that match)
#   make fuzz   build the libFuzzer targets with clang and run each for FUZZ_SECONDS
#   make fuzz-movies  render damaged movies with the address-sanitized tool for
#                     FUZZ_MOVIE_SECONDS; fails on any crash, hang, lost frame or leftover
#   make check  test, sanitize, fuzz and fuzz-movies: what CI runs
#   make bench  build and run the benchmarks (BENCH_ARGS passes options to them), then the
#               tool end to end beside ffmpeg and oiiotool (bench/tool_bench.py)
#   make test-applications  only the MLT filter in Debian's Kdenlive and Shotcut under Xvfb
#                           (make test runs it too)
# Warnings are errors when CI is set (as in CI) or with WERROR=ON.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
WERROR ?= $(if $(CI),ON,OFF)

FUZZ_SECONDS ?= 60
FUZZ_MOVIE_SECONDS ?= 60
# Tests that run pixel functions or renders on several threads at once, and the
# preview's coalescing of renders (its HTTP tests stay out: Debian's cpp-httplib is
# not built for ThreadSanitizer, which then cannot see its locks).
THREADED_TESTS ?= Iterate|Concurren|Parallel|RenderWays|SuiteHandler|PreviewCoalescing

.PHONY: all deps configure build test demo sanitize test-asan test-tsan mutate fuzz fuzz-movies bench check clean test-applications

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DDRELMO_WERROR=$(WERROR)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-applications: build
	cd $(BUILD_DIR) && ctest --output-on-failure -R MltApplications

demo: build
	$(BUILD_DIR)/bin/drelmo demo -o drelmo-demo

test-asan: deps
	cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELMO_SANITIZE=address -DDRELMO_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	cd $(BUILD_DIR)-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizer/lsan.supp \
		ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(BUILD_DIR)-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELMO_SANITIZE=thread -DDRELMO_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS) --target hostsim_tests host_tests platform_tests frei0r_tests preview_tests
	cd $(BUILD_DIR)-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) -R '$(THREADED_TESTS)'

sanitize: test-asan test-tsan

# The sources are changed while it runs and restored after each fault, also when it
# is interrupted; leave them alone meanwhile.
mutate: deps
	scripts/mutate.py --build $(BUILD_DIR)-mutate --jobs $(JOBS) $(MUTANTS)

fuzz: deps
	@scripts/install-deps.sh fuzz
	cmake -S . -B $(BUILD_DIR)-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
		-DDRELMO_SANITIZE=address -DDRELMO_FUZZ=ON -DDRELMO_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR)-fuzz -j $(JOBS) --target engine_fuzz plugin_fuzz tool_fuzz Drelmo
	scripts/run-fuzzers.sh $(BUILD_DIR)-fuzz $(FUZZ_SECONDS)

# The same build folder and settings as test-asan; only the tool and the plug-in.
fuzz-movies: deps
	cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRELMO_SANITIZE=address -DDRELMO_WERROR=$(WERROR)
	cmake --build $(BUILD_DIR)-asan -j $(JOBS) --target drelmo Drelmo
	scripts/fuzz-movies.py --tool $(BUILD_DIR)-asan/bin/drelmo --seconds $(FUZZ_MOVIE_SECONDS) --jobs $(JOBS)

bench: deps
	@scripts/install-deps.sh bench
	cmake -S . -B $(BUILD_DIR)-bench -DCMAKE_BUILD_TYPE=Release -DDRELMO_BUILD_BENCH=ON -DDRELMO_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR)-bench -j $(JOBS) --target drelmo_bench drelmo
	$(BUILD_DIR)-bench/bin/drelmo_bench --benchmark_min_time=0.2 $(BENCH_ARGS)
	bench/tool_bench.py --build $(BUILD_DIR)-bench

check: test sanitize fuzz fuzz-movies

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-mutate $(BUILD_DIR)-fuzz $(BUILD_DIR)-bench

# Entry points for people and CI. See README.md.
BUILD      ?= build
BUILD_ASAN ?= build-asan
BUILD_FUZZ ?= build-fuzz
BUILD_TSAN ?= build-tsan
BUILD_COV  ?= build-coverage
# Seconds per fuzz target: FUZZ_SECONDS in `make test`, SECONDS in `make fuzz-run`.
FUZZ_SECONDS ?= 15
SECONDS    ?= 600
JOBS       ?= $(shell nproc)
ARGS       ?=
# Warnings fail the builds made here and in CI; a plain `cmake` build only shows them.
CMAKE_FLAGS := -DUNITSCOPE_WERROR=ON

.PHONY: all deps deps-browser build build-asan run check check-includes test test-unit test-asan \
        test-tsan fuzz fuzz-run test-fuzz bench bench-real-host bench-user-managers \
        bench-unit-groups bench-soak bench-tls format format-check coverage clean

all: build

deps:
	@scripts/install-deps

# Only the tests need a browser.
deps-browser:
	@scripts/install-deps --browser

$(BUILD)/CMakeCache.txt:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

# make run, install and package may have configured the tree without the tests.
TESTS_ON = @cmake -S . -B $(BUILD) -DUNITSCOPE_TESTS=ON >/dev/null

build: deps $(BUILD)/CMakeCache.txt
	$(TESTS_ON)
	@cmake --build $(BUILD) -j $(JOBS)

$(BUILD_ASAN)/CMakeCache.txt:
	@cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DUNITSCOPE_SANITIZE=ON $(CMAKE_FLAGS) \
	  >/dev/null

# Only what the sanitized tests run: the test programs, the exporter and the fake services.
build-asan: deps $(BUILD_ASAN)/CMakeCache.txt
	@cmake --build $(BUILD_ASAN) -j $(JOBS) --target $(UNIT_TESTS)

# ThreadSanitizer over the tests that run threads against each other (label "concurrency"); only
# their test programs are built.
TSAN_TESTS := concurrency_test_programs
$(BUILD_TSAN)/CMakeCache.txt:
	@cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=Debug -DUNITSCOPE_TSAN=ON $(CMAKE_FLAGS) >/dev/null

# Line coverage of src/ by the unit and process tests (the exporter's fast exit writes its
# counters too): an HTML report in $(BUILD_COV)/html and a table per module.
# The unit and process tests: one test program per module, the exporter and the fake services.
# (one target, tests/CMakeLists.txt: a build of several targets would build them one at a time)
UNIT_TESTS := unit_test_programs
UNIT_LABELS := ^(common|cli|config|logging|metrics|http|access|service|endpoints|server|systemd)$$
COV_TESTS := $(UNIT_TESTS)
$(BUILD_COV)/CMakeCache.txt:
	@cmake -S . -B $(BUILD_COV) -DCMAKE_BUILD_TYPE=Debug -DUNITSCOPE_COVERAGE=ON $(CMAKE_FLAGS) \
	  >/dev/null

coverage: deps $(BUILD_COV)/CMakeCache.txt
	@cmake --build $(BUILD_COV) -j $(JOBS) --target $(COV_TESTS)
	@lcov --quiet --zerocounters --directory $(BUILD_COV)
	cd $(BUILD_COV) && ctest -j $(JOBS) -L '$(UNIT_LABELS)'
	@lcov --quiet --capture --directory $(BUILD_COV) --include '$(CURDIR)/src/*' \
	  --output-file $(BUILD_COV)/coverage.info
	@genhtml --quiet --output-directory $(BUILD_COV)/html $(BUILD_COV)/coverage.info
	@scripts/coverage-by-module $(BUILD_COV)/coverage.info

# libFuzzer targets (fuzz/*_fuzzer.cpp), built with clang, ASan and UBSan.
$(BUILD_FUZZ)/CMakeCache.txt:
	@CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNITSCOPE_FUZZ=ON \
	  -DUNITSCOPE_TESTS=OFF $(CMAKE_FLAGS) >/dev/null

fuzz: deps $(BUILD_FUZZ)/CMakeCache.txt
	@cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzzers

fuzz-run: fuzz
	JOBS=$(JOBS) scripts/run-fuzzers $(BUILD_FUZZ) $(SECONDS)

test-fuzz: fuzz
	@JOBS=$(JOBS) scripts/run-fuzzers $(BUILD_FUZZ) $(FUZZ_SECONDS)

# Only what building needs and only the exporter; a tree that has the tests keeps them.
run:
	@scripts/install-deps --build
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release \
	  -DUNITSCOPE_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target unitscope
	$(BUILD)/unitscope $(ARGS)

test-unit: build deps-browser
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit and process tests: sanitizers add nothing to the package contents, promtool's checks or
# the browser's view of the page, and the sandboxed runs are the Release build's.
test-asan: build-asan
	cd $(BUILD_ASAN) && ctest --output-on-failure -j $(JOBS) -L '$(UNIT_LABELS)'

test-tsan: deps $(BUILD_TSAN)/CMakeCache.txt
	@cmake --build $(BUILD_TSAN) -j $(JOBS) --target $(TSAN_TESTS)
	cd $(BUILD_TSAN) && ctest --output-on-failure -j $(JOBS) -L concurrency

# The format check, the include check and the short fuzz runs go first so that CTest's summary
# closes the output.
test: format-check check-includes test-fuzz test-unit test-tsan test-asan

# The quick loop before a commit: the include check, then the Release build's unit and process
# tests; no fuzzing, sanitizers, sandbox, browser, package or promtool.
check: check-includes deps $(BUILD)/CMakeCache.txt
	$(TESTS_ON)
	@cmake --build $(BUILD) -j $(JOBS) --target $(UNIT_TESTS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L '$(UNIT_LABELS)'

bench: build
	$(BUILD)/bench/unit_scrape_bench

# Needs root: runs a real systemd user manager and systemd-resolved in private namespaces.
bench-real-host: deps $(BUILD)/CMakeCache.txt
	$(TESTS_ON)
	BUILD=$(BUILD) JOBS=$(JOBS) bench/real-host $(ARGS)

# Needs root: scrape and manager CPU with systemd.user_managers on and off, against real user
# managers in private namespaces.
bench-user-managers: deps $(BUILD)/CMakeCache.txt
	$(TESTS_ON)
	BUILD=$(BUILD) JOBS=$(JOBS) bench/user-managers $(ARGS)

# Needs root: what systemd.unit_details and systemd.unit_pressure cost per scrape, against a real
# manager in private namespaces.
bench-unit-groups: deps $(BUILD)/CMakeCache.txt
	$(TESTS_ON)
	BUILD=$(BUILD) JOBS=$(JOBS) bench/unit-groups $(ARGS)

# Needs root: 16 scrapers and 32 slow clients against the exporter on a small fake host in
# private namespaces; descriptors, threads, RSS and /healthz latency before, during and after.
SOAK_ARGS ?= --scrapes 100000
bench-soak: deps $(BUILD)/CMakeCache.txt
	$(TESTS_ON)
	@cmake --build $(BUILD) -j $(JOBS) --target unitscope fake_bus_service
	bench/soak --exporter $(BUILD)/unitscope --fake-service $(BUILD)/tests/fake_bus_service \
	  $(SOAK_ARGS)

# Needs root: keep-alive scrape CPU over TLS against plain HTTP, new-connection TLS + basic auth
# requests per second, and the first login against later ones, on a fake host of 1000 units.
bench-tls: deps $(BUILD)/CMakeCache.txt
	$(TESTS_ON)
	@cmake --build $(BUILD) -j $(JOBS) --target unitscope fake_bus_service
	bench/tls_scrape --exporter $(BUILD)/unitscope --fake-service $(BUILD)/tests/fake_bus_service \
	  $(ARGS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# Fails on any tracked file that `make format` would change.
format-check: deps
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

# Fails on an include that runs against the module directions of CONTRIBUTING.md.
check-includes:
	@scripts/check-includes

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_FUZZ) $(BUILD_TSAN) $(BUILD_COV)

# ---- Installing and packaging ----------------------------------------------------------------
PREFIX  ?= /usr/local
DESTDIR ?=

.PHONY: install package

# The binary, man page, completions, example configuration and the systemd unit (not enabled).
install:
	@scripts/install-deps --build
	@test -f $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DUNITSCOPE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target unitscope unitscope_docs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# A .deb and an .rpm in $(BUILD)/, dependencies taken from the shared libraries. Needs what
# building needs and rpmbuild, not the test tools; a fresh build tree is configured without the
# tests (make build turns them back on).
package:
	@scripts/install-deps --package
	@test -f $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DUNITSCOPE_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target unitscope unitscope_docs
	cd $(BUILD) && cpack -G "DEB;RPM"

# ---- Demo -------------------------------------------------------------------------------------
.PHONY: demo

# Needs root: a real systemd manager with generated units, resolved, unitscope and Prometheus in
# private namespaces, reachable on this host's 127.0.0.1:9078 and :9090. Ctrl-C ends it.
demo: deps $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) --target unitscope
	@scripts/demo --exporter $(BUILD)/unitscope $(ARGS)

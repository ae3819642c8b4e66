# Two commands do everything on a fresh Debian or Ubuntu machine:
#   make run      install what building and running need, build Release, start Kinoloom
#   make test     install the rest, build, run every test and check (headless),
#                 including the core's tests cross-built for Windows under Wine
#                 and a minute of fuzzing the state-file loader
#   make fuzz     fuzz the state-file loader longer: make fuzz FUZZ_SECONDS=600
#   make bench    build and run the benchmarks; ends with a table of ours against
#                 the reference programs and the aims (KINOLOOM_BENCH_ROUNDS=N)
# and for a user's own machine:
#   make package  build-release/kinoloom_1.0.0_amd64.deb, the Debian package
BUILD         ?= build
BUILD_RELEASE ?= build-release
BUILD_WIN     ?= build-win
BUILD_ASAN    ?= build-asan
BUILD_FUZZ    ?= build-fuzz
FUZZ_SECONDS  ?= 600
JOBS          ?= $(shell nproc 2>/dev/null || echo 2)
DEB           := $(BUILD_RELEASE)/kinoloom_1.0.0_amd64.deb

# The steps of `make test` after the build, in this order. Each step runs even
# when an earlier one failed; `make test` then names the failed ones and fails.
TEST_STEPS ?= test-linux test-windows test-asan test-fuzz test-package lint check-format

.PHONY: all deps deps-run deps-package build build-release run package test $(TEST_STEPS) \
        fuzz bench format clean

all: build

deps:
	@scripts/install-deps.sh test
deps-run:
	@scripts/install-deps.sh run
deps-package:
	@scripts/install-deps.sh package

# Everything, tests and benchmarks included.
build: deps
	@cmake -S . -B $(BUILD) -G Ninja
	@cmake --build $(BUILD) -j $(JOBS)

# The application alone, as a user or a packager builds it.
build-release: deps-run
	@cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	@cmake --build $(BUILD_RELEASE) -j $(JOBS)

run: build-release
	$(BUILD_RELEASE)/kinoloom

package: deps-package build-release
	@cd $(BUILD_RELEASE) && cpack -G DEB >/dev/null
	@echo "Built $(DEB)"

test: build
	@failed=; for step in $(TEST_STEPS); do $(MAKE) --no-print-directory $$step || failed="$$failed $$step"; done; \
	if [ -n "$$failed" ]; then echo "make test: failed:$$failed" >&2; exit 1; fi; \
	echo "make test: every step passed ($(TEST_STEPS))"

test-linux:
	QT_QPA_PLATFORM=offscreen ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test-windows:
	@scripts/windows-tests.sh . $(BUILD_WIN)

test-asan:
	@scripts/sanitizer-tests.sh . $(BUILD_ASAN) $(JOBS)

test-package: package
	@scripts/check-package.sh $(DEB) tests/install/installed-files.txt

lint: build
	@scripts/lint.sh $(BUILD) $(JOBS)

check-format:
	@scripts/check-format.sh

format:
	@scripts/check-format.sh --fix

test-fuzz:
	@scripts/fuzz.sh . $(BUILD_FUZZ) 60 $(JOBS)

fuzz: deps
	@scripts/fuzz.sh . $(BUILD_FUZZ) $(FUZZ_SECONDS) $(JOBS)

bench: build
	@cmake --build $(BUILD) --target bench -j $(JOBS)
	@scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_RELEASE) $(BUILD_WIN) $(BUILD_ASAN) $(BUILD_FUZZ)

# Two commands do everything on a fresh Debian or Ubuntu machine:
#   make run    install what is missing, build, start Kinoloom
#   make test   install what is missing, build, run every test (headless),
#               including the core's tests cross-built for Windows under Wine
#   make bench  build and run the benchmarks; ends with a table of ours against
#               the reference programs and the aims (KINOLOOM_BENCH_ROUNDS=N)
BUILD     ?= build
BUILD_WIN ?= build-win
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build run test test-linux test-windows bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/kinoloom

test: build
	@$(MAKE) --no-print-directory test-linux test-windows

test-linux:
	QT_QPA_PLATFORM=offscreen ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test-windows:
	@scripts/windows-tests.sh . $(BUILD_WIN)

bench: build
	@cmake --build $(BUILD) --target bench -j $(JOBS)
	@scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_WIN)

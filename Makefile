# Two commands do everything on a fresh Debian or Ubuntu machine:
#   make run    install what is missing, build, start Kinoloom
#   make test   install what is missing, build, run every test (headless),
#               including the core's tests cross-built for Windows under Wine
#               and a minute of fuzzing the state-file loader
#   make fuzz   fuzz the state-file loader longer: make fuzz FUZZ_SECONDS=600
BUILD      ?= build
BUILD_WIN  ?= build-win
BUILD_FUZZ ?= build-fuzz
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 600

.PHONY: all deps build run test test-linux test-windows test-fuzz fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/kinoloom

test: build
	@$(MAKE) --no-print-directory test-linux test-windows test-fuzz

test-linux:
	QT_QPA_PLATFORM=offscreen ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test-windows:
	@scripts/windows-tests.sh . $(BUILD_WIN)

test-fuzz:
	@scripts/fuzz.sh . $(BUILD_FUZZ) 60 $(JOBS)

fuzz: deps
	@scripts/fuzz.sh . $(BUILD_FUZZ) $(FUZZ_SECONDS) $(JOBS)

bench: build
	@cmake --build $(BUILD) --target bench -j $(JOBS)
	@scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(BUILD_WIN) $(BUILD_FUZZ)

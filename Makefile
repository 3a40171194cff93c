# The two front doors: `make test` and `make run`. Everything else is a step
# of theirs.
#
# PRESET is the CMake preset the steps use; each builds in a folder of its
# own, `release` in build/ and any other in build-<preset>/.
PRESET ?= release
BUILD_DIR ?= $(if $(filter release,$(PRESET)),build,build-$(PRESET))
ROOT ?= $(HOME)/Music
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: all deps configure build page package test test-cpp test-ui test-fuzz fuzz fuzz-build run serve dev clean

all: build

deps:
	scripts/install-deps

# The crash-report address (a DSN) is one setting of the build, the CMake
# cache variable CORVANE_SYNC_CRASH_DSN, empty by default: no reports leave
# the machine. `make build CRASH_DSN=https://KEY@HOST/PROJECT` sets it (and
# `CRASH_DSN=` clears it); the page is then built with the same value, so one
# setting turns on both the app's and the page's reports.
configure: deps
	cmake --preset $(PRESET) $(if $(filter command line environment,$(origin CRASH_DSN)),-DCORVANE_SYNC_CRASH_DSN="$(CRASH_DSN)")

# The page first: the app compiles ui/dist into itself.
build: configure page
	cmake --build --preset $(PRESET)

# Reads the address from the configured build, so the page never disagrees
# with the app it is compiled into.
page: configure
	CORVANE_UI_CRASH_DSN="$$(sed -n 's/^CORVANE_SYNC_CRASH_DSN:STRING=//p' $(BUILD_DIR)/CMakeCache.txt)" $(MAKE) -C ui build

# The Debian package and the relocatable archive the updater installs, in
# $(BUILD_DIR).
package: build
	cmake --build --preset $(PRESET) --target package

# Tests the `ci` build (in build-ci/): the optimised one with warnings as
# errors, so a change that adds a warning fails here. The preset carries over
# to the steps `test` runs; `make test PRESET=debug` tests another.
test: PRESET = ci
test: build test-cpp test-ui test-fuzz

test-cpp:
	ctest --preset $(PRESET)

# The console's checks: installs its npm packages (scripts/install-deps runs
# `npm ci`), builds the page and runs Vitest and the Chromium end-to-end tests.
test-ui: deps
	$(MAKE) -C ui test

# The fuzz targets (clang, with the address and undefined-behaviour
# sanitizers, in build-fuzz/), each run once over its committed corpus and
# its saved crash inputs.
test-fuzz: fuzz-build
	ctest --preset fuzz

fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz

# Fuzzes each target for FUZZ_SECONDS, one after another (or only those named
# in FUZZ_TARGETS). New inputs go to build-fuzz/fuzz-corpus/; inputs that fail
# go to the target's fuzz/crashes/<target>/.
fuzz: fuzz-build
	scripts/fuzz build-fuzz/fuzz-targets.tsv $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Opens the desktop app. Without a display there is no window to open, so
# ROOT is served with the headless tool instead.
run: build
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  exec $(BUILD_DIR)/bin/CorvaneSync; \
	else \
	  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): serving $(ROOT) with the headless server instead of opening the app."; \
	  exec $(BUILD_DIR)/bin/corvane-sync-server serve "$(ROOT)"; \
	fi

# The headless server on this machine's LAN address; Ctrl-C stops it after
# open downloads finish.
serve: build
	@echo "Sharing $(ROOT) with the phone (make serve ROOT=/path/to/music to pick another folder)."
	$(BUILD_DIR)/bin/corvane-sync-server serve "$(ROOT)"

# The app built to load the page from Vite's dev server, which runs beside it
# and reloads the page on every change; both stop with the window.
dev: deps
	cmake --preset dev
	cmake --build --preset dev --target CorvaneSync
	@(cd ui && exec ./node_modules/.bin/vite) & vite=$$!; \
	  trap 'kill $$vite 2>/dev/null' EXIT INT TERM; \
	  until curl -sf -o /dev/null http://127.0.0.1:1420/; do \
	    kill -0 $$vite 2>/dev/null || exit 1; sleep 0.2; \
	  done; \
	  build-dev/bin/CorvaneSync

clean:
	rm -rf $(BUILD_DIR)

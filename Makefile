# The two front doors: `make test` and `make run`. Everything else is a step
# of theirs.
BUILD_DIR ?= build
PRESET ?= release
ROOT ?= $(HOME)/Music

.PHONY: all deps configure build test test-cpp test-ui ui run clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build --preset $(PRESET)

test: build test-cpp test-ui

test-cpp:
	ctest --preset $(PRESET)

# The console's checks: installs its npm packages (scripts/install-deps runs
# `npm ci`), builds the page and runs Vitest and the Chromium end-to-end tests.
test-ui: deps
	$(MAKE) -C ui test

# Until the desktop app exists, run serves ROOT with the headless server on
# this machine's LAN address; Ctrl-C stops it after open downloads finish.
run: build
	@echo "Sharing $(ROOT) with the phone (make run ROOT=/path/to/music to pick another folder)."
	$(BUILD_DIR)/bin/corvane-sync-server serve "$(ROOT)"

clean:
	rm -rf $(BUILD_DIR)

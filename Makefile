# Thin wrapper over CMake. `make run` and `make test` work from a fresh clone
# on a fresh Debian machine: both install what is missing first.

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
# Warnings are errors in CI (CI=true), plain warnings on a developer's machine.
WERROR     ?= $(if $(CI),ON,OFF)

CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DGW_WERROR=$(WERROR)

.PHONY: all setup configure build run test bench install clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake --preset default -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The main job: every check program, one summary line per run.
run: build
	@bash scripts/run-checks.sh $(BUILD)

# The whole test suite through CTest, then the hardening runs.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@bash scripts/hardening.sh

bench: setup
	@bash scripts/bench.sh

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	@rm -rf $(BUILD) build-*

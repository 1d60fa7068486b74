# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The gwcore contributors
# Thin wrapper over CMake for daily work. On a fresh machine start with
# scripts/run or scripts/test instead: they install what is missing (make
# included), then hand over to `make run` and `make test`.

BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
PREFIX     ?= /usr/local
# The default is the number of CPUs; scripts/jobs.sh holds it for make and the scripts.
JOBS       ?= $(shell sh scripts/jobs.sh)
# Warnings are errors when CI has a true value (CI=true, 1, yes) or when
# WERROR=ON is given; scripts/werror.sh holds the rule for make and the
# scripts alike. Exported so that the hardening and benchmark runs agree.
ifndef WERROR
WERROR := $(shell CI='$(CI)' sh scripts/werror.sh)
endif
export WERROR

# The launcher keeps each object's compiler diagnostics beside it, so that
# the build's warnings are counted for the whole tree.
LAUNCHER    = $(CURDIR)/scripts/compile-logged.sh
CMAKE_FLAGS = -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DGWCORE_WERROR=$(WERROR) \
	      -DCMAKE_C_COMPILER_LAUNCHER=$(LAUNCHER) -DCMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER)

.PHONY: all setup configure build run suite test bench install deb clean

# Each step of make run and make test between a line that names it and one
# that says how long it took ("== step: build" ... "== build: 41 s"), also
# when it fails. The build runs as a step of its own through a second make.
STEP       = sh scripts/step.sh
STEP_BUILD = $(STEP) build $(MAKE) --no-print-directory build

all: build

# Install the Debian packages that are missing (through sudo when not root).
setup:
	@sh scripts/setup.sh

# Configuring and building are quiet when they succeed; their output is kept
# in $(BUILD)/configure.log and $(BUILD)/build.log. On failure the log is
# shown without its progress lines.
configure:
	@mkdir -p $(BUILD)
	@cmake --preset default -B $(BUILD) $(CMAKE_FLAGS) >$(BUILD)/configure.log 2>&1 || \
	  { cat $(BUILD)/configure.log; echo "configure failed (log: $(BUILD)/configure.log)"; exit 1; }

build: configure
	@cmake --build $(BUILD) -j $(JOBS) >$(BUILD)/build.log 2>&1 || \
	  { grep -v -E '^\[ *[0-9]+%\] |^g?make\[[0-9]+\]: (Entering|Leaving) directory' $(BUILD)/build.log; \
	    echo "build failed (whole log: $(BUILD)/build.log)"; exit 1; }
	@w=$$(sh scripts/count-warnings.sh $(BUILD)); \
	  echo "build: ok in $(BUILD)/ (GWCORE_WERROR=$(WERROR), warnings in the whole tree: $$w; log: $(BUILD)/build.log)"

# The main job: every check program, one summary line per run.
run:
	@$(STEP_BUILD)
	@$(STEP) checks bash scripts/run-checks.sh $(BUILD)

# The suite alone: every CTest entry but those labelled long. CTest's output
# is kept in $(BUILD)/ctest.log; shown are its summary, or on failure
# everything but the tests that passed (scripts/suite.sh).
suite: build
	@sh scripts/suite.sh $(BUILD) $(JOBS)

# The build, the suite, then the hardening runs: the tests labelled long,
# the sanitizers, fuzzing, memcheck (scripts/hardening.sh), which come only
# after a suite that passed.
test:
	@$(STEP_BUILD)
	@$(STEP) suite sh scripts/suite.sh $(BUILD) $(JOBS)
	@BUILD=$(BUILD) bash scripts/hardening.sh

bench:
	@bash scripts/bench.sh

# Installs what is built in $(BUILD). As a user it builds first; as root
# (sudo make install) it installs what the user built and never rebuilds, so
# nothing in $(BUILD) becomes root's: CMake's install manifest, the one file
# it writes there, is handed back to the user sudo was called by.
# After the install: ld.so finds a library in one of its folders
# (/usr/local/lib is one on Debian, in /etc/ld.so.conf.d/libc.conf) only once
# ldconfig has renewed its cache, so the root install runs it there; a
# staged install (DESTDIR) is left alone, and a library in a folder ld.so
# does not search is told, with what the programs then need.
define ld_after_install
	@lib=$$(grep -m1 '/libgwcore\.so\.[0-9]*$$' $(BUILD)/install_manifest.txt); dir=$${lib%/*}; \
	  if [ -n "$${DESTDIR:-}" ] || [ -z "$$lib" ]; then exit 0; fi; \
	  if /sbin/ldconfig -N -v 2>/dev/null | sed -n 's,^\(/[^:]*\):.*,\1,p' | xargs -r readlink -f | \
	     grep -qx "$$(readlink -f $$dir)"; then \
	    if [ "$$(id -u)" = 0 ]; then /sbin/ldconfig && echo "install: ldconfig run, the programs find $$lib"; \
	    else echo "install: run ldconfig as root (sudo ldconfig) so that the programs find $$lib"; fi; \
	  else echo "install: ld.so does not search $$dir: run the programs with LD_LIBRARY_PATH=$$dir, or add $$dir to /etc/ld.so.conf.d/ and run ldconfig"; fi
endef

ifeq ($(shell id -u),0)
install:
	@test -f $(BUILD)/cmake_install.cmake || \
	  { echo "install: nothing built in $(BUILD)/; run make build first (as yourself), then sudo make install"; exit 1; }
	@cmake --install $(BUILD) --prefix $(PREFIX) >$(BUILD)/install.log 2>&1 || \
	  { cat $(BUILD)/install.log; echo "install failed (log: $(BUILD)/install.log)"; exit 1; }
	@if [ -n "$${SUDO_UID:-}" ]; then \
	  chown "$$SUDO_UID:$${SUDO_GID:-$$SUDO_UID}" $(BUILD)/install.log $(BUILD)/install_manifest.txt; fi
	@echo "install: $(BUILD)/ installed under $(PREFIX) (files: $(BUILD)/install_manifest.txt)"
	$(ld_after_install)
else
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX) >$(BUILD)/install.log 2>&1 || \
	  { cat $(BUILD)/install.log; echo "install failed (log: $(BUILD)/install.log)"; exit 1; }
	@echo "install: $(BUILD)/ installed under $(PREFIX) (files: $(BUILD)/install_manifest.txt)"
	$(ld_after_install)
endif

# The Debian packages libgwcore0 and libgwcore-dev, built from a copy of the
# tracked files (as a clean clone has them) in build-deb/, then checked by
# lintian. Installs the build dependencies first, as setup does the others.
deb:
	@sh scripts/setup.sh deb
	@sh scripts/deb.sh

# The folders the build, the hardening runs, the benchmarks, the ABI
# baseline and the packages write; each is named before it goes. Other
# build-* folders are left alone.
CLEAN_DIRS = $(BUILD) build-asan build-fuzz build-bench build-abi build-deb
clean:
	@for d in $(CLEAN_DIRS); do \
	  if [ -e "$$d" ]; then echo "clean: removing $$d/"; rm -rf "$$d"; fi; done

# The two set-up-and-go commands (see README): `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
# The project's own builds fail on any warning; a packager's build does not.
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLMERAN_WERROR=ON -DBUILD_TESTING=ON
PACKAGE_BUILD ?= build-package

.PHONY: run test bench package build compile configure deps deps-test deps-package test-asan test-tsan test-sanitizers format

deps:
	@sh scripts/install-deps.sh build

deps-test:
	@sh scripts/install-deps.sh test

deps-package:
	@sh scripts/install-deps.sh package

build: deps
	@$(MAKE) --no-print-directory compile

compile: configure
	@cmake --build $(BUILD) -j $(JOBS)

# $(BUILD) is reused only as configured here: with these flags (each -D
# value as the cache holds it) and the compiler flags of this environment.
# A folder configured otherwise (by hand, without tests, with other flags)
# is configured afresh, so that no stale tests run and no flag lingers.
configure:
	@want="$(CMAKE_FLAGS) CFLAGS=$${CFLAGS-} CXXFLAGS=$${CXXFLAGS-} LDFLAGS=$${LDFLAGS-}"; \
	agrees() { \
	  [ -f $(BUILD)/build.ninja ] && \
	  [ "$$(cat $(BUILD)/make-configured 2>/dev/null)" = "$$want" ] || return 1; \
	  for flag in $(CMAKE_FLAGS); do \
	    case $$flag in -D*) ;; *) continue ;; esac; \
	    setting=$${flag#-D}; name=$${setting%%=*}; \
	    grep -qx "$${name%%:*}:[A-Z]*=$${setting#*=}" $(BUILD)/CMakeCache.txt || return 1; \
	  done; \
	}; \
	agrees || { cmake --fresh -S . -B $(BUILD) $(CMAKE_FLAGS) && \
	  printf '%s\n' "$$want" > $(BUILD)/make-configured; }

# X11 or Wayland: without a display the program says so itself. Only the
# program is built here; `make test` builds the tests.
run: deps
	@$(MAKE) --no-print-directory configure
	@cmake --build $(BUILD) -j $(JOBS) --target tolmeran
	@./$(BUILD)/tolmeran

test: deps-test
	@$(MAKE) --no-print-directory compile
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer + UndefinedBehaviorSanitizer, then under
# ThreadSanitizer. The e2e and package tests drive outside programs, not ours,
# so they are left to the plain run.
test-asan: deps-test
	@$(MAKE) --no-print-directory compile BUILD=build-asan \
	  CMAKE_FLAGS="-G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLMERAN_WERROR=ON -DTOLMERAN_SANITIZE=address,undefined"
	@cd build-asan && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE 'e2e|package|bench'

test-tsan: deps-test
	@$(MAKE) --no-print-directory compile BUILD=build-tsan \
	  CMAKE_FLAGS="-G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLMERAN_WERROR=ON -DTOLMERAN_SANITIZE=thread"
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:ignore_noninstrumented_modules=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) -LE 'e2e|package|bench'

test-sanitizers: test-asan test-tsan

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

# Not part of the test suite: figures depend on the machine.
bench:
	@sh scripts/install-deps.sh bench
	@$(MAKE) --no-print-directory compile
	@bash bench/run.sh $(BUILD)

# A Debian package of the program: $(PACKAGE_BUILD)/tolmeran_1.0_<arch>.deb.
# Built in a folder of its own, as Debian builds: the program alone, with
# Debian's standard hardening flags (CMake reads no CPPFLAGS, so they go in
# front of the compiler flags) and no build type's flags after them.
package: deps-package
	@[ -f $(PACKAGE_BUILD)/build.ninja ] || { \
	  eval "$$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)" && \
	  CFLAGS="$$CPPFLAGS $$CFLAGS" CXXFLAGS="$$CPPFLAGS $$CXXFLAGS" \
	  cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF; }
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	@# cpack gives the archive members the modes of its scratch files: a fixed
	@# umask keeps the .deb the same under any user's umask.
	@cd $(PACKAGE_BUILD) && umask 022 && cpack -G DEB

# The two set-up-and-go commands (see README): `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: run test bench package build compile deps deps-test test-asan test-tsan test-sanitizers format

deps:
	@sh scripts/install-deps.sh build

deps-test:
	@sh scripts/install-deps.sh test

build: deps
	@$(MAKE) --no-print-directory compile

compile:
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	@cmake --build $(BUILD) -j $(JOBS)

# X11 or Wayland: without a display the program says so itself.
run: build
	@./$(BUILD)/tolmeran

test: deps-test
	@$(MAKE) --no-print-directory compile
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same suite under AddressSanitizer + UndefinedBehaviorSanitizer, then under
# ThreadSanitizer. The e2e and package tests drive outside programs, not ours,
# so they are left to the plain run.
test-asan: deps-test
	@$(MAKE) --no-print-directory compile BUILD=build-asan \
	  CMAKE_FLAGS="-G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLMERAN_SANITIZE=address,undefined"
	@cd build-asan && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE 'e2e|package|bench'

test-tsan: deps-test
	@$(MAKE) --no-print-directory compile BUILD=build-tsan \
	  CMAKE_FLAGS="-G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLMERAN_SANITIZE=thread"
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

# A Debian package of the program: build/tolmeran_1.0_<arch>.deb
package: deps-test
	@$(MAKE) --no-print-directory compile
	@# cpack gives the archive members the modes of its scratch files: a fixed
	@# umask keeps the .deb the same under any user's umask.
	@cd $(BUILD) && umask 022 && cpack -G DEB

# make run            install what is missing, build what the run needs, and run hovar on a
#                     simulated board
# make test           install what is missing, build, and run every test
# make test-sanitize  the same tests in a build of their own under AddressSanitizer and
#                     UndefinedBehaviorSanitizer, less the minutes-long timer tests
# make test-thread    the unit tests and the concurrency-heavy end-to-end tests under
#                     ThreadSanitizer, in a build of its own
# make check-locks    clang's thread-safety analysis over the daemon's sources: every member a
#                     lock guards is used with that lock held
BUILD_DIR ?= build
SANITIZE_BUILD_DIR ?= build-sanitize
THREAD_BUILD_DIR ?= build-thread
CMAKE_ARGS ?=
# As many tests run at once as there are cores, never fewer than four: each end-to-end test runs a
# daemon with its simulated chip (an encoder among its threads), and CI compiles the sanitizer
# builds beside this suite; with two or three a core, whole tests went past their bounds.
JOBS = $$(( $$(nproc) < 4 ? 4 : $$(nproc) ))
# A sanitized daemon needs two to three times the CPU, but its tests wait on timers as much.
SANITIZE_JOBS = $(JOBS)

# What make run starts: the daemon and the board maker (tools/sd-card is a script).
RUN_TARGETS = hovar hovar_board
CONFIGURE = cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)

.PHONY: all deps deps-run build build-run build-sanitize build-thread run test test-sanitize test-thread check-locks
all: build

deps:
	scripts/install-deps

deps-run:
	scripts/install-deps --run

build: deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR)

build-run: deps-run
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) --target $(RUN_TARGETS)

build-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DHOVAR_SANITIZE=address $(CMAKE_ARGS)
	cmake --build $(SANITIZE_BUILD_DIR)

build-thread: deps
	cmake -S . -B $(THREAD_BUILD_DIR) -G Ninja -DHOVAR_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build $(THREAD_BUILD_DIR) --target thread-suite

test: build
	tests/support/ctest.sh $(BUILD_DIR) -j$(JOBS)

# The minutes-long timer tests ("long") only wait under the sanitizers; the plain run has them,
# as it has the few labelled "no-sanitizer" and the checks that run none of a build's code
# (the formatting, "format"; what must not compile, "build"), whose verdict is the same in every
# build.
test-sanitize: build-sanitize
	tests/support/ctest.sh $(SANITIZE_BUILD_DIR) -j$(SANITIZE_JOBS) -LE '^(long|no-sanitizer|build|format)$$'

# The unit tests ("unit") and the end-to-end tests labelled "thread"; "no-thread" marks a test
# that cannot run under ThreadSanitizer, with the reason beside the label.
test-thread: build-thread
	tests/support/ctest.sh $(THREAD_BUILD_DIR) -j$(SANITIZE_JOBS) -L '^(unit|thread)$$' -LE 'long|no-sanitizer|no-thread'

# Reads the build's compile_commands.json, so it needs a configured build, not a built one.
check-locks: deps
	$(CONFIGURE)
	scripts/check-locks $(BUILD_DIR)

run: build-run
	scripts/run-sim --build-dir $(BUILD_DIR)

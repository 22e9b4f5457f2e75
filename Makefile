# make run            install what is missing, build, and run hovar on a simulated board
# make test           install what is missing, build, and run every test
# make test-sanitize  the same tests in a build of their own under AddressSanitizer and
#                     UndefinedBehaviorSanitizer, less the minutes-long timer tests
# make test-thread    the unit tests and the concurrency-heavy end-to-end tests under
#                     ThreadSanitizer, in a build of its own
BUILD_DIR ?= build
SANITIZE_BUILD_DIR ?= build-sanitize
THREAD_BUILD_DIR ?= build-thread
CMAKE_ARGS ?=
# Half as many tests at once under a sanitizer: each sanitized daemon needs two to three times
# the CPU, and the end-to-end tests judge timings.
HALF_JOBS = $$(( $$(nproc) / 2 < 2 ? 2 : $$(nproc) / 2 ))

.PHONY: all deps build run test test-sanitize test-thread
all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR)

test: build
	tests/support/ctest.sh $(BUILD_DIR) -j$$(nproc)

# The minutes-long timer tests ("long") only wait under the sanitizers; the plain run has them,
# as it has the few labelled "no-sanitizer".
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DHOVAR_SANITIZE=address $(CMAKE_ARGS)
	cmake --build $(SANITIZE_BUILD_DIR)
	tests/support/ctest.sh $(SANITIZE_BUILD_DIR) -j$(HALF_JOBS) -LE 'long|no-sanitizer'

# Unit tests ("unit") and the end-to-end tests labelled "thread"; "no-thread" says why one can't.
test-thread: deps
	cmake -S . -B $(THREAD_BUILD_DIR) -G Ninja -DHOVAR_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build $(THREAD_BUILD_DIR)
	tests/support/ctest.sh $(THREAD_BUILD_DIR) -j$(HALF_JOBS) -L '^(unit|thread)$$' -LE 'long|no-sanitizer|no-thread'

run: build
	scripts/run-sim --build-dir $(BUILD_DIR)

# make run            install what is missing, build, and run hovar on a simulated board
# make test           install what is missing, build, and run every test
# make test-sanitize  the same tests in a build of their own under AddressSanitizer and
#                     UndefinedBehaviorSanitizer
BUILD_DIR ?= build
SANITIZE_BUILD_DIR ?= build-sanitize
CMAKE_ARGS ?=

.PHONY: all deps build run test test-sanitize
all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$$(nproc)

test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD_DIR) -G Ninja -DHOVAR_SANITIZE=address $(CMAKE_ARGS)
	cmake --build $(SANITIZE_BUILD_DIR)
	# The minutes-long timer tests ("long") only wait under the sanitizers; the plain run has them,
	# as it has the few labelled "no-sanitizer".
	# Half as many at once: each sanitized daemon needs two to three times the CPU, and the
	# end-to-end tests judge timings.
	cd $(SANITIZE_BUILD_DIR) && ctest --output-on-failure -j$$(( $$(nproc) / 2 < 2 ? 2 : $$(nproc) / 2 )) -LE 'long|no-sanitizer'

run: build
	scripts/run-sim --build-dir $(BUILD_DIR)

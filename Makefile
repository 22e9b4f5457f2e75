# make run   install what is missing, build, and run hovar on a simulated board
# make test  install what is missing, build, and run every test
BUILD_DIR ?= build
CMAKE_ARGS ?=

.PHONY: all deps build run test
all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD_DIR)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$$(nproc)

run: build
	scripts/run-sim --build-dir $(BUILD_DIR)

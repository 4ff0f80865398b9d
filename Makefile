# Quillfen Desktop — build, test, run.
#   make run    install what is missing, build, start the demo
#   make test   install what is missing, build, run every test suite
#   make bench  build and run the benchmarks
#   make package  build quillfen-desktop_<version>_amd64.deb into build/packages/

BUILD     ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache keys on paths below the checkout, so clones share one cache.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build test test-cpp test-page bench run clean frontend package

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

frontend:
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent build; fi

build: deps frontend configure
	cmake --build $(BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-page: build
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent test; fi

test: test-cpp test-page

run: build
	@bash scripts/run-demo.sh $(BUILD)

bench: deps frontend
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	@bash bench/run.sh $(BUILD)-bench

package: build
	cd $(BUILD) && cpack -G DEB --config CPackConfig.cmake
	@ls $(BUILD)/packages/*.deb

clean:
	rm -rf $(BUILD) $(BUILD)-bench

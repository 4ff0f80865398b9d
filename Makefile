# Quillfen Desktop — build, test, run.
#   make run    install what is missing, build, start the demo
#   make test   install what is missing, build, run every test suite
#   make bench  build and run the benchmarks
#   make windows  cross-build the Windows programs into build-win64/

BUILD     ?= build
BUILD_TYPE ?= RelWithDebInfo
WIN_BUILD ?= build-win64
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache keys on paths below the checkout, so clones share one cache.
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps configure build test test-cpp test-page test-windows windows bench run clean frontend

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

# The Windows programs: cross-built with mingw-w64 against libraries built
# from Debian's sources (scripts/build-windows-deps.sh, cached in
# ~/.cache/quillfen-win64-deps), run under Wine by their tests.
$(WIN_BUILD)/build.ninja:
	cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake

windows: deps frontend $(WIN_BUILD)/build.ninja
	cmake --build $(WIN_BUILD) -j $(JOBS)

test-cpp: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The Windows suites under Wine, then the page's bridge test against the
# Windows quillfen-bridge.exe; the prefix's Wine server is stopped at the end.
test-windows: windows build
	ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS)
	QUILLFEN_WIN64_BUILD_DIR=$(CURDIR)/$(WIN_BUILD) ctest --test-dir $(BUILD) --output-on-failure -R '^wine_'
	cd frontend && QUILLFEN_BUILD_DIR=$(CURDIR)/$(BUILD) QUILLFEN_WIN64_BUILD_DIR=$(CURDIR)/$(WIN_BUILD) \
	  node --test e2e/bridge.test.mjs e2e/windows-desktop.test.mjs e2e/windows-installer.test.mjs
	WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/wine bash scripts/wine-prefix.sh stop

test-page: build
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent test; fi

test: test-cpp test-windows test-page

run: build
	@bash scripts/run-demo.sh $(BUILD)

bench: deps frontend
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	@bash bench/run.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(WIN_BUILD)

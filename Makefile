# Quillfen Desktop — build, test, run.
#   make run    install what is missing, build, start the demo
#   make test   install what is missing, build, run every test suite
#               (Linux, the page, and the Windows programs under Wine)
#   make bench  build and run the benchmarks (SOAK_SECONDS, BURSTS)
#   make package  build quillfen-desktop_<version>_amd64.deb into build/packages/
#   make windows  cross-build the Windows programs into build-win64/
#   make fuzz   fuzz every parser of outside input (FUZZ_SECONDS per target)
#   make sanitize  the C++ suites under ASan + UBSan, the threaded ones under TSan
#               (the halves alone: sanitize-address, sanitize-thread)

BUILD     ?= build
BUILD_TYPE ?= RelWithDebInfo
WIN_BUILD ?= build-win64
JOBS      ?= $(shell nproc)
CMAKE_FLAGS ?=
# ccache keys on paths below the checkout, so clones share one cache; builds
# with debug information would also key on the build folder without NOHASHDIR.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: all deps configure build test test-cpp test-page test-windows windows bench run clean frontend package fuzz sanitize sanitize-address sanitize-thread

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
	  node --test e2e/bridge.test.mjs e2e/windows-desktop.test.mjs e2e/windows-webview.test.mjs e2e/windows-installer.test.mjs
	WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/wine bash scripts/wine-prefix.sh stop

test-page: build
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent test; fi

# Both systems: the Linux suites, the page's suites, then the Windows
# programs and suites under Wine.
test: test-cpp test-page test-windows

run: build
	@bash scripts/run-demo.sh $(BUILD)

bench: deps frontend
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILLFEN_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)
	@bash bench/run.sh $(BUILD)-bench

package: build
	cd $(BUILD) && cpack -G DEB --config CPackConfig.cmake
	@ls $(BUILD)/packages/*.deb

# libFuzzer comes with Debian's clang. clang 16 compiles GCC 12's <expected>
# (it has the conditionally trivial special members it relies on) but does
# not announce C++20 concepts in full, so the announcement is set by hand.
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
FUZZ_FLAGS := -O1 -gline-tables-only -U__cpp_concepts -D__cpp_concepts=202002L \
	-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined -fno-omit-frame-pointer \
	-Wno-unused-command-line-argument
fuzz: deps
	cmake -S . -B $(BUILD)-fuzz -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	  -DQUILLFEN_FUZZ=ON -DBUILD_TESTING=OFF "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
	cmake --build $(BUILD)-fuzz -j $(JOBS) --target fuzz_targets
	@bash scripts/fuzz.sh $(BUILD)-fuzz $(FUZZ_SECONDS)

# Every C++ suite under ASan + UBSan; the suites that run threads (session,
# HTTP client, WebSocket, App, tray, bridge, tunnel) again under TSan.
# CI runs the TSan half after `make test`; the two halves together do not fit
# in its time. The TSan half builds only the suites it runs (and the programs
# they start), which also keeps a CI machine's disk from filling; a test is
# named after its program, but fuzz_replay_<x> runs the program fuzz_<x>.
TSAN_SUITES ?= daemon_session|daemon_hostile|daemon_supervisor|net_|^desktop_|bridge_|tunnel_|relay_tunnel
sanitize: sanitize-address sanitize-thread

sanitize-address: deps frontend
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_SANITIZE=ON
	cmake --build $(BUILD)-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(BUILD)-asan --output-on-failure -j $(JOBS)

sanitize-thread: deps frontend
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFEN_TSAN=ON
	cmake --build $(BUILD)-tsan -j $(JOBS) --target \
	  $$(ctest --test-dir $(BUILD)-tsan -N -R '$(TSAN_SUITES)' | sed -n 's/^ *Test *#[0-9]*: \(fuzz_\)\{0,1\}\(replay_\)\{0,1\}/\1/p')
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --test-dir $(BUILD)-tsan --output-on-failure -j $(JOBS) -R '$(TSAN_SUITES)'

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-fuzz $(BUILD)-asan $(BUILD)-tsan $(WIN_BUILD)

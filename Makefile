# Quorvelle: `make run` installs, builds and starts the app; `make test`
# installs, builds and passes every test.
BUILD      ?= build
RELEASE    ?= build-release
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
# Compiler cache, when the machine has one.
LAUNCHER   := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: deps build release run test test-cpp test-node bench clean

deps:
	bash scripts/install-deps

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer: the one the
# tests use. A unity build (a few sources of a target compiled together) parses
# the heavy headers (Boost, GoogleTest, GTK) once per group instead of once per source.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_WERROR=$${CI:+ON} \
	  -DCMAKE_UNITY_BUILD=ON

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(RELEASE)/build.ninja:
	cmake -S . -B $(RELEASE) $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF

release: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

run: release
	$(RELEASE)/quorvelle

# The runner builds first, so the build's time shows in its summary.
test: deps $(BUILD)/build.ninja
	JOBS=$(JOBS) bash scripts/run-tests $(BUILD)

bench:
	bash scripts/install-deps --bench
	cmake -S . -B $(RELEASE)-bench $(CMAKE_GEN) $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=ON -DQV_BUILD_BENCH=ON
	cmake --build $(RELEASE)-bench -j $(JOBS)
	bash scripts/run-benchmarks $(RELEASE)-bench

clean:
	rm -rf $(BUILD) $(RELEASE) $(RELEASE)-bench

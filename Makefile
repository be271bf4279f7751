# Thin wrapper around CMake: `make deps`, `make build`, `make demo`,
# `make test`, `make bench`, `make asan`.
BUILD ?= build
JOBS ?= $(shell nproc)
PACKAGES = g++ make cmake pkg-config libgdal-dev gdal-bin libgtest-dev libgmock-dev libbenchmark-dev time
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)
DEMO_INPUT = examples/mega_divide_d8_power2.tif
DEMO_OUTPUT = $(BUILD)/demo/mega_divide_uflen.tif

.PHONY: deps build demo test bench asan clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing $$missing"; \
	  $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@mkdir -p $(dir $(DEMO_OUTPUT))
	$(BUILD)/src/uflen input=$(DEMO_INPUT) output=$(DEMO_OUTPUT) --overwrite
	@echo "Upstream flow length written to $(DEMO_OUTPUT)"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/engine_benchmark

asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS=-DUFLEN_SANITIZE=ON

clean:
	rm -rf $(BUILD)

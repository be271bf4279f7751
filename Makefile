# Thin wrapper around CMake: `make deps`, `make build`, `make demo`,
# `make test`, `make install`, `make package`, `make pot`, `make bench`,
# `make asan`, `make tsan`, `make fuzz`.
BUILD ?= build
JOBS ?= $(shell nproc)
# strace: the test of the output's system calls; gettext: the translation
# templates and their test; man-db: the manual page test; dpkg-dev and file:
# the package's dependencies (dpkg-shlibdeps); geographiclib-tools: the
# geodesic test's independent distances; libopenmpi-dev and openmpi-bin: uflen-mpi
# and its tests.
PACKAGES = g++ make cmake pkg-config libgdal-dev libproj-dev gdal-bin libgtest-dev libgmock-dev libbenchmark-dev \
  time strace gettext man-db dpkg-dev file geographiclib-tools clang-format libopenmpi-dev openmpi-bin
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)
DEMO_INPUT = examples/mega_divide_d8_power2.tif
DEMO_OUTPUT = $(BUILD)/demo/mega_divide_uflen.tif
DEMO_PICTURE = $(BUILD)/demo/mega_divide_uflen.png
# Warnings are errors in the builds made here; a plain `cmake` build leaves
# them warnings. `make install WERROR=OFF` for another compiler.
WERROR ?= ON
PREFIX ?= /usr/local
PACKAGE_BUILD ?= build-package

.PHONY: format format-check deps deps-clang build demo test install package pot bench asan tsan fuzz clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing $$missing"; \
	  $(SUDO) apt-get update -qq && $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DUFLEN_WERROR=$(WERROR) \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	@mkdir -p $(dir $(DEMO_OUTPUT))
	$(BUILD)/src/uflen input=$(DEMO_INPUT) output=$(DEMO_OUTPUT) --overwrite
	$(BUILD)/tools/render_flow_length $(DEMO_OUTPUT) $(DEMO_PICTURE)
	@echo "Upstream flow length written to $(DEMO_OUTPUT), drawn in $(DEMO_PICTURE)"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The binary, its manual page and its licence under $(DESTDIR)$(PREFIX).
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# uflen_<version>_<arch>.deb for /usr, built without the tests.
package: deps
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DUFLEN_WERROR=$(WERROR) \
	  -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/uflen_*.deb

# The translation templates po/korvanemods.pot and po/korvanelibs.pot.
pot: deps
	po/extract.sh po

bench: build
	$(BUILD)/bench/engine_benchmark

ASAN_BUILD ?= build-asan
asan:
	$(MAKE) test BUILD=$(ASAN_BUILD) CMAKE_FLAGS=-DUFLEN_SANITIZE=ON

# clang with its sanitizer runtimes (libFuzzer, ThreadSanitizer) and its own
# OpenMP runtime, whose Archer library tells ThreadSanitizer about OpenMP's
# synchronisation.
CLANG_PACKAGES = clang libclang-rt-14-dev libomp-14-dev
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 45
CLANG_CMAKE = -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo

deps-clang: deps
	$(MAKE) deps PACKAGES="$(CLANG_PACKAGES)"

# ThreadSanitizer on the tests of the parallel code that has no death tests
# (Archer fails at exit in forked children): the engine and the generator.
TSAN_TESTS = test_flow_length test_drainage
tsan: deps-clang
	cmake -S . -B $(TSAN_BUILD) $(CLANG_CMAKE) -DUFLEN_WERROR=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	archer=$$(dirname $$(readlink -f $$(command -v clang++)))/../lib/libarcher.so; \
	for test in $(TSAN_TESTS); do \
	  OMP_TOOL_LIBRARIES=$$archer TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1" \
	    $(TSAN_BUILD)/tests/$$test || exit 1; \
	done

# Every fuzz target for FUZZ_SECONDS, from the seeds in fuzz/corpus.
fuzz: deps-clang
	cmake -S . -B $(FUZZ_BUILD) $(CLANG_CMAKE) -DUFLEN_WERROR=ON -DUFLEN_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(PACKAGE_BUILD)

# The code's one style (.clang-format): `make format` applies it, `make
# format-check` fails where a file departs from it.
SOURCES = $(shell find bench fuzz src tests toolkit tools -name '*.cpp' -o -name '*.h')
format: deps
	clang-format -i $(SOURCES)

format-check: deps
	clang-format --dry-run -Werror $(SOURCES)

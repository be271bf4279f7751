# Thin wrapper around CMake: `make deps`, `make build`, `make demo`,
# `make test`, `make test-fast`, `make install`, `make package`, `make pot`,
# `make bench`, `make asan`, `make tsan`, `make fuzz`, `make tidy`.
#
# What a newcomer runs first (demo, test, build, install, package) installs
# the packages it needs through `make deps`; the developer checks (format,
# format-check, tidy, bench, asan, tsan, fuzz) install nothing: they check
# that their tools are there and say how to get them.
BUILD ?= build
JOBS ?= $(shell nproc)
# strace: the test of the output's system calls; gettext: the translation
# templates and their test; man-db: the manual page test; dpkg-dev and file:
# the package's dependencies (dpkg-shlibdeps); geographiclib-tools: the
# geodesic test's independent distances; libopenmpi-dev and openmpi-bin: uflen-mpi
# and its tests; pybind11 and the python3 packages: the Python module and its
# tests (Debian's interpreter, no other source of Python packages); qgis:
# the Processing provider's test.
PACKAGES = g++ make cmake pkg-config libgdal-dev libproj-dev gdal-bin libgtest-dev libgmock-dev libbenchmark-dev \
  time strace gettext man-db dpkg-dev file geographiclib-tools clang-format libopenmpi-dev openmpi-bin \
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-rasterio python3-affine \
  python3-pyproj python3-xarray python3-rioxarray python3-dask python3-geopandas qgis qgis-providers python3-qgis
SUDO = $(shell [ "$$(id -u)" = 0 ] || echo sudo)
DEMO_INPUT = examples/mega_divide_d8_power2.tif
DEMO_OUTPUT = $(BUILD)/demo/mega_divide_uflen.tif
DEMO_PICTURE = $(BUILD)/demo/mega_divide_uflen.png
# Warnings are errors in the builds made here; a plain `cmake` build leaves
# them warnings. `make install WERROR=OFF` for another compiler.
WERROR ?= ON
PREFIX ?= /usr/local
PACKAGE_BUILD ?= build-package

.PHONY: format format-check tidy deps deps-check deps-clang configure compile run-tests build demo test test-fast install \
  package pot bench asan tsan fuzz clean

# Whether the Debian package in the shell variable p is installed: configured,
# its triggers pending or not.
installed = dpkg-query -W -f='$${db:Status-Status}' $$p 2>/dev/null | \
	  grep -qxE 'installed|triggers-(pending|awaited)'
# $(call require,PACKAGES,TARGET): fails, naming those of the Debian PACKAGES
# that are not installed and the make TARGET that installs them. Without dpkg
# (not Debian) nothing is checked and the tools speak for themselves.
require = @if command -v dpkg-query >/dev/null; then \
	  missing=$$(for p in $(1); do $(installed) || echo $$p; done); \
	  if [ -n "$$missing" ]; then echo "Not installed:" $$missing"; run make $(2)" >&2; exit 1; fi; \
	fi

# What `make deps` installs: the list, or the clang tools for deps-clang.
DEPS_INSTALL = $(PACKAGES)
# Installs the missing packages of the list and nothing they only recommend,
# then checks that nothing unchosen came in (packaging/check_chosen_packages.sh).
deps:
	@missing=$$(for p in $(DEPS_INSTALL); do $(installed) || echo $$p; done); \
	before=$$(mktemp); trap 'rm -f "$$before"' EXIT; \
	dpkg-query -W -f='$${Package}\n' >"$$before" 2>/dev/null || true; \
	if [ -n "$$missing" ]; then \
	  echo "Installing $$missing"; \
	  $(SUDO) apt-get update -qq && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing || exit 1; \
	fi; \
	packaging/check_chosen_packages.sh --before "$$before" $(ALL_PACKAGES)

# The same check alone, of what the machine holds now.
deps-check:
	@packaging/check_chosen_packages.sh $(ALL_PACKAGES)

# configure, compile and run-tests work on $(BUILD) and install nothing:
# `make build` and `make test` run them after `make deps`, the developer
# checks after their own checks.
configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DUFLEN_WERROR=$(WERROR) -DUFLEN_PYTHON=ON \
	  -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

compile: configure
	cmake --build $(BUILD) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

# Every test; a test that uses every core claims half of them, so that at
# most two run side by side. test-fast leaves those out (labels ending in
# -heavy).
run-tests: compile
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

build: deps
	$(MAKE) --no-print-directory compile

# The tool and the picture's renderer alone, not the tests.
demo: deps
	$(MAKE) --no-print-directory compile TARGETS="uflen render_flow_length"
	@mkdir -p $(dir $(DEMO_OUTPUT))
	$(BUILD)/src/uflen input=$(DEMO_INPUT) output=$(DEMO_OUTPUT) --overwrite
	$(BUILD)/tools/render_flow_length $(DEMO_OUTPUT) $(DEMO_PICTURE)
	@echo "Upstream flow length written to $(DEMO_OUTPUT), drawn in $(DEMO_PICTURE)"

test: deps
	$(MAKE) --no-print-directory run-tests

test-fast: deps
	$(MAKE) --no-print-directory run-tests CTEST_FLAGS="-LE heavy"

# The binary, its manual page and its licence under $(DESTDIR)$(PREFIX).
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# uflen_<version>_<arch>.deb for /usr, built without the tests.
package: deps
	cmake -S . -B $(PACKAGE_BUILD) -DCMAKE_BUILD_TYPE=Release -DUFLEN_WERROR=$(WERROR) -DUFLEN_PYTHON=ON \
	  -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	cd $(PACKAGE_BUILD) && cpack -G DEB
	@ls $(PACKAGE_BUILD)/uflen_*.deb

# The translation templates po/korvanemods.pot and po/korvanelibs.pot.
pot: deps
	po/extract.sh po

bench:
	$(call require,$(PACKAGES),deps)
	$(MAKE) --no-print-directory compile TARGETS=engine_benchmark
	$(BUILD)/bench/engine_benchmark

ASAN_BUILD ?= build-asan
asan:
	$(call require,$(PACKAGES),deps)
	$(MAKE) --no-print-directory run-tests BUILD=$(ASAN_BUILD) CMAKE_FLAGS=-DUFLEN_SANITIZE=ON

# clang with its sanitizer runtimes (libFuzzer, ThreadSanitizer) and its own
# OpenMP runtime, whose Archer library tells ThreadSanitizer about OpenMP's
# synchronisation.
CLANG_PACKAGES = clang libclang-rt-14-dev libomp-14-dev clang-tidy
# Every package the project chooses, the set the package check allows.
ALL_PACKAGES = $(sort $(PACKAGES) $(CLANG_PACKAGES))
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 45
CLANG_CMAKE = -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo

deps-clang: deps
	$(MAKE) deps DEPS_INSTALL="$(CLANG_PACKAGES)"

# ThreadSanitizer on the tests of the parallel code (the engines, the engine
# on tiles and the generator), without their death tests: Archer fails at
# exit in forked children.
TSAN_TESTS = test_flow_length test_flow_length_family test_drainage test_tiles
tsan:
	$(call require,$(PACKAGES) $(CLANG_PACKAGES),deps-clang)
	cmake -S . -B $(TSAN_BUILD) $(CLANG_CMAKE) -DUFLEN_WERROR=ON \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	archer=$$(dirname $$(readlink -f $$(command -v clang++)))/../lib/libarcher.so; \
	for test in $(TSAN_TESTS); do \
	  OMP_TOOL_LIBRARIES=$$archer TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=1" \
	    $(TSAN_BUILD)/tests/$$test --gtest_filter=-*DeathTest* || exit 1; \
	done

# Every fuzz target for FUZZ_SECONDS, from the seeds in fuzz/corpus.
fuzz:
	$(call require,$(PACKAGES) $(CLANG_PACKAGES),deps-clang)
	cmake -S . -B $(FUZZ_BUILD) $(CLANG_CMAKE) -DUFLEN_WERROR=ON -DUFLEN_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(PACKAGE_BUILD)

# The code's one style (.clang-format): `make format` applies it, `make
# format-check` fails where a file departs from it.
SOURCES = $(shell find bench drainage fuzz python src tests toolkit tools -name '*.cpp' -o -name '*.h')
format:
	$(call require,clang-format,deps)
	clang-format -i $(SOURCES)

format-check:
	$(call require,clang-format,deps)
	clang-format --dry-run -Werror $(SOURCES)

# clang-tidy's bugprone and performance checks (.clang-tidy, and tests/ for
# the tests) on the project's own sources, from the compile commands of
# $(BUILD); any finding fails.
TIDY_SOURCES = $(CURDIR)/(bench|drainage|fuzz|src|tests|toolkit|tools)/
tidy:
	$(call require,$(PACKAGES) clang-tidy,deps-clang)
	$(MAKE) --no-print-directory configure
	run-clang-tidy -p $(BUILD) -j $(JOBS) -quiet -extra-arg=-Wno-unknown-warning-option \
	  '$(TIDY_SOURCES)'

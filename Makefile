# Front door: every target installs what is missing first.
#   make demo    build and run tarndb-bench on an embedded SQLite database
#   make test    build (plain, ThreadSanitizer, AddressSanitizer) and run every test
#   make bench   build and run the benchmarks
#   make stress SECONDS=600  the randomized model test of the pool, as long as asked
#   make windows       cross-build the DLLs and tarndb-bench.exe for i686 and x86_64
#   make test-windows  cross-build the tests and run them under Wine
#   make install PREFIX=/usr/local
#   make mutants the model test against each fault of tests/mutants/mutants.txt (NAMES="A B" for some)
#   make chart-preview  a run's --chart in a headless browser, as chart-preview.png

MAKEFLAGS += --no-print-directory

BUILD   ?= build
PREFIX  ?= /usr/local
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=
SECONDS ?= 600

.PHONY: all deps configure build test windows test-windows demo bench stress mutants install chart-preview clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: deps
	@bash tools/run-tests.sh

windows:
	@JOBS=$(JOBS) bash tools/windows-build.sh

test-windows:
	@JOBS=$(JOBS) bash tools/windows-build.sh --tests
	@bash tools/run-tests-windows.sh

demo: build
	@bash tools/demo.sh $(BUILD)

bench: build
	@bash tools/run-bench.sh $(BUILD)

chart-preview: build
	@bash tools/install-deps.sh --preview
	@bash tools/chart-preview.sh $(BUILD)

# TARN_MODEL_SEED=N and TARN_DIFF_SEED=N replay a failing run's draws.
stress: build
	@TARN_MODEL_SECONDS=$(SECONDS) $(BUILD)/tests/pool_model_test
	@TARN_DIFF_SECONDS=$(SECONDS) $(BUILD)/tests/pg_statement_differential_test

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Each mutant in its own tree under build-mutants/; fails when one survives two seeds of three.
mutants: deps
	@bash tools/run-mutants.sh $(NAMES)

clean:
	rm -rf $(BUILD) build-tsan build-asan build-win/i686 build-win/x86_64 build-win/wine

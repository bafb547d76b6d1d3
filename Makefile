# setup / demo / test / bench. Everything lives inside the repository: .venv/ (one virtual
# environment per interpreter, plus one for the sanitizer build) and build/ (CMake trees).

SHELL := /bin/bash
PYENV_ROOT ?= $(shell pyenv root 2>/dev/null || echo $(HOME)/.pyenv)
PY310 ?= $(firstword $(wildcard $(PYENV_ROOT)/versions/3.10.*/bin/python3.10) $(shell command -v python3.10 2>/dev/null))
PY312 ?= $(firstword $(wildcard $(PYENV_ROOT)/versions/3.12.*/bin/python3.12) $(shell command -v python3.12 2>/dev/null))

VENV := .venv
BUILD_TOOLS := "scikit-build-core>=0.10" "pybind11>=3.0,<4" "cmake>=3.18" ninja
TEST_TOOLS := pytest hypothesis
NUMPY_310 := "numpy>=1.26,<1.27"
NUMPY_312 := "numpy>=2,<3"
PIP_QUIET := --quiet --disable-pip-version-check
# -Werror in every build made here; a plain `pip install .` does not use it.
INSTALL_FLAGS := --no-build-isolation --no-deps $(PIP_QUIET) -C cmake.define.TOVANEL_WERROR=ON
# libstdc++ is preloaded beside libasan: the sanitizer's exception interceptors look for it at
# start-up, and a C program such as python would only load it later with the first module.
LIBASAN = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
# Hypothesis runs fewer examples under the sanitizer, where every call is several times slower.
ASAN_ENV = LD_PRELOAD="$(LIBASAN)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 TOVANEL_SANITIZED=1

.PHONY: setup install install-asan install-bench dev demo test test-py310 test-py312 test-asan bench clean

define need_python
	@if [ -z "$(1)" ] || [ ! -x "$(1)" ]; then echo "CPython $(2) not found: set $(3)=/path/to/python$(2)" >&2; exit 1; fi
endef

# A virtual environment: $(1) its name under $(VENV), $(2) the interpreter, $(3) its version,
# $(4) the variable that names it, $(5) the packages.
define make_venv
	$(call need_python,$(2),$(3),$(4))
	$(2) -m venv $(VENV)/$(1)
	$(VENV)/$(1)/bin/python -m pip install $(PIP_QUIET) --upgrade pip
	$(VENV)/$(1)/bin/pip install $(PIP_QUIET) $(5)
	touch $(VENV)/$(1)/.ready
endef

# The benchmarks run in an environment of their own, which also holds the peer library that the
# pair-histogram benchmark times beside rdf; nothing here is needed to build, import or test.
BENCH_PEERS := freud-analysis

$(VENV)/py310/.ready:
	$(call make_venv,py310,$(PY310),3.10,PY310,$(BUILD_TOOLS) $(TEST_TOOLS) $(NUMPY_310))

$(VENV)/py312/.ready:
	$(call make_venv,py312,$(PY312),3.12,PY312,$(BUILD_TOOLS) $(TEST_TOOLS) $(NUMPY_312))

$(VENV)/asan/.ready:
	$(call make_venv,asan,$(PY312),3.12,PY312,$(BUILD_TOOLS) $(TEST_TOOLS) $(NUMPY_312))

$(VENV)/bench/.ready:
	$(call make_venv,bench,$(PY312),3.12,PY312,$(BUILD_TOOLS) $(NUMPY_312) $(BENCH_PEERS))

# The package is reinstalled on every run; the CMake trees in build/ make that incremental.
install: $(VENV)/py310/.ready $(VENV)/py312/.ready
	$(VENV)/py310/bin/pip install $(INSTALL_FLAGS) -C build-dir=build/py310 .
	$(VENV)/py312/bin/pip install $(INSTALL_FLAGS) -C build-dir=build/py312 .

install-asan: $(VENV)/asan/.ready
	$(VENV)/asan/bin/pip install $(INSTALL_FLAGS) -C build-dir=build/asan -C cmake.define.TOVANEL_SANITIZE=ON .

setup: install

demo: install
	$(VENV)/py312/bin/python examples/demo.py

# Each suite is told where the other interpreter's build lives, for the version-mismatch test.
site = $(shell $(VENV)/$(1)/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

test-py310: install
	TOVANEL_OTHER_BUILD=$(call site,py312)/tovanel_core $(VENV)/py310/bin/python -m pytest -q tests

test-py312: install
	TOVANEL_OTHER_BUILD=$(call site,py310)/tovanel_core $(VENV)/py312/bin/python -m pytest -q tests

test-asan: install-asan
	$(ASAN_ENV) $(VENV)/asan/bin/python -m pytest -q -p no:cacheprovider tests

test: install
	$(MAKE) test-py310
	$(MAKE) test-py312
	$(MAKE) test-asan

install-bench: $(VENV)/bench/.ready
	$(VENV)/bench/bin/pip install $(INSTALL_FLAGS) -C build-dir=build/bench .

bench: install-bench
	@for f in bench/bench_*.py; do echo "== $$f"; $(VENV)/bench/bin/python $$f || exit 1; done

# One module alone, built straight from CMake into build/dev-<module>-<py>[-asan] and tested from
# there: make dev MODULE=segdisp_core [PY=310|312] [SAN=1] [TESTS=tests/test_segdisp_core.py]
MODULE ?= disp_core
PY ?= 312
SAN ?=
TESTS ?= tests/test_$(MODULE).py
DEV_DIR = build/dev-$(subst ;,+,$(MODULE))-$(PY)$(if $(SAN),-asan)
DEV_PY = $(VENV)/py$(PY)/bin/python

dev: $(VENV)/py$(PY)/.ready
	$(DEV_PY) -m cmake -S . -B $(DEV_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVANEL_WERROR=ON \
	  -DPython_EXECUTABLE=$(abspath $(DEV_PY)) -Dpybind11_DIR=$$($(DEV_PY) -m pybind11 --cmakedir) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/py$(PY)/bin/ninja) \
	  -DTOVANEL_MODULES="$(MODULE)" $(if $(SAN),-DTOVANEL_SANITIZE=ON) > /dev/null
	$(DEV_PY) -m cmake --build $(DEV_DIR)
	PYTHONPATH=$(DEV_DIR) TOVANEL_PARTIAL_BUILD=1 $(if $(SAN),$(ASAN_ENV)) $(DEV_PY) -m pytest -q -p no:cacheprovider $(TESTS)

clean:
	rm -rf build $(VENV)

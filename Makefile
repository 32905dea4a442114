# Everything the project needs is set up from here, on a fresh machine:
#   make test   build everything, run the C++ tests (also under ASan/UBSan) and the Python tests
#   make demo   build and install the module, then compress and restore real texts
#   make bench  benchmarks

SHELL := /bin/bash
.DEFAULT_GOAL := test

# Python 3.12: the pyenv installation first (its shim may refuse to run without
# PYENV_VERSION, so the interpreter is taken from the versions folder), then
# whatever python3.12 is on the PATH.
PYTHON312 ?= $(shell for p in "$$(pyenv root 2>/dev/null)"/versions/3.12*/bin/python3.12 \
                             "$${PYENV_ROOT:-$$HOME/.pyenv}"/versions/3.12*/bin/python3.12 \
                             /usr/local/bin/python3.12 /usr/bin/python3.12; do \
                 if [ -x "$$p" ] && "$$p" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; \
                 then echo "$$p"; break; fi; done)

VENV    := .venv
PY      := $(VENV)/bin/python
BIN     := $(abspath $(VENV)/bin)
# Shared corpus and conformance vectors, beside the project folder.
SHARED  ?= $(firstword $(wildcard $(abspath ../shared) /work/shared))
export TOKPAK_SHARED_DIR := $(SHARED)
JOBS    ?= 2

CMAKE_CONFIGURE = PATH="$(BIN):$$PATH" cmake -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(BIN)/ninja \
                  -DTOKPAK_SHARED_DIR="$(SHARED)"

.PHONY: test demo bench venv gtest cpp cpp-asan install test-cpp test-asan test-python clean

$(VENV)/.stamp: requirements-dev.txt
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (looked under pyenv and on the PATH)" >&2; exit 1; }
	$(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install --quiet -r requirements-dev.txt
	touch $@

venv: $(VENV)/.stamp

# GoogleTest from Debian's packages, installed when missing.
gtest:
	@if [ ! -f /usr/include/gtest/gtest.h ]; then \
	  echo "Installing libgtest-dev"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null; \
	fi

cpp: venv gtest
	$(CMAKE_CONFIGURE) -B build/cpp -DCMAKE_BUILD_TYPE=Release -DTOKPAK_BUILD_TESTS=ON -DTOKPAK_BUILD_BENCH=ON >/dev/null
	PATH="$(BIN):$$PATH" cmake --build build/cpp -j $(JOBS)

cpp-asan: venv gtest
	$(CMAKE_CONFIGURE) -B build/asan -DCMAKE_BUILD_TYPE=Debug -DTOKPAK_BUILD_TESTS=ON -DTOKPAK_SANITIZE=ON >/dev/null
	PATH="$(BIN):$$PATH" cmake --build build/asan -j $(JOBS)

install: venv
	PATH="$(BIN):$$PATH" $(PY) -m pip install --quiet --no-build-isolation .

test-cpp: cpp
	cd build/cpp && PATH="$(BIN):$$PATH" ctest --output-on-failure

# A sanitizer report aborts the test program, so it fails the run.
test-asan: cpp-asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PATH="$(BIN):$$PATH" ctest --output-on-failure

test-python: install
	$(PY) -m pytest -q tests/python

test: test-cpp test-asan test-python

demo: install
	$(PY) bench/demo.py

bench: cpp install
	$(PY) -m pip install --quiet -r bench/requirements.txt
	build/cpp/bench_ans
	$(PY) bench/bench.py

clean:
	rm -rf build $(VENV)

# The embedded word list (src/embedded_assets.h, committed), regenerated from
# pinned word-frequency data in a venv of its own: make wordlist
WORDLIST_VENV := build/wordlist-venv

$(WORDLIST_VENV)/.stamp: tools/requirements.txt
	@test -n "$(PYTHON312)" || { echo "Python 3.12 not found (looked under pyenv and on the PATH)" >&2; exit 1; }
	$(PYTHON312) -m venv $(WORDLIST_VENV)
	$(WORDLIST_VENV)/bin/python -m pip install --quiet -r tools/requirements.txt
	touch $@

.PHONY: wordlist
wordlist: $(WORDLIST_VENV)/.stamp
	$(WORDLIST_VENV)/bin/python tools/gen_wordlist.py --header src/embedded_assets.h

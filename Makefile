# Everything the project needs is set up from here, on a fresh machine:
#   make test   build everything, run the C++ tests (also under ASan/UBSan), the Python tests,
#               the type check of the stubs and the wheel check
#   make demo   build and install the module, then compress and restore real texts
#   make bench  benchmarks beside other compressors (not part of make test)
#   make fuzz   libFuzzer runs under ASan/UBSan (not part of make test)
#   make wordlist  regenerate src/embedded_assets.h from the pinned word data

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
SHARED  ?= $(or $(TOKPAK_SHARED_DIR),$(firstword $(wildcard $(abspath ../shared) /work/shared)))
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

# The installed stubs: a typed user of the module passes mypy --strict, and
# stubtest finds the stubs matching the built module (run from build/ so
# its cache lands there).
test-types: install
	$(PY) -m mypy --strict --cache-dir build/mypy-cache tests/python/typing_check.py
	cd build && $(abspath $(PY)) -m mypy.stubtest tokpak

# The wheel installs and works in a fresh virtual environment with nothing else
# in it: the module imports from outside the checkout (-I) and the console
# script runs. The wheel reuses the build folder of `make install`.
WHEEL_VENV := build/wheel-venv
wheel-check: venv
	rm -rf build/wheelhouse $(WHEEL_VENV)
	PATH="$(BIN):$$PATH" $(PY) -m pip wheel --quiet --no-build-isolation --no-deps -w build/wheelhouse .
	$(PY) -m venv --without-pip $(WHEEL_VENV)
	$(PY) -m pip --python $(WHEEL_VENV)/bin/python install --quiet --no-index --no-deps build/wheelhouse/tokpak-*.whl
	test "$$(cd build && wheel-venv/bin/python -I -c "import tokpak; print(tokpak.decompress(tokpak.compress('hello world')))")" = "hello world"
	test "$$(echo 'hello world' | $(WHEEL_VENV)/bin/tokpak | $(WHEEL_VENV)/bin/tokpak -d)" = "hello world"
	$(WHEEL_VENV)/bin/tokpak --version

.PHONY: test-types wheel-check

test: test-cpp test-asan test-python test-types wheel-check

demo: install
	$(PY) bench/demo.py

bench: cpp install
	$(PY) -m pip install --quiet -r bench/requirements.txt
	build/cpp/bench_ans
	build/cpp/tokpak_bench --runs 3 $(filter-out %MANIFEST.tsv,$(wildcard $(SHARED)/corpus/*))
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

# Coverage-guided fuzzing of the decoder (arbitrary bytes in) and of the round
# trip, under ASan/UBSan with clang's libFuzzer, in build/fuzz. Not part of
# `make test`. Each target runs FUZZ_SECONDS, one after the other, on a corpus
# kept in build/fuzz/corpus-NAME and seeded from the conformance vectors and
# the first 4 KB of a few corpus texts (compressed, for the decoder). Inputs
# that fail are written to build/fuzz/crash-NAME-* and fail the run. The
# decoder gets inputs of up to 1 KB (short ones run fastest), the round trip
# texts of up to 8 KB.
#   make fuzz [FUZZ_SECONDS=300] [TOKPAK_SHARED_DIR=...]
FUZZ_SECONDS ?= 300
FUZZ_BUILD   := build/fuzz
FUZZ_FLAGS   := -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
FUZZ_TEXTS    = $(addprefix $(TOKPAK_SHARED_DIR)/corpus/,canterbury-alice29.txt gutenberg-devils-dictionary.txt \
                  gutenberg-de-kafka-die-verwandlung.txt reuters21578-reut2-001.sgm ubuntu-irc-chat-2008-04-27.txt)

.PHONY: fuzz fuzz-clang
# clang with its libFuzzer runtime, from Debian's packages when missing.
fuzz-clang:
	@if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
	     | clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null; then \
	  echo "Installing clang and libclang-rt-14-dev"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null; \
	fi

fuzz: venv fuzz-clang
	CC=clang CXX=clang++ $(CMAKE_CONFIGURE) -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOKPAK_BUILD_FUZZ=ON >/dev/null
	PATH="$(BIN):$$PATH" cmake --build $(FUZZ_BUILD) -j $(JOBS)
	mkdir -p $(FUZZ_BUILD)/corpus-decompress $(FUZZ_BUILD)/corpus-roundtrip
	cp $(TOKPAK_SHARED_DIR)/vectors/*.tpk $(FUZZ_BUILD)/corpus-decompress/
	cp $(TOKPAK_SHARED_DIR)/vectors/*.txt $(FUZZ_BUILD)/corpus-roundtrip/
	for f in $(FUZZ_TEXTS); do head -c 4096 "$$f" > $(FUZZ_BUILD)/corpus-roundtrip/"$$(basename "$$f")"; done
	$(FUZZ_BUILD)/fuzz_seeds $(FUZZ_BUILD)/corpus-decompress 4096 $(FUZZ_TEXTS)
	status=0; export UBSAN_OPTIONS=print_stacktrace=1; \
	$(FUZZ_BUILD)/fuzz_decompress $(FUZZ_FLAGS) -max_len=1024 -max_total_time=$(FUZZ_SECONDS) \
	  -artifact_prefix=$(FUZZ_BUILD)/crash-decompress- $(FUZZ_BUILD)/corpus-decompress || status=1; \
	$(FUZZ_BUILD)/fuzz_roundtrip $(FUZZ_FLAGS) -max_len=8192 -max_total_time=$(FUZZ_SECONDS) \
	  -artifact_prefix=$(FUZZ_BUILD)/crash-roundtrip- $(FUZZ_BUILD)/corpus-roundtrip || status=1; \
	exit $$status

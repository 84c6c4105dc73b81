# make demo | make test | make bench | make sanitize | make fuzz
# Each target finds a Python 3.12+ by itself (scripts/find-python), sets up
# .venv from the package index and builds the package before it runs.
SHELL := bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

PYTHON_FOUND := $(shell scripts/find-python)
VENV := .venv
VPY := $(VENV)/bin/python
# `make test` runs the suite under each of these from one abi3 wheel.
TEST_VERSIONS := 3.12 3.13
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: demo test wheel bench bench-smoke sanitize fuzz clean system-deps

$(VENV)/.ready: requirements-dev.txt
	@test -n "$(PYTHON_FOUND)" || { echo "no Python 3.12 or later found" >&2; exit 1; }
	rm -rf $(VENV)
	$(PYTHON_FOUND) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -r requirements-dev.txt
	touch $@

# One wheel, built with warnings as errors.
dist/.built: $(VENV)/.ready $(SOURCES)
	rm -rf dist
	$(VPY) -m pip wheel -q --no-build-isolation --no-deps -w dist \
	  -Ccmake.define.ZODARORIDIZ_WERROR=ON .
	touch $@

wheel: dist/.built

# Debian packages for the launcher, sanitizer and fuzz tests.
system-deps:
	scripts/install-system-deps

demo: dist/.built
	$(VPY) -m pip install -q --force-reinstall --no-deps dist/*.whl
	for f in examples/*.py; do echo "== $$f"; $(VPY) "$$f"; done

# Each tested version runs in .venv when that is its version, else in .venv-X.Y.
test: system-deps dist/.built
	main="$$($(VPY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')"; \
	for v in $(TEST_VERSIONS); do \
	  venv=$$( [ "$$main" = "$$v" ] && echo $(VENV) || echo .venv-$$v ); \
	  if [ ! -f "$$venv/.ready" ] || [ requirements-dev.txt -nt "$$venv/.ready" ]; then \
	    rm -rf "$$venv"; "$$(scripts/find-python $$v)" -m venv "$$venv"; \
	    "$$venv/bin/python" -m pip install -q -r requirements-dev.txt; \
	    touch "$$venv/.ready"; \
	  fi; \
	  "$$venv/bin/python" -m pip install -q --force-reinstall --no-deps dist/*.whl; \
	  echo "== pytest under Python $$v ($$venv)"; \
	  "$$venv/bin/python" -m pytest -q -p no:cacheprovider tests; \
	done

# The benchmark suite in a venv of its own (peers, matplotlib, built floors),
# on Python 3.12 where there is one: bench/results.md, results.png and
# bench/nanobind.md. bench-smoke: tiny counts in .venv, output in
# bench/.work/smoke/; it only checks that the suite works.
BENCH_VENV := bench/.work/venv
BENCH_PY := $(BENCH_VENV)/bin/python
BENCH_PYTHON = $(shell scripts/find-python 3.12 2>/dev/null || scripts/find-python)

$(BENCH_VENV)/.ready: bench/requirements.txt
	@test -n "$(BENCH_PYTHON)" || { echo "no Python 3.12 or later found" >&2; exit 1; }
	rm -rf $(BENCH_VENV)
	$(BENCH_PYTHON) -m venv $(BENCH_VENV)
	$(BENCH_PY) -m pip install -q --upgrade pip
	$(BENCH_PY) -m pip install -q -r bench/requirements.txt
	touch $@

bench: dist/.built $(BENCH_VENV)/.ready
	$(BENCH_PY) -m pip install -q --force-reinstall --no-deps dist/*.whl
	$(BENCH_PY) bench/run.py
	$(BENCH_PY) bench/nanobind_int.py

bench-smoke: dist/.built
	$(VPY) -m pip install -q --force-reinstall --no-deps dist/*.whl
	$(VPY) bench/run.py --smoke

clean:
	rm -rf build dist .venv .venv-* 

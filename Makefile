# make check | make demo | make test | make bench | make sanitize | make fuzz
# Each target finds a Python 3.12+ by itself (scripts/find-python), sets up
# .venv from the package index and builds the package before it runs.
SHELL := bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

PYTHON_FOUND := $(shell scripts/find-python)
VENV := .venv
VPY := $(VENV)/bin/python
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml

.PHONY: check thread-safety demo test test-host test-unstable test-emulated-part test-launchers test-torch wheel wheel-free-threaded free-threaded-python test-platforms bench bench-smoke bench-free-threaded sanitize tsan fuzz clean system-deps stress

$(VENV)/.ready: requirements-dev.txt
	scripts/make-venv $(VENV) "$(PYTHON_FOUND)" requirements-dev.txt

# The release toolchain on top of the build tools of .venv.
$(VENV)/.release: $(VENV)/.ready requirements-release.txt
	$(VPY) -m pip install -q -r requirements-release.txt
	touch $@

# A wheel for each machine of RELEASE_MACHINES (as `uname -m` names them),
# built with warnings as errors by the release toolchain (Zig for glibc 2.17,
# scripts/release-toolchain.cmake) in a build tree of its own: this
# machine's first, natively, then the others as cross builds, which ship the
# native build's stub (they cannot import what they built). Each is checked
# by name for the glibc symbol versions it needs (scripts/glibc-floor) and
# tagged by `auditwheel repair` (which, for a foreign machine, does not
# enforce the floor itself: hence the check by name).
RELEASE_DIR := build/release
RELEASE_MACHINES := x86_64 aarch64 ppc64le
RELEASE_FLOOR := 2.17
HOST_MACHINE := $(shell uname -m)
RELEASE_TOOLCHAIN := $(wildcard scripts/release-*) scripts/zig-c++ scripts/glibc-floor requirements-release.txt

# CMake keeps the toolchain's flags in its cache: a changed toolchain starts
# the build trees afresh.
$(RELEASE_DIR)/.toolchain: $(RELEASE_TOOLCHAIN)
	rm -rf $(RELEASE_DIR)
	mkdir -p $(RELEASE_DIR)
	touch $@

dist/.built: $(VENV)/.release $(RELEASE_DIR)/.toolchain $(SOURCES)
	rm -rf dist/.built dist/*-abi3-*.whl $(RELEASE_DIR)/raw
	export PATH="$(CURDIR)/$(VENV)/bin:$$PATH"; \
	for m in $(HOST_MACHINE) $(filter-out $(HOST_MACHINE),$(RELEASE_MACHINES)); do \
	  cross=(); \
	  if [ "$$m" != "$(HOST_MACHINE)" ]; then \
	    cross=(-Ccmake.define.ZODARORIDIZ_STUB=$(CURDIR)/$(RELEASE_DIR)/$(HOST_MACHINE)/zodaroridiz.pyi); \
	  fi; \
	  ZODARORIDIZ_MACHINE=$$m _PYTHON_HOST_PLATFORM=linux_$$m \
	    $(VPY) -m pip wheel -q --no-build-isolation --no-deps \
	    -w $(RELEASE_DIR)/raw/$$m -Cbuild-dir=$(RELEASE_DIR)/$$m "$${cross[@]}" \
	    -Ccmake.define.CMAKE_TOOLCHAIN_FILE=$(CURDIR)/scripts/release-toolchain.cmake \
	    -Ccmake.define.ZODARORIDIZ_WERROR=ON .; \
	  scripts/glibc-floor $(RELEASE_FLOOR) $(RELEASE_DIR)/raw/$$m/*.whl; \
	  auditwheel repair --only-plat --plat auto -w dist $(RELEASE_DIR)/raw/$$m/*.whl; \
	  ls dist/*manylinux_$(subst .,_,$(RELEASE_FLOOR))_$$m*.whl >/dev/null; \
	done
	touch $@

wheel: dist/.built

# A free-threaded CPython 3.13 built from Debian's source package (the
# first build takes minutes; then reused while the version is the same),
# its venv (without mypy, which does not install there), and the cp313t
# wheel from the same sources by the same toolchain, for this machine
# alone: a free-threaded build has no stable ABI.
FT_DIR := build/python-ft
FT_PYTHON := $(CURDIR)/$(FT_DIR)/python3.13t
FT_VENV := .venv-3.13t
FT_REQUIREMENTS := requirements-free-threaded.txt

$(FT_DIR)/.ready: scripts/build-python-ft
	scripts/build-python-ft $(FT_DIR)

free-threaded-python: $(FT_DIR)/.ready

dist/.built-free-threaded: $(FT_DIR)/.ready $(VENV)/.release $(RELEASE_DIR)/.toolchain $(SOURCES) $(FT_REQUIREMENTS)
	scripts/make-venv $(FT_VENV) $(FT_PYTHON) $(FT_REQUIREMENTS)
	rm -rf dist/*-cp313t-*.whl $(RELEASE_DIR)/raw-free-threaded
	export PATH="$(CURDIR)/$(FT_VENV)/bin:$(CURDIR)/$(VENV)/bin:$$PATH"; \
	  $(FT_VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps \
	    -w $(RELEASE_DIR)/raw-free-threaded -Cbuild-dir=$(RELEASE_DIR)/free-threaded \
	    -Ccmake.define.CMAKE_TOOLCHAIN_FILE=$(CURDIR)/scripts/release-toolchain.cmake \
	    -Ccmake.define.ZODARORIDIZ_WERROR=ON .; \
	  scripts/glibc-floor $(RELEASE_FLOOR) $(RELEASE_DIR)/raw-free-threaded/*.whl; \
	  auditwheel repair --only-plat --plat auto -w dist $(RELEASE_DIR)/raw-free-threaded/*.whl
	ls dist/*-cp313t-*manylinux_$(subst .,_,$(RELEASE_FLOOR))_$(HOST_MACHINE)*.whl >/dev/null
	touch $@

wheel-free-threaded: dist/.built-free-threaded

# The whole suite on every other machine and interpreter the wheels are
# for: Debian unstable's Python 3.14 on arm64 and ppc64el under qemu-user
# (scripts/test-emulated; the roots are kept in build/sid-ARCH), and the
# free-threaded 3.13 with the GIL off. Each part says how long it took.
EMULATED_ARCHES := arm64 ppc64el
# What of the suite make test runs there, each root after the other: the wheel
# installed and imported, the module, the line, files, ranks, the logging
# bridge and native road, JSON, the endings and fork, and the package tests
# that read the wheel (the build from the sdist, compiled under emulation,
# is left to test-platforms).
EMULATED_PART := tests/test_module.py tests/test_record_line.py tests/test_log_files.py \
  tests/test_rank.py tests/test_logging_bridge.py tests/test_native_road.py \
  tests/test_json_lines.py tests/test_endings.py \
  $(addprefix tests/test_package.py::,test_release_wheel_is_manylinux2014 \
    test_every_release_module_needs_glibc_2_17_and_no_cpp_runtime \
    test_module_under_test_is_the_release_wheels \
    test_wheel_holds_module_stub_marker_and_licenses_only[release] \
    test_abi3audit_finds_no_violation[release])
test-emulated-part: dist/.built
	status=0; \
	for arch in $(EMULATED_ARCHES); do \
	  start=$$SECONDS; \
	  TEST_PART="$(EMULATED_PART)" PYTHONUNBUFFERED=1 scripts/test-emulated "$$arch" -n 2 \
	    || status=$$?; \
	  echo "== $$arch (a part of the suite, emulated) took $$((SECONDS - start)) s"; \
	done; \
	exit "$$status"

test-platforms: system-deps dist/.built dist/.built-free-threaded
	status=0; \
	for arch in $(EMULATED_ARCHES); do scripts/test-emulated "$$arch" -n 3 || status=$$?; done; \
	start=$$SECONDS; PYTHON_GIL=0 PYTHONUNBUFFERED=1 TEST_REQUIREMENTS=$(FT_REQUIREMENTS) \
	  scripts/test-under $(FT_PYTHON) $(FT_VENV) -n 3 || status=$$?; \
	echo "== Python 3.13t (PYTHON_GIL=0) took $$((SECONDS - start)) s"; \
	exit "$$status"

# Debian packages for the launcher, sanitizer and fuzz tests.
system-deps:
	scripts/install-system-deps

demo: dist/.built
	$(VPY) -m pip install -q --force-reinstall --no-deps dist/*.whl
	for f in examples/*.py; do echo "== $$f"; $(VPY) "$$f"; done

# The quick loop while changing the code: the module built by the machine's
# compiler from a build tree of its own (only what changed is compiled
# again) and installed into .venv, then every test that needs neither the
# release wheel, nor root, nor a launcher, and takes less than ten seconds
# (not `long`), on a worker per core. `make test` stays the full gate.
CHECK_DIR := build/check
CORES := $(shell nproc)
check: system-deps $(VENV)/.ready
	$(VPY) -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=$(CHECK_DIR) \
	  -Ccmake.define.ZODARORIDIZ_WERROR=ON .
	$(MAKE) --no-print-directory -j$(CORES) thread-safety
	$(VPY) -m pytest -q -p no:cacheprovider -n $(CORES) --dist worksteal -m "not release and not system and not long and not torch" tests

# clang's thread-safety analysis (-fsyntax-only, as an error) over every .cpp
# of the core and the binding, so that the quick loop catches a lock rule
# broken, not only the clang builds of tsan, fuzz and the release. One stamp
# per file, made again when the file or a header it includes changed.
LOCKS_DIR := $(CHECK_DIR)/thread-safety
LOCK_FLAGS := -std=c++20 -fsyntax-only -Wall -Wextra -Wthread-safety -Werror -Isrc/logger
LOCK_STAMPS := $(patsubst src/%.cpp,$(LOCKS_DIR)/%.ok,$(shell find src -name '*.cpp'))
# The binding's files see the limited API of the wheel, nanobind's headers
# and the headers that the check build generates (so it runs after that build).
NANOBIND_INCLUDE = $(shell $(VPY) -m nanobind --include_dir)
BINDING_FLAGS = -DPy_LIMITED_API=0x030C0000 -I$(CHECK_DIR)/generated -isystem $(NANOBIND_INCLUDE) \
  -isystem $(NANOBIND_INCLUDE)/../ext/robin_map/include \
  -isystem $(shell $(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["include"])')

thread-safety: $(LOCK_STAMPS)

$(LOCKS_DIR)/%.ok: src/%.cpp | $(VENV)/.ready
	@mkdir -p $(@D)
	clang++ $(LOCK_FLAGS) $(if $(filter python/%,$*),$(BINDING_FLAGS)) -MMD -MP -MF $(@:.ok=.d) -MT $@ $<
	@touch $@

-include $(LOCK_STAMPS:.ok=.d)

# The suite under every tested version, from the one release wheel (made
# once, before the chains start), in two chains that run at the same time:
# on this machine 3.12 and 3.13 (each in .venv when that is its version, else
# in .venv-X.Y), and in the root that scripts/sid-chroot makes in build/sid
# (reused while its packages stay the same) Debian unstable's 3.14 and 3.15.
# A third chain runs a part of the suite from each other machine's wheel in
# its emulated root (test-emulated-part). They share nothing: each root has
# its own /tmp, and its suites skip the tests that need the host's launchers
# and root set-up. Each line says which chain wrote it ([host], [unstable],
# [emulated]). The suite under UNBUFFERED_OFF runs
# with PYTHONUNBUFFERED unset, the others with it set to 1: all must pass.
# Each part says how long it took.
HOST_VERSIONS := 3.12 3.13
SID_VERSIONS := 3.14 3.15
UNBUFFERED_OFF := 3.12
SID_DIR := build/sid
buffering = buffering() { [ "$$1" = "$(UNBUFFERED_OFF)" ] && echo -u PYTHONUNBUFFERED || echo PYTHONUNBUFFERED=1; }
test: system-deps dist/.built
	status=0; \
	( $(MAKE) --no-print-directory -o dist/.built test-unstable 2>&1 | sed -u 's/^/[unstable] /' ) & \
	unstable=$$!; \
	( $(MAKE) --no-print-directory -o dist/.built test-emulated-part 2>&1 | sed -u 's/^/[emulated] /' ) & \
	emulated=$$!; \
	$(MAKE) --no-print-directory -o dist/.built test-host 2>&1 | sed -u 's/^/[host] /' \
	  || status=$$?; \
	wait "$$unstable" || status=$$?; \
	wait "$$emulated" || status=$$?; \
	exit "$$status"

test-host: dist/.built
	$(buffering); \
	main="$$($(VPY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')"; \
	for v in $(HOST_VERSIONS); do \
	  venv=$$( [ "$$main" = "$$v" ] && echo $(VENV) || echo .venv-$$v ); \
	  start=$$SECONDS; env $$(buffering $$v) scripts/test-under "$$v" "$$venv"; \
	  echo "== Python $$v took $$((SECONDS - start)) s"; \
	done

test-unstable: dist/.built
	$(buffering); \
	start=$$SECONDS; SID_PYTHONS="$(SID_VERSIONS)" scripts/sid-chroot $(SID_DIR) ensure; \
	echo "== the Debian unstable root took $$((SECONDS - start)) s"; \
	for v in $(SID_VERSIONS); do \
	  start=$$SECONDS; env $$(buffering $$v) SID_PYTHONS="$(SID_VERSIONS)" scripts/test-in-sid "$$v"; \
	  echo "== Python $$v took $$((SECONDS - start)) s"; \
	done

# The tests under mpirun, MPICH's mpiexec and srun alone (`make test` runs them too).
test-launchers: system-deps dist/.built
	$(VPY) -m pip install -q --force-reinstall --no-deps dist/*.whl
	scripts/mpirun-local --launcher-version; scripts/mpiexec-mpich-local --launcher-version; slurmd -V
	$(VPY) -m pytest -q -p no:cacheprovider --durations=0 tests/test_launchers.py

# A job of 4 ranks under torchrun with the package index's torch, from a venv
# of its own that the tests make in build/torch-venv and keep (about 4.5 GB,
# 4 minutes to install here): apart from `make test`, which skips these
# tests. The module is the one of `make check`, copied into the job's path.
test-torch: $(VENV)/.ready
	$(VPY) -m pip install -q --no-build-isolation --no-deps -Cbuild-dir=$(CHECK_DIR) \
	  -Ccmake.define.ZODARORIDIZ_WERROR=ON .
	ZODARORIDIZ_TORCH_TESTS=1 $(VPY) -m pytest -q -p no:cacheprovider -rs --durations=0 tests/test_torch_job.py

# The suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# in its own venv. The interpreter is not instrumented, so the ASan runtime the
# extension links is preloaded, with the C++ runtime beside it (ASan finds the
# real __cxa_throw only in a library loaded when it starts); leak checking is
# off (the interpreter keeps memory to the end by design). Any ASan report fails the target, also one
# from a subprocess whose test passed. UBSan writes no report files: it aborts
# at its first finding, so the test fails and pytest's fault handler names it.
SAN_DIR := build/sanitize
SAN_VENV := .venv-sanitize
SAN_VPY := $(SAN_VENV)/bin/python
sanitize: system-deps
	scripts/make-venv $(SAN_VENV) "$(PYTHON_FOUND)" requirements-dev.txt
	rm -rf $(SAN_DIR)/dist $(SAN_DIR)/reports
	$(SAN_VPY) -m pip wheel -q --no-build-isolation --no-deps -w $(SAN_DIR)/dist \
	  -Cbuild-dir=$(SAN_DIR)/{wheel_tag} -Ccmake.build-type=RelWithDebInfo \
	  -Ccmake.define.ZODARORIDIZ_WERROR=ON \
	  -Ccmake.define.ZODARORIDIZ_SANITIZE=address,undefined .
	$(SAN_VPY) -m pip install -q --force-reinstall --no-deps $(SAN_DIR)/dist/*.whl
	ext="$$($(SAN_VPY) -c 'import importlib.util as u; print(u.find_spec("zodaroridiz").origin)')"; \
	libs="$$(ldd "$$ext")"; \
	asan="$$(awk '/libasan/ {print $$3}' <<<"$$libs")"; \
	stdcxx="$$(awk '/libstdc\+\+/ {print $$3}' <<<"$$libs")"; \
	[[ "$$libs" == *libubsan* ]] || { echo "sanitize: $$ext lacks UBSan" >&2; exit 1; }; \
	test -n "$$asan" || { echo "sanitize: $$ext lacks ASan" >&2; exit 1; }; \
	mkdir -p $(SAN_DIR)/reports; reports="$$(realpath $(SAN_DIR)/reports)"; \
	echo "== pytest with ASan+UBSan ($$asan)"; \
	status=0; \
	LD_PRELOAD="$$asan $$stdcxx" \
	ASAN_OPTIONS="detect_leaks=0:log_path=$$reports/asan" \
	UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1" \
	  $(SAN_VPY) -m pytest -q -p no:cacheprovider tests || status=$$?; \
	if [ -n "$$(ls -A "$$reports")" ]; then \
	  echo "sanitize: reports in $$reports:" >&2; head -n 40 "$$reports"/* >&2; status=1; \
	fi; \
	[ "$$status" -ne 0 ] || echo "sanitize: no reports"; \
	exit "$$status"

# The gate's parts that load could sway, on two cores beside a busy loop
# per core of the machine, three rounds in a row (scripts/stress).
stress: system-deps dist/.built
	scripts/stress

# The core's race programs under ThreadSanitizer: the logging threads, the
# flusher and sinks joining and leaving the registry; many threads in one
# logger; fork beside a thread stuck on a FIFO and one that reconfigures
# (its children start the flusher, so die_after_fork is off). Any report
# fails it.
# Its clang build also checks the output path's locking (-Wthread-safety,
# an error here): a guarded member touched without its lock fails the build.
TSAN_DIR := build/tsan
tsan: system-deps $(VENV)/.ready
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(TSAN_DIR) -G Ninja \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZODARORIDIZ_WERROR=ON -DZODARORIDIZ_CPP_TESTS=ON \
	  -DZODARORIDIZ_SANITIZE=thread >/dev/null
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(TSAN_DIR)
	for i in 1 2 3; do \
	  for program in flusher_race logger_threads fork_race; do \
	    rm -rf $(TSAN_DIR)/run && mkdir -p $(TSAN_DIR)/run; \
	    TSAN_OPTIONS="halt_on_error=1 exitcode=66 die_after_fork=0" $(TSAN_DIR)/$$program $(TSAN_DIR)/run >/dev/null; \
	  done; \
	done

# libFuzzer targets on the core, each run for FUZZ_SECONDS on its corpus in
# build/fuzz/corpus (kept between runs). A finding stops the target and
# leaves its input in build/fuzz.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZERS := record_line record_json parse_int32 log_files
fuzz: system-deps $(VENV)/.ready
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake -S . -B $(FUZZ_DIR) -G Ninja \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZODARORIDIZ_WERROR=ON -DZODARORIDIZ_FUZZ=ON \
	  -DZODARORIDIZ_SANITIZE=fuzzer-no-link,address,undefined >/dev/null
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" cmake --build $(FUZZ_DIR)
	for f in $(FUZZERS); do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$f; \
	  echo "== fuzz_$$f for $(FUZZ_SECONDS) s"; \
	  (cd $(FUZZ_DIR) && ./fuzz/fuzz_$$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	     -artifact_prefix=./$$f- corpus/$$f >$$f.log 2>&1) \
	    || { tail -n 40 $(FUZZ_DIR)/$$f.log >&2; exit 1; }; \
	  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' $(FUZZ_DIR)/$$f.log; \
	done

# The benchmark suite in a venv of its own (peers, matplotlib, built floors),
# on Python 3.12 where there is one: bench/results/ gets results.md,
# results.png, results.json and nanobind.md, apart from the code; valgrind
# (a system dependency) counts instructions.
# bench-smoke: tiny counts in .venv, output in bench/.work/smoke/; it only
# checks that the suite works.
BENCH_VENV := bench/.work/venv
BENCH_PY := $(BENCH_VENV)/bin/python
BENCH_PYTHON = $(shell scripts/find-python 3.12 2>/dev/null || scripts/find-python)

$(BENCH_VENV)/.ready: bench/requirements.txt
	scripts/make-venv $(BENCH_VENV) "$(BENCH_PYTHON)" bench/requirements.txt

bench: system-deps dist/.built $(BENCH_VENV)/.ready
	$(BENCH_PY) -m pip install -q --force-reinstall --no-deps dist/*.whl
	$(BENCH_PY) bench/run.py
	$(BENCH_PY) bench/nanobind_int.py
	if [ -f $(FT_DIR)/.ready ]; then $(MAKE) --no-print-directory bench-free-threaded; fi

# Threads logging at once without the GIL, against the logging module, on
# the free-threaded 3.13 (bench/results/free_threaded.md); `make bench` runs
# it once that interpreter is built (make free-threaded-python).
bench-free-threaded: dist/.built-free-threaded
	$(FT_VENV)/bin/python -m pip install -q --force-reinstall --no-deps --no-index --find-links dist zodaroridiz
	PYTHON_GIL=0 $(FT_VENV)/bin/python bench/free_threaded.py

bench-smoke: dist/.built
	$(VPY) -m pip install -q --force-reinstall --no-deps dist/*.whl
	$(VPY) bench/run.py --smoke

# Nothing is mounted under build/ outside a run of scripts/sid-chroot (its
# mounts live in a namespace of their own); should anything be, rm must not
# go through it into /dev or /proc.
clean:
	! grep -q " $(CURDIR)/build/" /proc/self/mountinfo || \
	  { echo "clean: something is mounted under build/:" >&2; grep " $(CURDIR)/build/" /proc/self/mountinfo >&2; exit 1; }
	rm -rf --one-file-system build dist .venv .venv-*

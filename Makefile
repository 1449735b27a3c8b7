# make demo   set up and run the main job (a cavity simulation on the host build)
# make test   set up, build the host variant and run every test (C++ and Python), pytest
#             spread over JOBS processes
# make test-quick  the same without the tests marked slow (physics runs, the bad-input sweep but
#                  its empty-tensor cases, forks)
# make lint   ruff over the Python sources, clang-format --dry-run over the C++ sources
# make cuda   the GPU build for the full architecture list
# make bench  time every hot operator family and the examples' whole steps on the host build, on
#             one thread and with the pool, each beside its copy bound; BENCH="regex" picks rows,
#             BENCH_ARGS passes options (e.g. BENCH_ARGS="--size 96 --full")
# make bench-scaling  strong and weak scaling of the x-slab driver over 1, 2 and 4 ranks
# make test-sanitize  the host variant built with AddressSanitizer and UBSan, and every
#                     test (C++ and Python) run against it
# make abi-check TORCH=<version>  every Python test run under another torch release against the
#                     module that `make host` built (not rebuilt), then the wheel of `make wheel`
#                     installed there and smoke-tested; not in CI
# make test-tsan  the host runtime and its C++ tests built with ThreadSanitizer, and those
#                 tests run (any report fails)
# make wheel  the Python package's wheel (pyproject.toml) into build/wheel/
# make wheel-check  the wheel installed into a fresh venv and its smoke test run there
# make race-check  the host node forms built with ThreadSanitizer, every device thread a fiber
#                  synchronised only as on a GPU, and every operator run through it (any
#                  report fails, naming the kernel); the planted races must be reported
PYTHON := $(CURDIR)/.venv/bin/python
# pytest over JOBS processes; idle ones take tests still queued on busy ones, so the few long
# tests (the bad-input sweep's chunks) do not end up behind each other.
PYTEST_PARALLEL = -n $(JOBS) --dist worksteal
JOBS ?= $(shell nproc)
NVCC ?= /usr/local/cuda/bin/nvcc
CUDA_ARCHS ?= 75;80;86;87;89;90;100;110;120
export PATH := $(CURDIR)/.venv/bin:$(PATH)

# The Python interpreter is not instrumented: the sanitizer runtimes are preloaded into it,
# leak detection is off (the interpreter keeps its memory to the end), and the tests load
# the sanitized module through FDTD_MODULE.
SANITIZE_DIR := build/host-sanitize
SANITIZER_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LD_PRELOAD="$(SANITIZER_PRELOAD)" FDTD_MODULE=$(CURDIR)/$(SANITIZE_DIR)/fdtd_operators.so

# The host runtime configured on its own (no module, no PyTorch: the interpreter is not
# instrumented, so the Python tests cannot run here) and built with ThreadSanitizer; every test
# of host_runtime/tests runs under it. halt_on_error: any report fails the test that hit it.
# die_after_fork=0: the fork test's child starts a pool of its own, and the sanitizer would
# otherwise end a child of a multi-threaded process as soon as it starts a thread.
# FDTD_HOST_THREADS=4: the sanitizer keeps a context per device thread of the largest block each
# host thread ran (up to 1024), holds at most 8128 threads and contexts at once, and a fiber
# switch costs in proportion to their number; the pool-size tests set their own. Each case is a
# process of its own, so JOBS of them run at once.
TSAN_DIR := build/host-tsan
TSAN_ENV = TSAN_OPTIONS="halt_on_error=1 die_after_fork=0" FDTD_HOST_THREADS=4

.PHONY: setup host check-node-forms host-sanitize host-tsan host-race race-check cuda cuda-check test test-quick test-sanitize test-tsan test-cpp test-python demo bench bench-scaling clean lint \
  abi-check wheel wheel-check

setup: .venv/.ready

.venv/.ready: requirements.txt requirements-dev.txt scripts/setup.sh
	./scripts/setup.sh
	touch $@

FDTD_HOST_ARCH ?= native

host: setup
	cmake -S . -B build/host -DFDTD_VARIANT=host -DPython3_EXECUTABLE=$(PYTHON) \
	  "-DFDTD_HOST_ARCH=$(FDTD_HOST_ARCH)" >/dev/null
	cmake --build build/host -j $(JOBS)

cuda: setup
	cmake -S . -B build/cuda -DFDTD_VARIANT=cuda -DPython3_EXECUTABLE=$(PYTHON) \
	  -DCMAKE_CUDA_COMPILER=$(NVCC) "-DFDTD_CUDA_ARCHITECTURES=$(CUDA_ARCHS)" >/dev/null
	cmake --build build/cuda -j $(JOBS)

# Loads the cuda module into a CUDA build of torch (no GPU needed) and checks its registry;
# the CUDA torch (several GB) goes into .venv-cuda/. Then the same for the cuda wheel
# (build/wheel-cuda/, the full architecture list, a second cuda build), installed there.
cuda-check: cuda
	[ -x .venv-cuda/bin/python ] || (python3 -m venv .venv-cuda && .venv-cuda/bin/pip install -q torch==2.14.1)
	.venv-cuda/bin/python scripts/check_cuda_module.py build/cuda/fdtd_operators.so
	rm -rf build/wheel-cuda
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip wheel -q --no-build-isolation --no-deps \
	  -w build/wheel-cuda -C cmake.define.FDTD_VARIANT=cuda \
	  -C cmake.define.CMAKE_CUDA_COMPILER=$(NVCC) -C "cmake.define.FDTD_CUDA_ARCHITECTURES=$(CUDA_ARCHS)" .
	.venv-cuda/bin/pip install -q --no-deps --force-reinstall build/wheel-cuda/fdtd_operators-*.whl
	cd "$$(mktemp -d)" && $(CURDIR)/.venv-cuda/bin/python -c 'import fdtd_operators as f; print(f.path)' \
	  | xargs $(CURDIR)/.venv-cuda/bin/python $(CURDIR)/scripts/check_cuda_module.py

# CTest runs beside pytest rather than before it: most of its time is a few long checks
# (bit_compare's three runs over the two modules, the vector-lane check), which leave most CPUs
# to pytest's workers. Its output goes to build/host/ctest.log and is printed when pytest has
# finished; either failing fails the target.
define ctest_beside_pytest
	( cd build/host && ctest --output-on-failure -j $(JOBS) > ctest.log 2>&1 ) & ctest=$$!; \
	$(PYTHON) -m pytest -q $(PYTEST_PARALLEL) $(1) tests; pytest_status=$$?; \
	wait $$ctest; ctest_status=$$?; cat build/host/ctest.log; \
	echo "ctest: status $$ctest_status; pytest: status $$pytest_status"; \
	[ $$ctest_status -eq 0 ] && [ $$pytest_status -eq 0 ]
endef

test: host
	$(call ctest_beside_pytest,)

test-quick: host
	$(call ctest_beside_pytest,-m "not slow")

host-sanitize: setup
	cmake -S . -B $(SANITIZE_DIR) -DFDTD_VARIANT=host -DFDTD_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=$(CXX) -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

# Under the sanitizers every test runs but the long runs marked slow: time loops of hundreds
# of steps on larger grids, the distributed and example scripts in processes of their own,
# the emulated older CPU. They call the operators that the other tests call on small grids,
# and they took most of the step's time (at -O1 under ASan the guide's flux recipe alone
# 210 s). Of the slow tests the bad-input sweep, which hands every operator malformed
# arguments, and the host runtime's fork tests run too. SANITIZE_TESTS=all runs them all.
SANITIZE_SLOW_TOO = tests/test_bad_input_sweep.py tests/test_host_runtime.py
test-sanitize: host-sanitize
	cd $(SANITIZE_DIR) && ctest --output-on-failure -j $(JOBS)
ifeq ($(SANITIZE_TESTS),all)
	$(SANITIZER_ENV) $(PYTHON) -m pytest -q $(PYTEST_PARALLEL) tests
else
	$(SANITIZER_ENV) $(PYTHON) -m pytest -q $(PYTEST_PARALLEL) -m "not slow" tests
	$(SANITIZER_ENV) $(PYTHON) -m pytest -q $(PYTEST_PARALLEL) -m slow $(SANITIZE_SLOW_TOO)
endif

# The module is built once against the pinned torch; this loads that same file into another
# torch release (installed with the other pins of requirements.txt into .venv-abi-<version>/,
# several GB for a CUDA wheel) and runs the Python suite. It depends on no build target, so
# nothing is rebuilt against the other torch. PIP_CONSTRAINT=/dev/null replaces a machine-wide
# pip constraint file that caps the torch version.
ABI_VENV = .venv-abi-$(TORCH)
HOST_MODULE = build/host/fdtd_operators.so
abi-check:
	@[ -n "$(TORCH)" ] || { echo "abi-check: name a torch release, e.g. make abi-check TORCH=2.10.0" >&2; exit 2; }
	@[ -f $(HOST_MODULE) ] || { echo "abi-check: $(HOST_MODULE) is missing: run make host first" >&2; exit 2; }
	[ -x $(ABI_VENV)/bin/python ] || python3 -m venv $(ABI_VENV)
	grep -v '^torch==' requirements.txt > $(ABI_VENV)/requirements-abi.txt
	PIP_CONSTRAINT=/dev/null $(ABI_VENV)/bin/pip install -q torch==$(TORCH) -r $(ABI_VENV)/requirements-abi.txt
	$(ABI_VENV)/bin/python -c 'import torch; print("abi-check: torch", torch.__version__)'
	FDTD_MODULE=$(CURDIR)/$(HOST_MODULE) $(ABI_VENV)/bin/python -m pytest -q $(PYTEST_PARALLEL) tests
	$(MAKE) wheel-install WHEEL_VENV=$(ABI_VENV) WHEEL_TORCH=$(TORCH)

host-tsan: setup
	cmake -S host_runtime -B $(TSAN_DIR) -DHOST_RUNTIME_TSAN=ON -DCMAKE_CXX_COMPILER=$(CXX) >/dev/null
	cmake --build $(TSAN_DIR) -j $(JOBS)

test-tsan: host-tsan
	cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS)

# The race check (Note [Race check] in host_runtime/src/runtime.cpp): one module, the node
# forms with the kernel units under ThreadSanitizer at -O1, the runtime uninstrumented. Its
# CTests are the planted races (each must be reported, its race-free form not); then
# scripts/race_check.py runs bit_compare's cases of every operator in an interpreter with the
# sanitizer's runtime preloaded, on two host threads.
RACE_DIR := build/host-race
host-race: setup
	cmake -S . -B $(RACE_DIR) -DFDTD_VARIANT=host -DFDTD_RACE_CHECK=ON \
	  -DCMAKE_CXX_COMPILER=$(CXX) -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	cmake --build $(RACE_DIR) -j $(JOBS)

race-check: host-race
	cd $(RACE_DIR) && ctest --output-on-failure -j $(JOBS)
	$(PYTHON) scripts/race_check.py $(RACE_DIR)/fdtd_operators.so

demo: host
	$(PYTHON) examples/cavity_demo.py

# The host build's second module, with the device build's kernel body forms where the two
# differ (FDTD_HOST_NODE_FORMS; fdtd_operators_node_forms.so beside fdtd_operators.so),
# compared with the host build's own bit for bit over every operator at all of bit_compare's
# sizes and slab layouts. `make test` and `make test-quick` compare them at three sizes (the
# CTest host_node_forms).
check-node-forms: host
	$(PYTHON) scripts/bit_compare.py build/host/fdtd_operators.so \
	  build/host/fdtd_operators_node_forms.so --labels "host row forms" "device node forms"

bench: host
	$(PYTHON) examples/bench.py $(if $(BENCH),--filter '$(BENCH)') $(BENCH_ARGS)

# Strong and weak scaling of the x-slab driver (examples/distributed_slabs.py) over 1, 2 and
# 4 local ranks on gloo, each rank with FDTD_HOST_THREADS = CPUs / N.
bench-scaling: host
	$(PYTHON) scripts/slab_scaling.py

# Python under ruff, the C++ and CUDA sources under clang-format (no file rewritten): every
# source in those directories, tracked or not (a new unit is formatted before its first
# commit), except what .gitignore ignores.
CXX_SOURCES = $(wildcard $(shell git ls-files --cached --others --exclude-standard 'fdtd/*.cu' \
  'fdtd/*.cuh' 'fdtd/*.h' 'fdtd/*.cpp' 'host_runtime/*.cpp' 'host_runtime/*.h' 'tests/drivers/*.cpp' 'tests/drivers/*.h'))
lint: setup
	$(CURDIR)/.venv/bin/ruff check tests examples scripts python
	$(CURDIR)/.venv/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

# The wheel of pyproject.toml (the host module for x86-64-v3, its runtime, the package), built
# from scratch in a build directory of its own with .venv's torch and scikit-build-core (no
# build isolation, which would install torch again).
WHEEL_DIR := build/wheel
wheel: setup
	rm -rf $(WHEEL_DIR)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip wheel -q --no-build-isolation --no-deps \
	  -w $(WHEEL_DIR) .

# The wheel installed into a fresh venv (build/wheel-venv/, torch of requirements.txt) and
# scripts/wheel_smoke.py run there from a temporary directory: no clone, no build tree on the
# path; its bits are compared with the module of `make host`.
WHEEL_VENV ?= build/wheel-venv
WHEEL_TORCH ?= $(shell sed -n 's/^torch==//p' requirements.txt)
wheel-check: wheel host
	rm -rf $(WHEEL_VENV)
	$(MAKE) wheel-install WHEEL_VENV=$(WHEEL_VENV)

# Installs the wheel of build/wheel/ into WHEEL_VENV (made if missing) beside torch
# WHEEL_TORCH and the pins the smoke test needs (pytest: the cases of tests/helpers.py), and runs
# the smoke test there. PIP_CONSTRAINT=/dev/null: a machine-wide cap on torch does not apply.
wheel-install:
	[ -x $(WHEEL_VENV)/bin/python ] || python3 -m venv $(WHEEL_VENV)
	@ls $(WHEEL_DIR)/fdtd_operators-*.whl >/dev/null 2>&1 || { echo "no wheel in $(WHEEL_DIR): run make wheel first" >&2; exit 2; }
	PIP_CONSTRAINT=/dev/null $(WHEEL_VENV)/bin/pip install -q $(WHEEL_DIR)/fdtd_operators-*.whl \
	  torch==$(WHEEL_TORCH) $$(grep -E '^(numpy|pytest)==' requirements.txt)
	$(WHEEL_VENV)/bin/pip install -q --force-reinstall --no-deps $(WHEEL_DIR)/fdtd_operators-*.whl
	cd "$$(mktemp -d)" && env -u PYTHONPATH $(CURDIR)/$(WHEEL_VENV)/bin/python \
	  $(CURDIR)/scripts/wheel_smoke.py --reference $(CURDIR)/$(HOST_MODULE) --reference-python $(PYTHON)

clean:
	rm -rf build

# make demo   set up and run the main job (a cavity simulation on the host build)
# make test   set up, build the host variant and run every test (C++ and Python), pytest
#             spread over JOBS processes
# make test-quick  the same without the tests marked slow (physics runs, bad-input sweep, forks)
# make lint   ruff over the Python sources, clang-format --dry-run over the C++ sources
# make cuda   the GPU build for the full architecture list
# make bench  time the main operators on the host build
# make test-sanitize  the host variant built with AddressSanitizer and UBSan, and every
#                     test (C++ and Python) run against it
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

.PHONY: setup host host-sanitize cuda cuda-check test test-quick test-sanitize test-cpp test-python demo bench clean lint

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
# the CUDA torch (several GB) goes into .venv-cuda/.
cuda-check: cuda
	[ -x .venv-cuda/bin/python ] || (python3 -m venv .venv-cuda && .venv-cuda/bin/pip install -q torch==2.14.1)
	.venv-cuda/bin/python scripts/check_cuda_module.py build/cuda/fdtd_operators.so

test: host
	cd build/host && ctest --output-on-failure
	$(PYTHON) -m pytest -q $(PYTEST_PARALLEL) tests

test-quick: host
	cd build/host && ctest --output-on-failure
	$(PYTHON) -m pytest -q $(PYTEST_PARALLEL) -m "not slow" tests

host-sanitize: setup
	cmake -S . -B $(SANITIZE_DIR) -DFDTD_VARIANT=host -DFDTD_SANITIZE=ON \
	  -DCMAKE_CXX_COMPILER=$(CXX) -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	cmake --build $(SANITIZE_DIR) -j $(JOBS)

test-sanitize: host-sanitize
	cd $(SANITIZE_DIR) && ctest --output-on-failure
	$(SANITIZER_ENV) $(PYTHON) -m pytest -q $(PYTEST_PARALLEL) tests

demo: host
	$(PYTHON) examples/cavity_demo.py

bench: host
	$(PYTHON) examples/bench.py

# Python under ruff, the C++ and CUDA sources under clang-format (no file rewritten).
CXX_SOURCES = $(shell git ls-files 'fdtd/*.cu' 'fdtd/*.h' 'host_runtime/*.cpp' 'host_runtime/*.h' \
  'tests/drivers/*.cpp')
lint: setup
	$(CURDIR)/.venv/bin/ruff check tests examples scripts
	$(CURDIR)/.venv/bin/clang-format --dry-run --Werror $(CXX_SOURCES)

clean:
	rm -rf build

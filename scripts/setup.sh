#!/usr/bin/env bash
# Installs what a fresh machine lacks: the compilers, ThreadSanitizer's runtime and CMake from
# the system's packages, and the pinned Python packages (torch, numpy, pytest, the linters)
# into .venv/ at the repository root.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for tool in g++ cmake make; do
  command -v "$tool" >/dev/null 2>&1 || need+=("$tool")
done
packages=(g++ cmake make python3-venv)
# ThreadSanitizer's runtime (`make test-tsan`), which g++'s support library package brings.
if command -v g++ >/dev/null 2>&1 && [ ! -e "$(g++ -print-file-name=libtsan.so)" ]; then
  need+=(libtsan)
  packages+=("libgcc-$(g++ -dumpversion | cut -d. -f1)-dev")
fi
if ((${#need[@]})); then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${packages[@]}"
fi

if [ ! -x .venv/bin/python ]; then
  python3 -m venv .venv
fi
# Always run: a changed pin takes effect on an existing .venv/, and it is quick when satisfied.
.venv/bin/pip install -q -r requirements.txt -r requirements-dev.txt

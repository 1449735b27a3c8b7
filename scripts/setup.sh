#!/usr/bin/env bash
# Installs what a fresh machine lacks: the compilers, ThreadSanitizer's runtime and CMake from
# the system's packages, and the pinned Python packages (torch, numpy, pytest, the linters)
# into .venv/ at the repository root, with the clone's Python package (python/fdtd_operators) on
# its path; and qemu-user, whose qemu-x86_64 runs the wheel's CPU check on an older CPU.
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
command -v qemu-x86_64 >/dev/null 2>&1 || { need+=(qemu-x86_64); packages+=(qemu-user); }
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
# The examples and tests import the package from the clone, without installing it: a .pth file
# puts python/ on .venv's path (an installed fdtd_operators, earlier on the path, comes first).
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
echo "$PWD/python" > "$site/fdtd_operators_clone.pth"

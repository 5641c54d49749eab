#!/usr/bin/env bash
# The Python environment of the tests and benchmarks: a virtual environment in build/venv on top of
# Debian's Python and its packages (numpy, PyTorch, scikit-image, pandas, Dask...), with what
# Debian lacks (the CMake build backend of the package) from pip. Prints the interpreter's path.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build/venv
if [ ! -x "$venv/bin/python" ]; then
  mkdir -p build
  /usr/bin/python3 -m venv --system-site-packages "$venv" >&2
fi
if ! "$venv/bin/python" -c "import scikit_build_core" 2>/dev/null; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" >&2
fi
echo "$PWD/$venv/bin/python"

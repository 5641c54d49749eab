#!/usr/bin/env bash
# The Python environment of the tests and benchmarks: a virtual environment in build/venv on top of
# Debian's Python and its packages (numpy, scikit-image, pandas, Dask...), with what Debian lacks or
# has too old from pip: the CMake build backend of the package, and a current PyTorch (Debian's is
# 1.13, older than the 2.4 that iq.torch's custom operators need). Prints the interpreter's path.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build/venv
if [ ! -x "$venv/bin/python" ]; then
  mkdir -p build
  /usr/bin/python3 -m venv --system-site-packages "$venv" >&2
fi
pip() { "$venv/bin/python" -m pip install -q --disable-pip-version-check "$@" >&2; }
if ! "$venv/bin/python" -c "import scikit_build_core" 2>/dev/null; then
  pip "scikit-build-core>=0.10"
fi
# PyPI's Linux torch brings its CUDA runtime wheels (about 3 GB unpacked, under a minute from the
# package cache); they are what that build loads at import, so they are installed, not left out.
torch_version=2.15.0
if ! "$venv/bin/python" -c "import sys, torch; sys.exit(torch.__version__.split('+')[0] != '$torch_version')" \
    2>/dev/null; then
  pip "torch==$torch_version"
fi
# The FFmpeg that carries libvmaf and its built-in models: the VMAF tests' oracle (test_vmaf_libvmaf.py).
if ! "$venv/bin/python" -c "import imageio_ffmpeg" 2>/dev/null; then
  pip "imageio-ffmpeg>=0.5"
fi
echo "$PWD/$venv/bin/python"

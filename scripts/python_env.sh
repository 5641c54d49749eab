#!/usr/bin/env bash
# The Python environment of the tests and benchmarks: a virtual environment in build/venv on top of
# Debian's Python and its packages (numpy, scikit-image, pandas, Dask...), with what Debian lacks or
# has too old from pip: the CMake build backend of the package, and a current PyTorch (Debian's is
# 1.13, older than the 2.4 that iq.torch's custom operators need). Prints the interpreter's path.
#
#   scripts/python_env.sh                 build/venv with the pinned current PyTorch
#   scripts/python_env.sh --peers         the same, plus the benchmarks' peers (pytorch-msssim, piq and
#                                         the torchvision piq imports, matched to that PyTorch)
#   scripts/python_env.sh --torch-oldest  build/venv-torch-oldest with the oldest PyTorch the package
#                                         declares (pyproject.toml's torch extra), for the tests' check
#                                         that iq.torch still works there
set -euo pipefail
cd "$(dirname "$0")/.."
venv=build/venv
peers=0
torch_version=2.15.0
case "${1:-}" in
  "") ;;
  --peers) peers=1 ;;
  --torch-oldest)
    venv=build/venv-torch-oldest
    torch_version=$(sed -n 's/^torch = \["torch>=\([0-9.]*\)"\]$/\1/p' pyproject.toml)
    [ -n "$torch_version" ] || { echo "pyproject.toml: no torch>=VERSION in the torch extra" >&2; exit 2; }
    case "$torch_version" in *.*.*) ;; *) torch_version=$torch_version.0 ;; esac
    ;;
  *) echo "usage: $0 [--peers | --torch-oldest]" >&2; exit 2 ;;
esac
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
if ! "$venv/bin/python" -c "import sys, torch; sys.exit(torch.__version__.split('+')[0] != '$torch_version')" \
    2>/dev/null; then
  pip "torch==$torch_version"
fi
if [ "$peers" = 1 ] && ! "$venv/bin/python" -c "import pytorch_msssim, piq" 2>/dev/null; then
  pip "torch==$torch_version" "pytorch-msssim==1.0.0" "piq==0.8.0" torchvision
fi
# The FFmpeg that carries libvmaf and its built-in models: the VMAF tests' oracle (test_vmaf_libvmaf.py).
if ! "$venv/bin/python" -c "import imageio_ffmpeg" 2>/dev/null; then
  pip "imageio-ffmpeg>=0.5"
fi
echo "$PWD/$venv/bin/python"

"""Test set-up. The package under test is whichever `iq` is imported: the source tree (PYTHONPATH
python/ with IQ_LIBRARY_PATH naming the build tree's libraries) or an installed one.

IQ_TEST_CUDA_SIM names libiq_cuda_sim.so for the GPU-path tests (default: the release build tree),
IQ_TEST_IQM the iqm executable the catalog tests compare with (default: the release build tree).
IQ_TEST_REQUIRE_TORCH=1 turns a missing PyTorch into a failure instead of a skip (the test command
sets it: there, PyTorch is installed and nothing may be skipped).
"""
import os

import numpy as np
import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cuda_sim_path():
    path = os.environ.get("IQ_TEST_CUDA_SIM") or os.path.join(REPO, "build", "release", "cuda", "sim",
                                                              "libiq_cuda_sim.so")
    if not os.path.isfile(path):
        pytest.fail(f"libiq_cuda_sim.so not found at {path}: build it (ninja -C build/release iq_cuda_sim) "
                    f"or set IQ_TEST_CUDA_SIM")
    return path


def iqm_path():
    path = os.environ.get("IQ_TEST_IQM") or os.path.join(REPO, "build", "release", "tools", "iqm")
    if not os.access(path, os.X_OK):
        pytest.fail(f"iqm not found at {path}: build it (ninja -C build/release iqm) or set IQ_TEST_IQM")
    return path


def require_torch():
    if os.environ.get("IQ_TEST_REQUIRE_TORCH") == "1":
        import torch
    else:
        torch = pytest.importorskip("torch")
    _cap_torch_threads(torch)
    return torch


def _cap_torch_threads(torch):
    """PyTorch's pools default to a thread per processor; on a loaded machine the float64
    references of the gradient tests then spend most of their time waiting on each other. The tests
    use IQ_TEST_TORCH_THREADS of them (default 2); the library's own pool is not affected."""
    n = max(1, int(os.environ.get("IQ_TEST_TORCH_THREADS", "2")))
    torch.set_num_threads(n)
    try:
        torch.set_num_interop_threads(n)
    except RuntimeError:  # fixed once PyTorch has run parallel work: the intra-op cap is what counts
        pass


@pytest.fixture(scope="session")
def photographs():
    """Real photographs that scikit-image ships: (name, array) with gray and colour images."""
    from skimage import data
    return [("camera", data.camera()), ("astronaut", data.astronaut()), ("coffee", data.coffee())]


def distortions(image, seed=0):
    """Natural distortions of a uint8 photograph: Gaussian noise, Gaussian blur, JPEG at quality 20."""
    import io

    from PIL import Image
    from skimage import filters
    rng = np.random.default_rng(seed)
    colour = image.ndim == 3
    noisy = np.clip(image + rng.normal(0, 10, image.shape), 0, 255).astype(np.uint8)
    blurred = (filters.gaussian(image, 1.5, channel_axis=-1 if colour else None, preserve_range=True)
               .round().astype(np.uint8))
    buf = io.BytesIO()
    Image.fromarray(image).save(buf, format="JPEG", quality=20)
    jpeg = np.asarray(Image.open(io.BytesIO(buf.getvalue())))
    return {"noise": noisy, "blur": blurred, "jpeg": jpeg}


CPU_BUILDS = {"baseline": "libiq_cpu.so", "avx2": "libiq_cpu_avx2.so", "avx512": "libiq_cpu_avx512.so"}


@pytest.fixture(params=list(CPU_BUILDS))
def cpu_build(request):
    """Runs a test with each CPU build in turn, loaded from the folders the package searches, in
    place of the one the processor would pick. A build missing there fails the test (every build
    ships); one this processor cannot run is skipped, saying so."""
    from iq import _library
    build, name = request.param, CPU_BUILDS[request.param]
    path = _library.find_library(name)
    if path is None:
        pytest.fail(f"{name} not found in {', '.join(_library.search_dirs())}: every CPU build must be there")
    if build != "baseline":
        import ctypes
        base = _library.find_library("libiq_cpu.so")
        if base is None:
            pytest.fail(f"libiq_cpu.so not found in {', '.join(_library.search_dirs())}")
        if _library._query(ctypes.CDLL(base), f"iq_cpu_has_{build}") != 1:
            pytest.skip(f"this processor cannot run {name}")
    lib = _library.CpuLibrary(path, build)
    if os.environ.get("IQ_NUM_THREADS"):
        lib.set_num_threads(int(os.environ["IQ_NUM_THREADS"]))
    previous = _library._cpu
    _library._cpu = lib
    try:
        yield build
    finally:
        _library._cpu = previous

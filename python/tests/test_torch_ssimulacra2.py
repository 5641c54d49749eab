"""iq.torch.ssimulacra2: the numpy API's scores bit for bit for every tensor type and layout,
inside torch.compile, and its refusals; the GPU path (iq_cuda_ssimulacra2, run on the execution
layer with CPU tensors) within 1e-4 of them, with buffers from PyTorch's allocator that it keeps
within."""
import numpy as np
import pytest

from conftest import cuda_sim_path, require_torch

torch = require_torch()
import iq  # noqa: E402
import iq.torch as it  # noqa: E402
from iq.torch import _backends  # noqa: E402

pytestmark = pytest.mark.usefixtures("cpu_build")


def pair(dtype=torch.uint8, n=2, c=3, h=17, w=21):
    g = torch.Generator().manual_seed(11)
    x = torch.randint(0, 256, (n, c, h, w), generator=g, dtype=torch.int32)
    y = (x + torch.randint(-15, 16, x.shape, generator=g, dtype=torch.int32)).clamp(0, 255)
    if dtype == torch.uint8:
        return x.to(torch.uint8), y.to(torch.uint8)
    return (x.to(torch.float64) / 255).to(dtype), (y.to(torch.float64) / 255).to(dtype)


def nhwc(t):
    if t.dtype == torch.bfloat16:
        t = t.to(torch.float32)  # exact
    return t.permute(0, 2, 3, 1).numpy()


@pytest.mark.parametrize("dtype", [torch.uint8, torch.float16, torch.bfloat16, torch.float32, torch.float64])
def test_equals_the_numpy_api_bit_for_bit(dtype):
    x, y = pair(dtype)
    got = it.ssimulacra2(x, y)
    assert got.dtype == torch.float64 and got.shape == (2,)
    want = iq.ssimulacra2(nhwc(x), nhwc(y))
    assert np.array_equal(got.numpy(), want) and want.max() < 95
    # Strided views, gray, a data_range and the reductions take the same paths.
    assert np.array_equal(it.ssimulacra2(x.transpose(2, 3), y.transpose(2, 3)).numpy(),
                          iq.ssimulacra2(nhwc(x.transpose(2, 3)), nhwc(y.transpose(2, 3))))
    assert np.array_equal(it.ssimulacra2(x[:, :1], y[:, :1]).numpy(), iq.ssimulacra2(nhwc(x[:, :1]), nhwc(y[:, :1])))
    assert it.ssimulacra2(x, y, reduction="mean").item() == torch.from_numpy(want).mean().item()
    if dtype == torch.float32:
        assert np.array_equal(it.ssimulacra2(x * 4, y * 4, data_range=4.0).numpy(),
                              iq.ssimulacra2(nhwc(x * 4), nhwc(y * 4), data_range=4.0))


def test_compiled_fullgraph_gives_the_same_scores():
    x, y = pair(torch.float32)
    f = torch.compile(lambda a, b: it.ssimulacra2(a, b, reduction="sum"), fullgraph=True, backend="eager")
    assert f(x, y).item() == it.ssimulacra2(x, y, reduction="sum").item()


@pytest.mark.parametrize("shape, text", [
    ((2, 4, 16, 16), "3 channels"),
    ((2, 3, 7, 16), "at least 8x8, got 7x16"),
    ((3, 16, 16), "(N, C, H, W)"),
])
def test_bad_shapes_are_refused_naming_the_problem(shape, text):
    x = torch.zeros(shape)
    with pytest.raises(ValueError) as e:
        it.ssimulacra2(x, x)
    assert text in str(e.value)


@pytest.fixture
def gpu_sim():
    previous = it.set_gpu_simulation(cuda_sim_path())
    yield
    it.set_gpu_simulation(previous)


@pytest.mark.parametrize("dtype", [torch.uint8, torch.float16, torch.bfloat16, torch.float32, torch.float64])
def test_gpu_path_agrees_with_the_numpy_api(gpu_sim, dtype, monkeypatch):
    calls = []
    real_alloc = _backends.alloc

    def alloc(numel, dtype_, device):
        # Each buffer with a guard band that the library must leave alone.
        block = real_alloc(numel + 64, dtype_, device)
        block[numel:] = 12345
        calls.append((block, numel))
        return block[:numel]

    monkeypatch.setattr(_backends, "alloc", alloc)
    x, y = pair(dtype, n=2, h=19, w=23)
    cases = [((x, y), {}), ((x[:, :1], y[:, :1]), {}), ((x.transpose(2, 3), y.transpose(2, 3)), {})]
    if dtype == torch.float32:
        cases.append(((x * 4, y * 4), {"data_range": 4.0}))
    if dtype == torch.uint8:
        cases.append(((x, y), {"data_range": 200}))
    for (a, b), kw in cases:
        got = it.ssimulacra2(a, b, **kw)
        want = iq.ssimulacra2(nhwc(a), nhwc(b), **kw)
        assert got.dtype == torch.float64 and got.shape == (2,)
        assert np.allclose(got.numpy(), want, rtol=0, atol=1e-4), (kw, got, want)
    assert it.ssimulacra2(x, x).tolist() == [100.0, 100.0]
    assert len(calls) == 2 * (len(cases) + 1)  # workspace and scores per call: the GPU path ran
    for block, numel in calls:
        assert bool((block[numel:] == 12345).all()), (block.dtype, numel)


def test_gpu_path_refuses_small_images_naming_them(gpu_sim):
    x = torch.zeros((1, 3, 7, 16))
    with pytest.raises(ValueError) as e:
        it.ssimulacra2(x, x)
    assert "at least 8x8, got 7x16" in str(e.value)


def _gradients(x, y, **kw):
    xg, yg = x.clone().requires_grad_(True), y.clone().requires_grad_(True)
    (it.ssimulacra2(xg, yg, **kw) * torch.tensor([1.0, -0.5], dtype=torch.float64)).sum().backward()
    return xg.grad, yg.grad


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.float64])
def test_gpu_path_gradient_agrees_with_the_cpu_library(dtype, monkeypatch):
    """iq_cuda_ssimulacra2_backward through autograd against the CPU library's gradient: every
    element type, gray, a data_range, either gradient alone; buffers within their guard bands."""
    x, y = pair(dtype, n=2, h=19, w=23)
    cases = [((x, y), {}), ((x[:, :1], y[:, :1]), {})]
    if dtype in (torch.float32, torch.float64):
        cases.append(((x * 4, y * 4), {"data_range": 4.0}))
    want = [_gradients(a, b, **kw) for (a, b), kw in cases]
    calls = []
    real_alloc = _backends.alloc

    def alloc(numel, dtype_, device):
        block = real_alloc(numel + 64, dtype_, device)
        block[numel:] = 12345
        calls.append((block, numel))
        return block[:numel]

    monkeypatch.setattr(_backends, "alloc", alloc)
    previous = it.set_gpu_simulation(cuda_sim_path())
    try:
        for ((a, b), kw), (wx, wy) in zip(cases, want):
            gx, gy = _gradients(a, b, **kw)
            assert gx.dtype == dtype and gx.shape == a.shape
            for g, w in ((gx, wx), (gy, wy)):
                top = w.abs().max().item()
                assert top > 0
                assert torch.allclose(g.to(torch.float64), w.to(torch.float64), rtol=0, atol=1e-5 * top), kw
        # grad_x alone: the same values as with both.
        both_x = _gradients(x, y)[0]
        xg = x.clone().requires_grad_(True)
        (it.ssimulacra2(xg, y) * torch.tensor([1.0, -0.5], dtype=torch.float64)).sum().backward()
        assert torch.equal(xg.grad, both_x)
        identical = x.clone().requires_grad_(True)
        it.ssimulacra2(identical, x).sum().backward()
        assert torch.equal(identical.grad, torch.zeros_like(identical.grad))
    finally:
        it.set_gpu_simulation(previous)
    # Workspace and both gradients per backward call: the GPU path ran.
    assert sum(1 for block, numel in calls if block.dtype == torch.float32) >= 2 * len(cases)
    for block, numel in calls:
        assert bool((block[numel:] == 12345).all()), (block.dtype, numel)

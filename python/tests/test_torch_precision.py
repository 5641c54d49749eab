"""Half-precision inputs to iq.torch: float16 and bfloat16 tensors (and torch.autocast regions) are
measured and differentiated in float32 at every scale, so their gradient is the float32 gradient of
the same values rounded to the type. On real photographs, through the CPU library and the GPU code
path (execution layer)."""
import numpy as np
import pytest

from conftest import cuda_sim_path, require_torch

torch = require_torch()
import iq.torch as it  # noqa: E402


@pytest.fixture(params=["cpu", "gpu-sim"])
def path(request):
    previous = it.set_gpu_simulation(cuda_sim_path() if request.param == "gpu-sim" else None)
    yield request.param
    it.set_gpu_simulation(previous)


@pytest.fixture(scope="module")
def photo_batch():
    """Two 192 x 192 colour crops of photographs and a noisy, blurred version of each, in [0, 1]."""
    from skimage import data, filters
    crops = [data.astronaut()[40:232, 150:342], data.coffee()[100:292, 200:392]]
    rng = np.random.default_rng(1)
    ref, dist = [], []
    for c in crops:
        c = c.astype(np.float64) / 255
        blurred = filters.gaussian(c, 1.0, channel_axis=-1)
        dist.append(np.clip(blurred + rng.normal(0, 0.03, c.shape), 0, 1))
        ref.append(c)
    to = lambda a: torch.from_numpy(np.stack(a).transpose(0, 3, 1, 2).copy()).float()
    return to(dist), to(ref)


LOSSES = {
    "ssim": lambda x, y: it.SSIMLoss(data_range=1.0)(x, y),
    "ms_ssim": lambda x, y: it.MSSSIMLoss(data_range=1.0)(x, y),
}
# Loss scale of float16 (what a gradient scaler does: SSIM gradients per pixel are below float16's
# smallest normal number otherwise) and the bound on the relative L2 error: the type's own rounding.
CASES = {torch.float16: (4096.0, 1e-3), torch.bfloat16: (1.0, 8e-3)}


def gradient(loss, x, y, scale):
    x = x.clone().requires_grad_(True)
    (loss(x, y) * scale).backward()
    return x.grad


@pytest.mark.parametrize("dtype", list(CASES), ids=["float16", "bfloat16"])
@pytest.mark.parametrize("name", list(LOSSES))
def test_half_gradient_is_the_float32_gradient_rounded(path, photo_batch, name, dtype):
    scale, bound = CASES[dtype]
    dist, ref = photo_batch
    x, y = dist.to(dtype), ref.to(dtype)
    loss = LOSSES[name]
    g_half = gradient(loss, x, y, scale)
    assert g_half.dtype == dtype
    g32 = gradient(loss, x.float(), y.float(), scale)  # the same values, in float32
    rel = ((g_half.float() - g32).norm() / g32.norm()).item()
    floor = ((g32.to(dtype).float() - g32).norm() / g32.norm()).item()  # rounding alone
    assert rel <= bound, (rel, floor)
    assert rel <= 1.5 * floor + 1e-6, (rel, floor)
    value_half, value32 = loss(x, y).item(), loss(x.float(), y.float()).item()
    assert value_half == pytest.approx(value32, rel=1e-5, abs=1e-6)


def test_every_function_takes_half_inputs(path, photo_batch):
    dist, ref = photo_batch
    for dtype in (torch.float16, torch.bfloat16):
        x, y = dist.to(dtype), ref.to(dtype)
        xf, yf = x.float(), y.float()
        for fn in (it.ssim, it.ms_ssim, it.psnr, it.gmsd):
            got, want = fn(x, y, data_range=1.0), fn(xf, yf, data_range=1.0)
            assert got.dtype == torch.float32
            assert got.item() == pytest.approx(want.item(), rel=1e-5, abs=1e-6), (fn.__name__, dtype)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=["bfloat16", "float16"])
def test_losses_in_an_autocast_region(path, photo_batch, dtype):
    """A network's output in the autocast type against a float32 target: measured in float32, with
    the gradient reaching the network through the type."""
    dist, ref = photo_batch
    conv = torch.nn.Conv2d(3, 3, 3, padding=1)
    with torch.no_grad():
        conv.weight.zero_()
        conv.weight[:, :, 1, 1] = torch.eye(3)
        conv.bias.zero_()
    for loss in LOSSES.values():
        conv.zero_grad()
        with torch.autocast("cpu", dtype=dtype):
            out = conv(dist)
            assert out.dtype == dtype
            value = loss(out, ref)
        value.backward()
        assert torch.isfinite(value) and 0 < value.item() < 1
        assert conv.weight.grad is not None and torch.isfinite(conv.weight.grad).all()
        expected = loss(out.detach().float(), ref).item()
        assert value.item() == pytest.approx(expected, rel=1e-6)

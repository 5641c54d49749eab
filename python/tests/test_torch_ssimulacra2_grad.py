"""Gradients of iq.torch.ssimulacra2 and SSIMULACRA2Loss: the CPU library's gradient export reached
through autograd (data_range scaling, gray channels, reductions, both inputs), against central
differences of the scores, for the float types; the operators under opcheck and under
torch.compile(fullgraph=True) with no graph break and the eager results."""
import numpy as np
import pytest

from conftest import require_torch

torch = require_torch()
import iq.torch as it  # noqa: E402
from iq.torch import _ops  # noqa: E402

pytestmark = pytest.mark.usefixtures("cpu_build")


def pair(n=2, c=3, h=19, w=23, seed=5, dtype=torch.float64):
    g = torch.Generator().manual_seed(seed)
    q = torch.arange(w, dtype=torch.float64)
    r = torch.arange(h, dtype=torch.float64)[:, None]
    base = 0.5 + 0.25 * torch.sin(0.3 * q + 0.2 * r)
    x = (base + 0.08 * torch.rand((n, c, h, w), generator=g, dtype=torch.float64)).clamp(0, 1)
    y = (0.9 * x + 0.04 + 0.05 * torch.randn(x.shape, generator=g, dtype=torch.float64)).clamp(0, 1)
    return x.to(dtype), y.to(dtype)


def grads(f, x, y):
    xg, yg = x.clone().requires_grad_(True), y.clone().requires_grad_(True)
    f(xg, yg).backward()
    return xg.grad, yg.grad


@pytest.mark.parametrize("data_range", [None, 255.0])
def test_gradient_follows_central_differences_of_the_scores(data_range):
    x, y = pair()
    if data_range is not None:
        x, y = x * data_range, y * data_range
    weights = torch.tensor([1.0, -0.5], dtype=torch.float64)

    def f(a, b):
        return (it.ssimulacra2(a, b, data_range=data_range) * weights).sum()

    gx, gy = grads(f, x, y)
    assert gx.dtype == torch.float64 and gx.shape == x.shape and torch.isfinite(gx).all()
    for grad, which in ((gx, 0), (gy, 1)):
        # along the gradient itself: every sample's share adds (a random direction's shares cancel
        # far below what the float32 scores resolve)
        d = grad / grad.abs().max()
        step = 1e-3 * (data_range or 1.0)
        args = [[x, y], [x, y]]
        args[0][which] = args[0][which] + step * d
        args[1][which] = args[1][which] - step * d
        want = (f(*args[0]) - f(*args[1])).item() / (2 * step)
        got = (grad * d).sum().item()
        # the scores are float32 sums: a difference over a 1e-3 step is good to a few 1e-3
        assert abs(got - want) <= 2e-2 * abs(want), (which, got, want)


def test_gray_is_the_sum_over_its_three_repeated_channels():
    x, y = pair(c=1)

    def f(a, b):
        return it.ssimulacra2(a, b).sum()

    gx, gy = grads(f, x, y)
    rx, ry = grads(f, x.repeat(1, 3, 1, 1), y.repeat(1, 3, 1, 1))
    assert torch.allclose(gx, rx.sum(1, keepdim=True), rtol=1e-6, atol=1e-7 * gx.abs().max().item())
    assert torch.allclose(gy, ry.sum(1, keepdim=True), rtol=1e-6, atol=1e-7 * gy.abs().max().item())


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32])
def test_low_precision_inputs_get_the_float32_gradient_rounded(dtype):
    x, y = pair(dtype=dtype)
    loss = it.SSIMULACRA2Loss()
    gx, gy = grads(loss, x, y)
    assert gx.dtype == dtype and gy.dtype == dtype
    wx, wy = grads(loss, x.to(torch.float32), y.to(torch.float32))
    assert torch.equal(gx, wx.to(dtype)) and torch.equal(gy, wy.to(dtype))


def test_loss_is_one_minus_the_score_over_100_and_identical_images_give_zero_gradients():
    x, y = pair()
    loss = it.SSIMULACRA2Loss(reduction="none")(x, y)
    assert torch.equal(loss, (1 - it.ssimulacra2(y, x) / 100))
    gx, gy = grads(lambda a, b: it.SSIMULACRA2Loss()(a, b), x, x.clone())
    assert torch.equal(gx, torch.zeros_like(gx)) and torch.equal(gy, torch.zeros_like(gy))
    # The loss moves the trained image towards the target.
    gx, _ = grads(lambda a, b: it.SSIMULACRA2Loss()(a, b), y, x)
    step = y - 1e-2 * gx / gx.abs().max()
    assert it.SSIMULACRA2Loss()(step, x) < it.SSIMULACRA2Loss()(y, x)


def test_only_the_wanted_gradient_is_formed():
    x, y = pair()
    xg = x.clone().requires_grad_(True)
    it.ssimulacra2(xg, y).sum().backward()
    both_x, _ = grads(lambda a, b: it.ssimulacra2(a, b).sum(), x, y)
    assert torch.equal(xg.grad, both_x)


def test_opcheck_and_fullgraph_compile():
    x, y = pair(dtype=torch.float32)
    torch.library.opcheck(_ops.ssimulacra2, (x.clone().requires_grad_(True), y.clone().requires_grad_(True), 1.0))
    g = torch.tensor([0.5, -1.0], dtype=torch.float64)
    torch.library.opcheck(_ops.ssimulacra2_backward, (x, y, g, 1.0, True, True))
    torch.library.opcheck(_ops.ssimulacra2_backward, (x, y, g, 1.0, False, True))

    torch._dynamo.reset()
    module = it.SSIMULACRA2Loss()
    explained = torch._dynamo.explain(module)(x, y)
    assert explained.graph_break_count == 0, explained.break_reasons
    compiled = torch.compile(module, fullgraph=True)
    eager = grads(module, x, y)
    eager_loss = module(x, y)
    for _ in range(2):
        assert torch.equal(compiled(x, y), eager_loss)
        gx, gy = grads(compiled, x, y)
        assert torch.equal(gx, eager[0]) and torch.equal(gy, eager[1])


def test_double_backward_names_the_operator():
    x, y = pair(n=1)
    x.requires_grad_(True)
    (g,) = torch.autograd.grad(it.ssimulacra2(x, y).sum(), x, create_graph=True)
    with pytest.raises(RuntimeError, match=r"iq::ssimulacra2_backward.*double backward"):
        g.sum().backward()

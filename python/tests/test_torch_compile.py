"""iq.torch under torch.compile and as custom operators: fullgraph compilation with no graph break,
compiled results equal to eager ones bit for bit (values and gradients), torch.library.opcheck on
every operator, and double backward refused with the operator named. On the CPU library and on the
GPU code path (execution layer)."""
import pytest

from conftest import cuda_sim_path, require_torch

torch = require_torch()
import iq.torch as it  # noqa: E402
from iq.torch import _ops  # noqa: E402


@pytest.fixture(params=["cpu", "gpu-sim"])
def path(request):
    previous = it.set_gpu_simulation(cuda_sim_path() if request.param == "gpu-sim" else None)
    yield request.param
    it.set_gpu_simulation(previous)


def pair(shape, seed=0, dtype=torch.float32):
    g = torch.Generator().manual_seed(seed)
    x = torch.rand(shape, generator=g, dtype=torch.float64)
    y = (x + torch.randn(shape, generator=g, dtype=torch.float64) * 0.1).clamp(0, 1)
    return x.to(dtype), y.to(dtype)


class Losses(torch.nn.Module):
    """Every differentiable entry point in one module: the functions and both loss modules."""

    def __init__(self, win):
        super().__init__()
        self.ssim_loss = it.SSIMLoss(data_range=1.0)
        self.ms_loss = it.MSSSIMLoss(data_range=1.0, win_size=7, weights=(0.2, 0.3, 0.5))
        self.win = win

    def forward(self, x, y):
        return torch.stack([
            self.ssim_loss(x, y),
            self.ms_loss(x, y),
            1 - it.ssim(x, y, data_range=1.0, win=self.win),
            1 - it.ms_ssim(x, y, data_range=1.0, win_size=5, weights=(0.5, 0.5)),
            it.psnr(x, y, data_range=1.0) * 0,   # measurements compile too
            it.gmsd(x, y, data_range=1.0) * 0,
        ])


def run(fn, x, y):
    xg, yg = x.clone().requires_grad_(True), y.clone().requires_grad_(True)
    out = fn(xg, yg)
    (out * torch.arange(1, out.numel() + 1, dtype=out.dtype)).sum().backward()
    return out.detach(), xg.grad, yg.grad


def test_fullgraph_compile_has_no_graph_break_and_equals_eager(path):
    torch._dynamo.reset()
    x, y = pair((2, 3, 40, 44))
    module = Losses(torch.tensor([0.1, 0.2, 0.4, 0.2, 0.1]))
    explained = torch._dynamo.explain(module)(x, y)
    assert explained.graph_break_count == 0, explained.break_reasons
    assert explained.graph_count == 1
    compiled = torch.compile(module, fullgraph=True)
    eager_out, eager_gx, eager_gy = run(module, x, y)
    for _ in range(2):  # the first call compiles, the second runs the cached graph
        out, gx, gy = run(compiled, x, y)
        assert torch.equal(out, eager_out)
        assert torch.equal(gx, eager_gx)
        assert torch.equal(gy, eager_gy)


def opcheck_cases():
    x, y = pair((2, 2, 24, 26), seed=3)
    win = torch.tensor([0.25, 0.5, 0.25])
    g = torch.randn((2, 2, 2, 2), dtype=torch.float64)
    return [
        (_ops.ssim_terms, (x, y, None, 11, 1.5, 1.0, 0.01, 0.03, 1, False, "ssim")),
        (_ops.ssim_terms, (x, y, win, 3, 0.0, 1.0, 0.01, 0.03, 2, True, "ms_ssim")),
        (_ops.ssim_terms_backward, (x, y, g, win, 3, 0.0, 1.0, 0.01, 0.03, 2, True, "ms_ssim", True, True)),
        (_ops.ssim_terms_backward, (x, y, g[:1], None, 7, 1.5, 1.0, 0.01, 0.03, 1, False, "ssim", False, True)),
        (_ops.ms_ssim, (x, y, win, 3, 0.0, 1.0, 0.01, 0.03, [0.25, 0.75], "ms_ssim")),
        (_ops.ms_ssim_backward, (x, y, g[0, 0], win, 3, 0.0, 1.0, 0.01, 0.03, [0.25, 0.75], "ms_ssim", True, True)),
        (_ops.ms_ssim_backward, (x, y, g[0, 0], None, 5, 1.5, 1.0, 0.01, 0.03, [0.5, 0.5], "ms_ssim", True, False)),
        (_ops.psnr, (x, y, 1.0)),
        (_ops.gmsd, (x, y, 170.0 / 255 ** 2, True)),
    ]


@pytest.mark.parametrize("case", range(9))
def test_opcheck(path, case):
    op, args = opcheck_cases()[case]
    if op in (_ops.ssim_terms, _ops.ms_ssim):
        args = (args[0].clone().requires_grad_(True), args[1].clone().requires_grad_(True)) + args[2:]
    torch.library.opcheck(op, args)


def test_double_backward_names_the_operator(path):
    x, y = pair((1, 1, 24, 24))
    x.requires_grad_(True)
    (g,) = torch.autograd.grad(it.ssim(x, y, data_range=1.0), x, create_graph=True)
    with pytest.raises(RuntimeError, match=r"iq::ssim_terms_backward .*double backward"):
        g.sum().backward()
    x, y = pair((1, 1, 48, 48))
    x.requires_grad_(True)
    (g,) = torch.autograd.grad(it.ms_ssim(x, y, data_range=1.0, win_size=3, weights=(0.5, 0.5)), x,
                               create_graph=True)
    with pytest.raises(RuntimeError, match=r"iq::ms_ssim_backward \(ms_ssim\).*double backward"):
        g.sum().backward()


def test_an_older_pytorch_is_refused_in_one_line():
    """iq.torch's operators need torch.library.custom_op (PyTorch 2.4): an older PyTorch gets an
    ImportError naming the version and the extra, not an AttributeError deep inside."""
    import os
    import subprocess
    import sys
    code = "import torch; torch.__version__ = '1.13.1+cpu'\nimport iq.torch"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=dict(os.environ))
    assert out.returncode != 0
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: iq.torch needs PyTorch 2.4 or newer"), out.stderr
    assert "found 1.13.1+cpu" in last and "iq[torch]" in last

"""iq.torch on CPU tensors: through the CPU library ("cpu") and through the GPU code path on the
execution layer ("gpu-sim", whose device pointers are host pointers). Gradients are checked
against central finite differences of a float64 SSIM written here in plain PyTorch."""
import math

import numpy as np
import pytest

from conftest import cuda_sim_path, require_torch

torch = require_torch()
import iq  # noqa: E402
import iq.torch as it  # noqa: E402
import references as ref  # noqa: E402
from iq.torch import _backends, _ops  # noqa: E402

BACKENDS = ["cpu", "gpu-sim"]


@pytest.fixture(params=BACKENDS)
def backend(request):
    previous = it.set_gpu_simulation(cuda_sim_path() if request.param == "gpu-sim" else None)
    yield request.param
    it.set_gpu_simulation(previous)


@pytest.fixture
def gpu_sim():
    previous = it.set_gpu_simulation(cuda_sim_path())
    yield
    it.set_gpu_simulation(previous)


def gradient_backends():
    """Both paths, whatever was loaded: every CPU build exports its gradients, so a CPU library
    without them (or an export the package looks for under a wrong name) fails these tests rather
    than leaving them out."""
    return ["gpu-sim", "cpu"]


def pair(shape, seed=0, dtype=torch.float32, scale=255.0):
    g = torch.Generator().manual_seed(seed)
    x = torch.rand(shape, generator=g, dtype=torch.float64) * scale
    y = (x + torch.randn(shape, generator=g, dtype=torch.float64) * scale * 0.1).clamp(0, scale)
    return x.to(dtype), y.to(dtype)


def test_forward_equals_the_numpy_api(backend):
    x, y = pair((2, 3, 40, 48))
    xn, yn = x.numpy(), y.numpy()
    per_image = it.ssim(x, y, size_average=False).double()
    expected = iq.ssim(xn, yn, data_range=255)
    tol = 0 if backend == "cpu" else 1e-6  # same library call on the CPU; the GPU path rounds its own way
    np.testing.assert_allclose(per_image.numpy(), expected, rtol=0, atol=max(tol, 1e-7))
    assert abs(it.ssim(x, y).item() - expected.mean()) <= 1e-6
    np.testing.assert_allclose(it.psnr(x, y, reduction="none").double().numpy(),
                               iq.psnr(xn, yn, data_range=255), rtol=0, atol=1e-4)
    np.testing.assert_allclose(it.gmsd(x, y, reduction="none").double().numpy(),
                               iq.gmsd(xn, yn, data_range=255), rtol=0, atol=1e-6)
    big_x, big_y = pair((1, 2, 180, 190), seed=1)
    assert abs(it.ms_ssim(big_x, big_y).item() - iq.ms_ssim(big_x.numpy(), big_y.numpy(), data_range=255)) <= 1e-6


def test_float64_results_keep_their_precision(backend):
    x, y = pair((1, 1, 32, 32), dtype=torch.float64)
    s = it.ssim(x, y)
    assert s.dtype == torch.float64
    assert abs(s.item() - iq.ssim(x.numpy(), y.numpy(), data_range=255)) <= 1e-7


def test_element_types(backend):
    x, y = pair((1, 2, 24, 24))
    x, y = x.round(), y.round()  # representable in every type below
    expected = it.ssim(x, y).item()
    for dtype in (torch.uint8, torch.float16, torch.bfloat16, torch.float64):
        got = it.ssim(x.to(dtype), y.to(dtype)).item()
        assert got == pytest.approx(expected, abs=2e-3 if dtype == torch.bfloat16 else 1e-6), dtype


def test_data_range_and_constants(backend):
    x, y = pair((1, 1, 30, 30), scale=1.0)
    assert it.ssim(x, y, data_range=1.0).item() == pytest.approx(it.ssim(x * 255, y * 255).item(), abs=1e-6)
    a = it.ssim(x, y, data_range=1.0, K=(0.05, 0.1)).item()
    b = iq.ssim(x.numpy(), y.numpy(), data_range=1.0, K1=0.05, K2=0.1)
    assert a == pytest.approx(b, abs=1e-6)


def central_differences(f, t, eps=1e-4):
    """d f / d t of a scalar float64 function, every element, by central differences."""
    grad = torch.zeros_like(t)
    flat, g = t.view(-1), grad.view(-1)
    for i in range(flat.numel()):
        keep = flat[i].item()
        flat[i] = keep + eps
        hi = f().item()
        flat[i] = keep - eps
        lo = f().item()
        flat[i] = keep
        g[i] = (hi - lo) / (2 * eps)
    return grad


WINDOWS = {
    "symmetric": ref.gaussian(5, 1.0),
    "asymmetric": np.array([0.05, 0.1, 0.2, 0.3, 0.35]),
}


def reference_weights(win):
    return torch.tensor(np.asarray(win, np.float32).astype(np.float64))


@pytest.mark.parametrize("window", list(WINDOWS))
@pytest.mark.parametrize("which", ["x", "y", "both"])
@pytest.mark.parametrize("path", gradient_backends())
def test_ssim_gradient_equals_finite_differences(path, which, window):
    it.set_gpu_simulation(cuda_sim_path() if path == "gpu-sim" else None)
    try:
        win = WINDOWS[window]
        x, y = pair((2, 2, 11, 13), seed=4, dtype=torch.float64)
        x, y = x.requires_grad_(which in ("x", "both")), y.requires_grad_(which in ("y", "both"))
        # Unequal upstream weights per image: the gradient must reach the right planes.
        weights = torch.tensor([1.0, -2.5], dtype=torch.float64)
        loss = (it.ssim(x, y, size_average=False, win=win) * weights).sum()
        loss.backward()
        w = reference_weights(win)
        f = lambda: (ref.torch_ssim_cs_planes(xd, yd, w, 6.5025, 58.5225)[0].mean(dim=1) * weights).sum()
        xd, yd = x.detach().clone(), y.detach().clone()
        for name, t, target in (("x", x, xd), ("y", y, yd)):
            if not t.requires_grad:
                assert t.grad is None
                continue
            fd = central_differences(f, target)
            scale = fd.abs().max().item()
            err = (t.grad - fd).abs().max().item()
            assert err <= 1e-3 * scale, (name, err, scale)
    finally:
        it.set_gpu_simulation(None)


def composed_ms_ssim(x, y, weights):
    """Per-image MS-SSIM as iq.torch formed it before one library call did the pyramid: SSIM and CS
    of every scale from iq::ssim_terms, the weighted product in PyTorch (autograd through it)."""
    terms = _ops.ssim_terms(x, y, None, 11, 1.5, 255.0, 0.01, 0.03, len(weights), True, "ms_ssim")
    chosen = torch.cat([terms[:-1, 1], terms[-1:, 0]], dim=0)
    w = torch.tensor(weights, dtype=torch.float64).view(-1, 1, 1)
    return torch.prod(torch.relu(chosen) ** w, dim=0).mean(dim=1)


def test_ms_ssim_equals_the_per_scale_composition(backend):
    """The one-call pyramid against SSIM and CS composed scale by scale: the same values and, to
    float32 rounding of the per-scale upstream values, the same gradients of both inputs; on the
    CPU the same bits as iq.ms_ssim. Odd sizes drop rows and columns on the way down."""
    x, y = pair((2, 3, 181, 190), seed=6)
    y[1, 2] = 255 - x[1, 2]  # a plane whose CS is negative: no gradient through it
    upstream = torch.tensor([1.0, -0.5], dtype=torch.float64)
    got, want = [], []
    for fn, out in ((lambda a, b: it.ms_ssim(a, b, size_average=False).double(), got),
                    (lambda a, b: composed_ms_ssim(a, b, list(iq._defaults.MS_SSIM_WEIGHTS)), want)):
        a, b = x.clone().requires_grad_(True), y.clone().requires_grad_(True)
        value = fn(a, b)
        (value * upstream).sum().backward()
        out.extend([value.detach(), a.grad, b.grad])
    torch.testing.assert_close(got[0], want[0], rtol=1e-7, atol=0)
    if backend == "cpu":
        per_image = iq.ms_ssim(x.numpy(), y.numpy(), data_range=255)
        assert np.array_equal(got[0].float().double().numpy(), np.asarray(per_image, np.float32).astype(np.float64))
    for g, w in zip(got[1:], want[1:]):
        assert g.dtype == torch.float32
        scale = w.abs().max().item()
        assert (g - w).abs().max().item() <= 1e-6 * scale
        assert torch.all(g[1, 2] == 0)


def test_ms_ssim_is_one_library_call_each_way(backend, monkeypatch):
    """MS-SSIM's forward is one iq_cpu_ms_ssim (iq_cuda_ms_ssim) call and its gradient one
    iq_cpu_ms_ssim_backward (iq_cuda_ms_ssim_backward) call: no per-scale calls, no pooling in
    between."""
    lib = iq._library.cpu() if backend == "cpu" else iq._library.cuda(cuda_sim_path())
    calls = []
    for name in ("ssim", "ssim_cs", "ssim_cs_backward", "ssim_backward", "ms_ssim", "ms_ssim_backward"):
        fn = getattr(lib, name)
        monkeypatch.setattr(lib, name, lambda *a, _fn=fn, _name=name: calls.append(_name) or _fn(*a))
    x, y = pair((2, 3, 176, 176), seed=7)
    x.requires_grad_(True)
    it.MSSSIMLoss()(x, y).backward()
    assert calls == ["ms_ssim", "ms_ssim_backward"]
    assert x.grad is not None and torch.isfinite(x.grad).all()


@pytest.mark.parametrize("path", gradient_backends())
def test_ms_ssim_gradient_equals_finite_differences(path):
    it.set_gpu_simulation(cuda_sim_path() if path == "gpu-sim" else None)
    try:
        win = WINDOWS["asymmetric"][1:4] / WINDOWS["asymmetric"][1:4].sum()  # 3 taps, asymmetric
        weights = (0.3, 0.3, 0.4)
        x, y = pair((1, 2, 24, 26), seed=5, dtype=torch.float64)
        x.requires_grad_(True)
        y.requires_grad_(True)
        it.ms_ssim(x, y, win=win, weights=weights).backward()
        w = reference_weights(win)
        xd, yd = x.detach().clone(), y.detach().clone()
        f = lambda: ref.torch_ms_ssim(xd, yd, w, 6.5025, 58.5225, weights).mean()
        for name, t, target in (("x", x, xd), ("y", y, yd)):
            fd = central_differences(f, target)
            err = (t.grad - fd).abs().max().item()
            assert err <= 1e-3 * fd.abs().max().item(), (name, err)
    finally:
        it.set_gpu_simulation(None)


def test_cpu_gradient_without_the_export_says_so(monkeypatch):
    it.set_gpu_simulation(None)
    lib = iq._library.cpu()
    monkeypatch.setattr(lib, "ssim_cs_backward", None)
    x, y = pair((1, 1, 16, 16))
    x.requires_grad_(True)
    s = it.ssim(x, y)  # the forward is fine
    with pytest.raises(NotImplementedError, match="iq_cpu_ssim_cs_backward"):
        s.backward()
    assert x.grad is None


def test_gpu_path_buffers_are_large_enough(gpu_sim, monkeypatch):
    """Every buffer the GPU path allocates gets a guard band; the library must write none of it."""
    guarded = []
    real_alloc = _backends.alloc

    def alloc(numel, dtype, device):
        block = real_alloc(numel + 64, dtype, device)
        block[numel:] = 12345
        guarded.append((block, numel))
        return block[:numel]

    monkeypatch.setattr(_backends, "alloc", alloc)
    x, y = pair((2, 3, 70, 45))
    x.requires_grad_(True)
    y.requires_grad_(True)
    it.ssim(x, y).backward()
    it.ms_ssim(*pair((1, 1, 180, 176)), win_size=11)
    it.psnr(x.detach(), y.detach())
    it.gmsd(x.detach(), y.detach())
    it.gmsd(x.detach(), y.detach(), downsample=False)
    assert len(guarded) >= 12
    for block, numel in guarded:
        assert bool((block[numel:] == 12345).all()), (block.dtype, numel)


@pytest.mark.parametrize("path", gradient_backends())
def test_ssim_loss_trains(path):
    it.set_gpu_simulation(cuda_sim_path() if path == "gpu-sim" else None)
    try:
        train_a_few_steps()
    finally:
        it.set_gpu_simulation(None)


def train_a_few_steps():
    target, _ = pair((2, 1, 32, 32), seed=6, scale=1.0)
    image = torch.full_like(target, 0.5, requires_grad=True)
    loss_fn = it.SSIMLoss(data_range=1.0)
    optimiser = torch.optim.Adam([image], lr=0.05)
    losses = []
    for _ in range(30):
        optimiser.zero_grad()
        loss = loss_fn(image, target)
        loss.backward()
        optimiser.step()
        losses.append(loss.item())
    assert losses[-1] < 0.5 * losses[0], losses
    assert it.MSSSIMLoss(reduction="none")(*pair((3, 1, 176, 180))).shape == (3,)


def test_losses_and_reductions(backend):
    x, y = pair((3, 2, 20, 20))
    per_image = it.ssim(x, y, size_average=False)
    assert torch.allclose(it.SSIMLoss(reduction="none")(x, y), 1 - per_image)
    assert torch.allclose(it.SSIMLoss(reduction="sum")(x, y), (1 - per_image).sum())
    assert torch.allclose(it.SSIMLoss()(x, y), (1 - per_image).mean())
    assert torch.allclose(it.psnr(x, y, reduction="sum"), it.psnr(x, y, reduction="none").sum())
    with pytest.raises(ValueError, match="reduction"):
        it.SSIMLoss(reduction="max")


Z20 = (torch.zeros(1, 1, 20, 20), torch.zeros(1, 1, 20, 20))
Z200 = (torch.zeros(1, 1, 200, 200), torch.zeros(1, 1, 200, 200))
ERRORS = [
    (lambda: it.ssim(torch.zeros(1, 1, 20, 20), torch.zeros(1, 1, 20, 21)), ValueError, "same shape"),
    (lambda: it.ssim(torch.zeros(1, 20, 20), torch.zeros(1, 20, 20)), ValueError, "(N, C, H, W)"),
    (lambda: it.ssim(torch.zeros(1, 1, 20, 20), torch.zeros(1, 1, 20, 20, dtype=torch.float64)), TypeError,
     "same dtype"),
    (lambda: it.ssim(torch.zeros(1, 1, 20, 20, dtype=torch.int32), torch.zeros(1, 1, 20, 20, dtype=torch.int32)),
     TypeError, "torch.int32"),
    (lambda: it.ssim(torch.zeros(1, 1, 8, 20), torch.zeros(1, 1, 8, 20)), ValueError, "unsupported shape"),
    (lambda: it.ssim(torch.zeros(1, 1, 20, 20), torch.zeros(1, 1, 20, 20), win_size=13), ValueError,
     "unsupported window size"),
    (lambda: it.ms_ssim(torch.zeros(1, 1, 100, 100), torch.zeros(1, 1, 100, 100)), ValueError, "176x176"),
    (lambda: it.gmsd(torch.zeros(1, 1, 5, 5), torch.zeros(1, 1, 5, 5)), ValueError, "unsupported shape"),
    (lambda: it.ssim(np.zeros((1, 1, 20, 20)), torch.zeros(1, 1, 20, 20)), TypeError, "tensors"),
    # Parameters are checked before anything is built from them (a 3e7-tap window took seconds and
    # gigabytes before the library refused it), and name the argument.
    (lambda: it.ssim(*Z20, win_size=3 * 10**7), ValueError, "win_size=30000000"),
    (lambda: it.ms_ssim(*Z20, win_size=3 * 10**7), ValueError, "win_size=30000000"),
    (lambda: it.SSIMLoss(win_size=3 * 10**7)(*Z20), ValueError, "win_size=30000000"),
    (lambda: it.ssim(*Z20, win_size=1.5), TypeError, "win_size must be an integer"),
    (lambda: it.ssim(*Z20, win_size=True), TypeError, "win_size must be an integer"),
    (lambda: it.ssim(*Z20, win_size=0), ValueError, "win_size=0"),
    (lambda: it.ssim(*Z20, win_sigma=0), ValueError, "win_sigma must be positive"),
    (lambda: it.ms_ssim(*Z200, win_sigma=-1.0), ValueError, "win_sigma must be positive"),
    (lambda: it.ssim(*Z20, win_sigma=float("inf")), ValueError, "win_sigma must be finite"),
    (lambda: it.ssim(*Z20, win_sigma=1e-300), ValueError, "win_sigma=1e-300"),
    (lambda: it.ssim(*Z20, win_size=4, win_sigma=0.01), ValueError, "win_sigma=0.01 is too small"),
    (lambda: it.ssim(*Z20, data_range=0), ValueError, "data_range must be positive"),
    (lambda: it.ssim(*Z20, data_range=1e300), ValueError, "data_range=1e+300"),
    (lambda: it.ssim(*Z20, data_range=1e25), ValueError, "data_range=1e+25 with K1=0.01"),
    (lambda: it.ssim(*Z20, data_range="255"), TypeError, "data_range must be a real number"),
    (lambda: it.ssim(*Z20, K=(0.01,)), TypeError, "K must be a pair"),
    (lambda: it.ssim(*Z20, K=(0.01, 0.0)), ValueError, "K[1] must be positive"),
    (lambda: it.ssim(*Z20, win=torch.ones(20) / 20), ValueError, "unsupported window size"),
    (lambda: it.gmsd(*Z20, data_range=0), ValueError, "data_range must be positive"),
    (lambda: it.gmsd(*Z20, data_range=-255), ValueError, "data_range must be positive"),
    (lambda: it.gmsd(*Z20, c=float("nan")), ValueError, "c must be finite"),
    (lambda: it.psnr(*Z20, data_range=float("nan")), ValueError, "data_range must be finite"),
    (lambda: it.psnr(*Z20, reduction="max"), ValueError, "reduction"),
    (lambda: it.gmsd(*Z20, reduction="max"), ValueError, "reduction"),
    (lambda: it.ms_ssim(*Z200, weights=[]), ValueError, "ms_ssim: weights must name at least one scale"),
    (lambda: it.ms_ssim(*Z200, weights=[0.5, -0.5]), ValueError, "weights must not be negative"),
    (lambda: it.ms_ssim(*Z200, weights=[0.5, float("nan")]), ValueError, "weights must be finite"),
    (lambda: it.ms_ssim(*Z200, weights=["a"]), TypeError, "weights must be a sequence of real numbers"),
    (lambda: it.MSSSIMLoss(weights=[0.1] * 17)(*Z200), ValueError, "at most 16"),
    (lambda: it.ssim(*Z20, K=(-0.01, 0.03)), ValueError, "ssim: K[0] must not be negative"),
]


def test_keyword_checks_follow_the_catalog(monkeypatch):
    """Types and lower bounds of the keywords come from the metric catalog (iq._checks.option):
    a stricter catalog makes iq.torch stricter, its errors naming the torch keyword."""
    import re
    real = iq._catalog.option

    def stricter(name):
        spec = dict(real(name))
        if name in ("data_range", "sigma", "c", "K1", "K2"):
            spec["min"], spec["min_inclusive"] = 2.0, True
        return spec

    monkeypatch.setattr(iq._catalog, "option", stricter)
    K = (3.0, 3.0)
    cases = [(lambda: it.ssim(*Z20, data_range=1.5, K=K), "ssim: data_range must be at least 2"),
             (lambda: it.ssim(*Z20, win_sigma=1.5, K=K), "ssim: win_sigma must be at least 2"),
             (lambda: it.gmsd(*Z20, c=1.0), "gmsd: c must be at least 2"),
             (lambda: it.ssim(*Z20, K=(1.0, 3.0)), "ssim: K[0] must be at least 2"),
             (lambda: it.ms_ssim(*Z200, K=(3.0, 1.0)), "ms_ssim: K[1] must be at least 2")]
    for call, words in cases:
        with pytest.raises(ValueError, match=re.escape(words)):
            call()
    it.ssim(*Z20, win_size=7, win_sigma=2.5, data_range=2.0, K=(2.0, 2.0))  # at the bounds: accepted


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_bad_input_raises(backend, case, monkeypatch):
    fn, exc, words = ERRORS[case]

    def no_window(*args):
        raise AssertionError("a window was built before the arguments were checked")

    monkeypatch.setattr(iq._defaults, "gaussian_window", no_window)
    with pytest.raises(exc) as info:
        fn()
    assert words in str(info.value)


def test_bad_parameters_raise_the_same_after_good_ones(backend):
    """No cache answers before the check: the same refusal in a fresh state and after valid calls."""
    x, y = pair((1, 1, 20, 20))
    it.ssim(x, y, win_size=3)
    it.ssim(x, y, win_size=11, win_sigma=1.5)
    for bad, exc in (({"win_size": True}, TypeError), ({"win_size": 1.0}, TypeError),
                     ({"win_sigma": 0}, ValueError)):
        with pytest.raises(exc, match="win_s"):
            it.ssim(x, y, **bad)


def test_even_window_is_refused_by_the_gpu_path_only(gpu_sim):
    x, y = pair((1, 1, 20, 20))
    with pytest.raises(ValueError, match="unsupported window size"):
        it.ssim(x, y, win=np.full(4, 0.25))
    it.set_gpu_simulation(None)
    assert 0 < it.ssim(x, y, win=np.full(4, 0.25)).item() < 1  # the CPU library takes 1..11 taps


# Operations that read no samples: views, numpy hand-offs, allocation.
METADATA_OPS = {"aten::resolve_neg", "aten::resolve_conj", "aten::lift_fresh", "aten::view", "aten::empty",
                "aten::as_strided", "aten::alias", "aten::detach", "aten::_reshape_alias", "aten::reshape",
                "aten::empty_strided", "aten::select", "aten::slice", "aten::unsqueeze", "aten::expand",
                "aten::new_empty"}


def test_no_pytorch_work_on_images_inside_the_cpu_operators():
    """One pool at a time: inside the library operators on the CPU path, no PyTorch operation
    touches an image-sized tensor (conversions, copies and the MS-SSIM pyramid go through numpy on
    the calling thread), so PyTorch's worker pool is not woken to spin beside the library's. The
    input is float16 and not dense, which needs a copy and a conversion."""
    from torch.profiler import ProfilerActivity, profile
    it.set_gpu_simulation(None)
    base, y = pair((2, 3, 180, 184), dtype=torch.float16)
    x = base.transpose(2, 3).contiguous().transpose(2, 3).requires_grad_(True)
    assert not x.is_contiguous()
    with profile(activities=[ProfilerActivity.CPU], record_shapes=True) as prof:
        (it.ms_ssim(x, y) + it.ssim(x, y) + it.psnr(x, y) + it.gmsd(x, y)).backward()
    events = prof.events()
    inside = set()
    for e in events:
        if e.name.startswith("iq::"):
            stack = list(e.cpu_children)
            while stack:
                child = stack.pop()
                if child.name.startswith("GeneratedBackwardFor"):
                    continue  # autograd's wrapper: the gradient's conversion to the input type, after the call
                inside.add(child)
                stack.extend(child.cpu_children)
    assert {e.name for e in events if e.name.startswith("iq::")} >= {"iq::ssim_terms", "iq::ssim_terms_backward",
                                                                      "iq::psnr", "iq::gmsd"}
    big = {e.name for e in inside
           if not (e.name == "aten::to" and not e.cpu_children)  # to its own type: no copy
           and any(math.prod(s) >= 1000 for s in e.input_shapes if isinstance(s, (list, tuple)) and s)}
    assert not big - METADATA_OPS, sorted(big - METADATA_OPS)


def test_pytorch_threads_are_restored_after_concurrent_calls():
    """Losses measured from several Python threads at once leave PyTorch's thread setting as it
    was (each call keeps PyTorch's pool idle while the library runs)."""
    import threading
    it.set_gpu_simulation(None)
    previous = torch.get_num_threads()
    torch.set_num_threads(3)
    try:
        x, y = pair((2, 1, 180, 180))
        errors = []

        def work():
            try:
                for _ in range(10):
                    it.ms_ssim(x, y)
                    it.ssim(x, y)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not errors
        assert torch.get_num_threads() == 3
    finally:
        torch.set_num_threads(previous)

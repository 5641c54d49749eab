"""The library calls as PyTorch custom operators, so that torch.compile keeps them in its graph
(shapes come from the fake implementations) and autograd reaches the library's gradients.

  iq::ssim_terms(x, y, win, win_size, win_sigma, data_range, k1, k2, levels, want_cs, func)
      -> (levels, 2, N, C) float64: SSIM and CS means of every plane at each scale of the pyramid
         (2 x 2 averaging in double between scales, rounded to float32, as the numpy API does);
         with want_cs False (one level) the CS row is zeros.
  iq::ssim_terms_backward(x, y, grad, ..., need_x, need_y) -> (grad_x, grad_y) float32 (an empty
      tensor for the one not needed): the gradient of sum(grad * terms), through every scale.
  iq::ms_ssim(x, y, win, win_size, win_sigma, data_range, k1, k2, weights, func) -> (N, C) float64:
      per-plane MS-SSIM, the whole pyramid in one library call (iq_cpu_ms_ssim / iq_cuda_ms_ssim).
  iq::ms_ssim_backward(x, y, grad, ..., need_x, need_y) -> (grad_x, grad_y) float32: its gradient,
      in one library call (iq_cpu_ms_ssim_backward / iq_cuda_ms_ssim_backward).
  iq::psnr, iq::gmsd: measurements (no gradient).
  iq::ssimulacra2(x, y, data_range) -> (N,) float64: SSIMULACRA2 of (N, 3 or 1, H, W) R'G'B'
      tensors (no gradient), the same samples as iq.ssimulacra2: CPU tensors by the CPU library
      (its scores bit for bit), CUDA tensors on their device by iq_cuda_ssimulacra2.

win is the explicit 1-D float32 window on the CPU, or None for the Gaussian of win_size taps and
win_sigma. func names the Python function in error messages. Every pyramid level after the first
is float32 whatever the input type, so float16 and bfloat16 inputs are pooled and differentiated
in float32; the library reads the first level in the input's own type.
"""
from typing import List, Optional, Tuple

import numpy as np
import torch
from torch import Tensor

from .. import _defaults, _library
from .._metrics import downsample_2x2
from . import _backends

_settings_cache = {}


def settings(win, win_size, win_sigma, data_range, k1, k2):
    shift, c1, c2 = _defaults.ssim_constants(data_range, k1, k2)
    if win is not None:
        return _backends.SsimSettings(win.numpy(), shift, c1, c2)
    key = (win_size, win_sigma, data_range, k1, k2)
    s = _settings_cache.get(key)
    if s is None:
        s = _backends.SsimSettings(_defaults.gaussian_window(win_size, win_sigma), shift, c1, c2)
        if len(_settings_cache) < 256:
            _settings_cache[key] = s
    return s


def _dense(t):
    return t if t.is_contiguous() else t.contiguous()


def downsample(t, host):
    """2 x 2 block averages, ((a00 + a01) + (a10 + a11)) * 0.25 in double, rounded to float32; an odd
    last row or column is dropped. With host (the CPU library's path) through numpy, the numpy API's
    own function: one thread, so PyTorch's pool stays idle while the library's runs. Otherwise
    (the GPU path) with tensor operations on the tensor's device."""
    if host:
        if t.dtype == torch.bfloat16:  # numpy has no bfloat16; float32 holds it exactly
            t = float32(t, host)
        return torch.from_numpy(downsample_2x2(t.numpy()))
    h2, w2 = t.shape[-2] // 2, t.shape[-1] // 2
    p = t[..., :2 * h2, :2 * w2]
    total = p[..., 0::2, 0::2].to(torch.float64, copy=True)
    total += p[..., 0::2, 1::2]
    bottom = p[..., 1::2, 0::2].to(torch.float64, copy=True)
    bottom += p[..., 1::2, 1::2]
    total += bottom
    total *= 0.25
    return total.to(torch.float32)


def add_upsampled(target, grad, host):
    """target += the gradient of downsample: each output's gradient spread as a quarter over its
    2 x 2 block (nothing for a dropped row or column). float32 tensors; host as for downsample."""
    h2, w2 = grad.shape[-2], grad.shape[-1]
    if host:
        t, q = target.numpy(), grad.numpy() * np.float32(0.25)
        for r in (0, 1):
            for c in (0, 1):
                t[..., r:2 * h2:2, c:2 * w2:2] += q
        return
    blocks = target[..., :2 * h2, :2 * w2].unflatten(-1, (w2, 2)).unflatten(-3, (h2, 2))
    blocks += (grad * 0.25)[..., :, None, :, None]


def _as_numpy(t):
    """A CPU tensor's samples as a numpy array (bfloat16, which numpy lacks, as its 16-bit patterns)."""
    return t.view(torch.int16).numpy() if t.dtype == torch.bfloat16 else t.numpy()


def dense(t, host):
    """t as a dense tensor of its type. On the host path copies go through numpy, on one thread:
    PyTorch's operations would start its worker pool, which then spins beside the library's."""
    if t.is_contiguous():
        return t
    if not host:
        return t.contiguous()
    out = torch.from_numpy(np.ascontiguousarray(_as_numpy(t)))
    return out.view(torch.bfloat16) if t.dtype == torch.bfloat16 else out


def float32(t, host):
    """t as a dense float32 tensor (exact for every input type but float64), through numpy on the
    host path as dense() does."""
    if t.dtype == torch.float32:
        return dense(t, host)
    if not host:
        return t.to(torch.float32).contiguous()
    a = _as_numpy(t)
    if t.dtype == torch.bfloat16:  # a bfloat16 is the upper half of the float32 of the same value
        wide = a.astype(np.uint16).astype(np.uint32)
        wide <<= 16
        return torch.from_numpy(wide.view(np.float32))
    return torch.from_numpy(np.ascontiguousarray(a, dtype=np.float32))


@torch.library.custom_op("iq::ssim_terms", mutates_args=())
def ssim_terms(x: Tensor, y: Tensor, win: Optional[Tensor], win_size: int, win_sigma: float,
               data_range: float, k1: float, k2: float, levels: int, want_cs: bool,
               func: str) -> Tensor:
    s = settings(win, win_size, win_sigma, data_range, k1, k2)
    backend = _backends.for_tensor(x)
    host = backend.name == "cpu"
    n, c = x.shape[0], x.shape[1]
    out = torch.zeros((levels, 2, n, c), dtype=torch.float64, device=x.device)
    xs, ys = dense(x, host), dense(y, host)
    for level in range(levels):
        ssim, cs = backend.ssim_cs(func, xs, ys, s, want_cs or levels > 1)
        out[level, 0] = ssim
        if cs is not None:
            out[level, 1] = cs
        if level + 1 < levels:
            xs, ys = downsample(xs, host), downsample(ys, host)
    return out


@ssim_terms.register_fake
def _(x, y, win, win_size, win_sigma, data_range, k1, k2, levels, want_cs, func):
    return x.new_empty((levels, 2, x.shape[0], x.shape[1]), dtype=torch.float64)


@torch.library.custom_op("iq::ssim_terms_backward", mutates_args=())
def ssim_terms_backward(x: Tensor, y: Tensor, grad: Tensor, win: Optional[Tensor], win_size: int,
                        win_sigma: float, data_range: float, k1: float, k2: float, levels: int,
                        want_cs: bool, func: str, need_x: bool, need_y: bool) -> Tuple[Tensor, Tensor]:
    s = settings(win, win_size, win_sigma, data_range, k1, k2)
    backend = _backends.for_tensor(x)
    host = backend.name == "cpu"
    grad = grad.to(torch.float32)
    if not (want_cs or levels > 1):
        grad = grad.clone()
        grad[:, 1] = 0  # the CS row is not an output then
    # The pyramid again, in float32 (what the gradient exports take).
    xs, ys = [float32(x, host)], [float32(y, host)]
    for _ in range(levels - 1):
        xs.append(downsample(xs[-1], host))
        ys.append(downsample(ys[-1], host))
    gx = gy = None
    for level in reversed(range(levels)):
        g_ssim, g_cs = _dense(grad[level, 0]), _dense(grad[level, 1])
        lx, ly = backend.ssim_cs_backward(func, xs[level], ys[level], g_ssim, g_cs, s, need_x, need_y)
        if gx is not None:
            add_upsampled(lx, gx, host)
        if gy is not None:
            add_upsampled(ly, gy, host)
        gx, gy = lx, ly
    empty = x.new_empty((0,), dtype=torch.float32)
    return (gx if need_x else empty), (gy if need_y else empty)


@ssim_terms_backward.register_fake
def _(x, y, grad, win, win_size, win_sigma, data_range, k1, k2, levels, want_cs, func, need_x, need_y):
    def like(need):
        return x.new_empty(x.shape if need else (0,), dtype=torch.float32)
    return like(need_x), like(need_y)


def _register_gradients(op, backward_op, tensors, op_name, title, func_at=None):
    """Gives op (inputs x, y, then the rest) the gradient backward_op(x, y, grad, *rest, need_x, need_y)
    -> (grad_x, grad_y), keeping its first `tensors` inputs saved, and gives backward_op a gradient that
    refuses with an error naming op_name (and the calling function, input func_at of backward_op)."""
    def setup(ctx, inputs, output):
        ctx.save_for_backward(*inputs[:tensors])
        ctx.params = inputs[tensors:]
        ctx.count = len(inputs)
        ctx.need = ctx.needs_input_grad[0], ctx.needs_input_grad[1]

    def backward(ctx, grad):
        saved = ctx.saved_tensors
        x, y = saved[0], saved[1]
        need_x, need_y = ctx.need
        if not (need_x or need_y):
            return (None,) * ctx.count
        gx, gy = backward_op(x, y, grad, *saved[2:], *ctx.params, need_x, need_y)
        return ((gx.to(x.dtype) if need_x else None), (gy.to(y.dtype) if need_y else None)) + \
            (None,) * (ctx.count - 2)

    op.register_autograd(backward, setup_context=setup)

    def setup_backward(ctx, inputs, output):
        ctx.func = inputs[func_at] if func_at is not None else None

    def no_double_backward(ctx, grad_x, grad_y):
        where = f" ({ctx.func})" if ctx.func is not None else ""
        raise RuntimeError(f"{op_name}{where}: the gradient of the {title} gradient "
                           f"(double backward, create_graph=True) is not implemented")

    backward_op.register_autograd(no_double_backward, setup_context=setup_backward)


_register_gradients(ssim_terms, ssim_terms_backward, 3, "iq::ssim_terms_backward", "SSIM", func_at=11)


@torch.library.custom_op("iq::ms_ssim", mutates_args=())
def ms_ssim(x: Tensor, y: Tensor, win: Optional[Tensor], win_size: int, win_sigma: float, data_range: float,
            k1: float, k2: float, weights: List[float], func: str) -> Tensor:
    s = settings(win, win_size, win_sigma, data_range, k1, k2)
    backend = _backends.for_tensor(x)
    host = backend.name == "cpu"
    return backend.ms_ssim(func, dense(x, host), dense(y, host), s, weights)


@ms_ssim.register_fake
def _(x, y, win, win_size, win_sigma, data_range, k1, k2, weights, func):
    return x.new_empty((x.shape[0], x.shape[1]), dtype=torch.float64)


@torch.library.custom_op("iq::ms_ssim_backward", mutates_args=())
def ms_ssim_backward(x: Tensor, y: Tensor, grad: Tensor, win: Optional[Tensor], win_size: int, win_sigma: float,
                     data_range: float, k1: float, k2: float, weights: List[float], func: str, need_x: bool,
                     need_y: bool) -> Tuple[Tensor, Tensor]:
    s = settings(win, win_size, win_sigma, data_range, k1, k2)
    backend = _backends.for_tensor(x)
    host = backend.name == "cpu"
    grad = _dense(grad.to(torch.float64))
    empty = x.new_empty((0,), dtype=torch.float32)
    gx, gy = backend.ms_ssim_backward(func, float32(x, host), float32(y, host), grad, s, weights, need_x, need_y)
    return (gx if need_x else empty), (gy if need_y else empty)


@ms_ssim_backward.register_fake
def _(x, y, grad, win, win_size, win_sigma, data_range, k1, k2, weights, func, need_x, need_y):
    def like(need):
        return x.new_empty(x.shape if need else (0,), dtype=torch.float32)
    return like(need_x), like(need_y)


_register_gradients(ms_ssim, ms_ssim_backward, 3, "iq::ms_ssim_backward", "MS-SSIM", func_at=10)


@torch.library.custom_op("iq::psnr", mutates_args=())
def psnr(x: Tensor, y: Tensor, data_range: float) -> Tensor:
    backend = _backends.for_tensor(x)
    host = backend.name == "cpu"
    return backend.psnr("psnr", dense(x, host), dense(y, host), _defaults.psnr_offset(data_range))


@psnr.register_fake
def _(x, y, data_range):
    return x.new_empty((x.shape[0],), dtype=torch.float64)


def _gmsd_detail(x, downsample):
    def describe(status):
        side = 6 if downsample else 3
        return f"X and Y of shape {tuple(x.shape)}: GMSD needs planes of at least {side}x{side}"
    return describe


def _gmsd_on_host(backend, func, x, y, c, downsample):
    n, ch, h, w = x.shape
    out = torch.empty((2, n, ch), dtype=torch.float64)
    _library.call(backend.lib.gmsd, func, _gmsd_detail(x, downsample), x.data_ptr(), y.data_ptr(),
                  _backends.dtype_code(x, "X"), n * ch, 1, h, w, float(c), 0.0, int(bool(downsample)),
                  out[0].data_ptr(), out[1].data_ptr())
    return out[1]


def _gmsd_on_device(backend, func, x, y, c, downsample):
    n, ch, h, w = x.shape
    planes = n * ch
    lib = backend.lib
    describe = _gmsd_detail(x, downsample)
    tiles = lib.workspace(lib.gmsd_workspace, func, describe, h, w, int(bool(downsample)))
    partials = _backends.alloc(2 * planes * tiles, torch.float64, backend.device)
    out = _backends.alloc(2 * planes, torch.float64, backend.device)
    device, stream = backend._target()
    backend._call(lib.gmsd, func, describe, x.data_ptr(), y.data_ptr(), _backends.dtype_code(x, "X"), planes, 1,
                  h, w, float(c), 0.0, int(bool(downsample)), partials.data_ptr(),
                  partials.data_ptr() + planes * tiles * 8, tiles, out.data_ptr(), out.data_ptr() + planes * 8,
                  device, stream)
    return out.view(2, n, ch)[1]


@torch.library.custom_op("iq::gmsd", mutates_args=())
def gmsd(x: Tensor, y: Tensor, c: float, downsample: bool) -> Tensor:
    backend = _backends.for_tensor(x)
    host = backend.name == "cpu"
    measure = _gmsd_on_host if isinstance(backend, _backends.CpuBackend) else _gmsd_on_device
    return measure(backend, "gmsd", dense(x, host), dense(y, host), c, downsample).clone()


@gmsd.register_fake
def _(x, y, c, downsample):
    return x.new_empty((x.shape[0], x.shape[1]), dtype=torch.float64)


def _ssimulacra2_scale(t, data_range):
    """The samples in the library's scale, on the tensor's device, as the numpy API scales them
    (iq._metrics._srgb_scale): uint8 at 255 and floats at 1 as they are, otherwise times the
    reciprocal of data_range rounded to float32 (float64 data: in float64); gray repeated to 3."""
    if not ((t.dtype == torch.uint8 and data_range == 255) or (data_range == 1 and t.is_floating_point())):
        if t.dtype == torch.float64:
            t = t * (1.0 / data_range)
        else:
            t = t.to(torch.float32) * float(np.float32(1) / np.float32(data_range))
    if t.shape[1] == 1:
        t = t.expand(-1, 3, -1, -1)
    return t.contiguous()


@torch.library.custom_op("iq::ssimulacra2", mutates_args=())
def ssimulacra2(x: Tensor, y: Tensor, data_range: float) -> Tensor:
    from .._metrics import _ssimulacra2_planar
    backend = _backends.for_tensor(x)
    if backend.name != "cpu":
        # On the tensor's device (and stream) through iq_cuda_ssimulacra2: no host copy.
        a, b = _ssimulacra2_scale(x, data_range), _ssimulacra2_scale(y, data_range)
        n, _, h, w = a.shape

        def describe(status):
            return f"inputs of shape {tuple(x.shape)}: SSIMULACRA2 needs images of at least 8x8, got {h}x{w}"

        return backend.ssimulacra2("ssimulacra2", a, b, describe)
    host = [t.detach().cpu() for t in (x, y)]
    if x.dtype == torch.bfloat16:  # numpy has no bfloat16; float32 holds it exactly
        host = [float32(t, True) for t in host]
    scores = _ssimulacra2_planar(_as_numpy(host[0]), _as_numpy(host[1]), data_range, tuple(x.shape))
    return torch.from_numpy(scores).to(x.device)


@ssimulacra2.register_fake
def _(x, y, data_range):
    return x.new_empty((x.shape[0],), dtype=torch.float64)


@torch.library.custom_op("iq::ssimulacra2_backward", mutates_args=())
def ssimulacra2_backward(x: Tensor, y: Tensor, grad: Tensor, data_range: float, need_x: bool,
                         need_y: bool) -> Tuple[Tensor, Tensor]:
    """d (sum of grad * score) / d x and / d y in float32 (empty when not needed): CPU tensors by
    the CPU library's iq_cpu_ssimulacra2_backward (host copies of the samples the forward
    measured), CUDA tensors on their device by iq_cuda_ssimulacra2_backward."""
    from .. import _library
    from .._metrics import _srgb_scale
    backend = _backends.for_tensor(x)
    if backend.name != "cpu":
        return _ssimulacra2_backward_on_device(backend, x, y, grad, data_range, need_x, need_y)
    host = [t.detach().cpu() for t in (x, y)]
    if x.dtype == torch.bfloat16:
        host = [float32(t, True) for t in host]
    a, b = _as_numpy(host[0]), _as_numpy(host[1])
    xs, ys = _srgb_scale(a, data_range), _srgb_scale(b, data_range)
    # The samples were scaled by 1/L rounded to their computing type unless passed as they are.
    scale = 1.0 if xs is a else float(xs.dtype.type(1) / xs.dtype.type(data_range))
    if xs.shape[1] == 1:
        xs, ys = np.repeat(xs, 3, axis=1), np.repeat(ys, 3, axis=1)
    xs, ys = np.ascontiguousarray(xs), np.ascontiguousarray(ys)
    lib = _library.cpu()
    if lib.ssimulacra2_backward is None:
        raise RuntimeError(f"{lib.path} has no iq_cpu_ssimulacra2_backward (an older build)")
    n, _, h, w = xs.shape
    up = np.ascontiguousarray(grad.detach().cpu().to(torch.float64).numpy())
    gx = np.zeros(xs.shape, np.float32) if need_x else None
    gy = np.zeros(xs.shape, np.float32) if need_y else None

    def describe(status):
        return f"inputs of shape {tuple(x.shape)}: SSIMULACRA2 needs images of at least 8x8, got {h}x{w}"

    from .._layout import DTYPE_CODES, pointer
    _library.call(lib.ssimulacra2_backward, "ssimulacra2", describe, pointer(xs), pointer(ys),
                  DTYPE_CODES[xs.dtype], n, h, w, pointer(up), pointer(gx) if need_x else None,
                  pointer(gy) if need_y else None)

    def out(g, need):
        if not need:
            return x.new_empty((0,), dtype=torch.float32)
        if a.shape[1] == 1:
            g = g.sum(axis=1, keepdims=True, dtype=np.float32)
        if scale != 1.0:
            g = g * np.float32(scale)
        return torch.from_numpy(np.ascontiguousarray(g)).to(x.device)
    return out(gx, need_x), out(gy, need_y)


def _ssimulacra2_backward_on_device(backend, x, y, grad, data_range, need_x, need_y):
    a, b = _ssimulacra2_scale(x, data_range), _ssimulacra2_scale(y, data_range)
    # The samples were scaled by 1/L rounded to their computing type unless passed as they are.
    if (x.dtype == torch.uint8 and data_range == 255) or (data_range == 1 and x.is_floating_point()):
        scale = 1.0
    elif x.dtype == torch.float64:
        scale = float(np.float64(1) / np.float64(data_range))
    else:
        scale = float(np.float32(1) / np.float32(data_range))
    n, _, h, w = a.shape

    def describe(status):
        return f"inputs of shape {tuple(x.shape)}: SSIMULACRA2 needs images of at least 8x8, got {h}x{w}"

    up = grad.detach().to(device=a.device, dtype=torch.float64).contiguous()
    gx, gy = backend.ssimulacra2_backward("ssimulacra2", a, b, up, need_x, need_y, describe)

    def out(g):
        if g is None:
            return x.new_empty((0,), dtype=torch.float32)
        g = g.view(n, 3, h, w)
        if x.shape[1] == 1:
            g = g.sum(dim=1, keepdim=True, dtype=torch.float32)
        if scale != 1.0:
            g = g * float(np.float32(scale))
        return g
    return out(gx), out(gy)


@ssimulacra2_backward.register_fake
def _(x, y, grad, data_range, need_x, need_y):
    def like(need):
        return x.new_empty(x.shape if need else (0,), dtype=torch.float32)
    return like(need_x), like(need_y)


_register_gradients(ssimulacra2, ssimulacra2_backward, 2, "iq::ssimulacra2_backward", "SSIMULACRA2")

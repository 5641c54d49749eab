"""SSIM and CS per plane as one autograd operation. Forward: the library's SSIM (and CS) means of
every plane. Backward: the library's gradient of the per-plane means, for one or both inputs in
one call. Everything built on it (SSIM per image, MS-SSIM over scales, the losses) gets its
gradient from PyTorch's own rules on top of this operation.
"""
import torch

from . import _backends


def _dense(t):
    return t if t.is_contiguous() else t.contiguous()


class SsimCsPlanes(torch.autograd.Function):
    """(ssim, cs): float64 (N, C) per-plane means; cs is None-equivalent zeros when not wanted."""

    @staticmethod
    def forward(ctx, x, y, settings, want_cs, func):
        backend = _backends.for_tensor(x)
        xd, yd = _dense(x), _dense(y)
        ssim, cs = backend.ssim_cs(func, xd, yd, settings, want_cs)
        if cs is None:
            cs = torch.zeros_like(ssim)
            ctx.mark_non_differentiable(cs)
        ctx.settings = settings
        ctx.func = func
        ctx.save_for_backward(x, y)
        return ssim, cs

    @staticmethod
    def backward(ctx, g_ssim, g_cs):
        x, y = ctx.saved_tensors
        need_x, need_y = ctx.needs_input_grad[0], ctx.needs_input_grad[1]
        if not (need_x or need_y):
            return None, None, None, None, None
        backend = _backends.for_tensor(x)
        # The gradient exports take float32 images and per-plane float32 upstream gradients.
        x32 = _dense(x.to(torch.float32))
        y32 = _dense(y.to(torch.float32))
        gs = _dense(g_ssim.to(torch.float32))
        gc = _dense(g_cs.to(torch.float32)) if g_cs is not None else torch.zeros_like(gs)
        gx, gy = backend.ssim_cs_backward(ctx.func, x32, y32, gs, gc, ctx.settings, need_x, need_y)
        gx = gx.to(x.dtype) if gx is not None else None
        gy = gy.to(y.dtype) if gy is not None else None
        return gx, gy, None, None, None


def ssim_cs_planes(x, y, settings, want_cs, func):
    return SsimCsPlanes.apply(x, y, settings, want_cs, func)

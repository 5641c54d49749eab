"""iq for PyTorch: SSIM, MS-SSIM, GMSD and PSNR of (N, C, H, W) tensors, and SSIM / MS-SSIM losses.

The functions follow the common PyTorch SSIM packages: ssim(X, Y, data_range=255,
size_average=True, win_size=11, win_sigma=1.5, win=None, K=(0.01, 0.03)); ms_ssim likewise with
weights; SSIMLoss / MSSSIMLoss modules give 1 - SSIM with a reduction. SSIM and MS-SSIM are
differentiable with respect to both inputs. CUDA tensors are measured on their device and current
stream by libiq_cuda.so, without synchronising; CPU tensors by the CPU library.

PSNR and GMSD are measurements, not differentiable. Results are float64 for float64 inputs and
float32 otherwise.
"""
import torch
import torch.nn.functional as F

from .. import _defaults
from . import _backends
from ._autograd import ssim_cs_planes
from ._backends import gpu_simulation, set_gpu_simulation

__all__ = ["ssim", "ms_ssim", "gmsd", "psnr", "SSIMLoss", "MSSSIMLoss", "set_gpu_simulation",
           "gpu_simulation"]

_DEFAULT_K = (_defaults.K1, _defaults.K2)
_DEFAULT_WIN_SIZE = _defaults.gaussian_win_size(_defaults.SSIM_SIGMA)


def _check_pair(func, X, Y):
    if not isinstance(X, torch.Tensor) or not isinstance(Y, torch.Tensor):
        raise TypeError(f"{func}: X and Y must be tensors, got {type(X).__name__} and {type(Y).__name__}")
    if X.shape != Y.shape:
        raise ValueError(f"{func}: X and Y must have the same shape, got {tuple(X.shape)} and {tuple(Y.shape)}")
    if X.dim() != 4:
        raise ValueError(f"{func}: X and Y must be (N, C, H, W) tensors, got shape {tuple(X.shape)}")
    if X.dtype != Y.dtype:
        raise TypeError(f"{func}: X and Y must have the same dtype, got {X.dtype} and {Y.dtype}")
    if X.device != Y.device:
        raise ValueError(f"{func}: X and Y must be on the same device, got {X.device} and {Y.device}")
    _backends.dtype_code(X, "X")
    if X.numel() == 0:
        raise ValueError(f"{func}: unsupported shape (status 2): X and Y of shape {tuple(X.shape)} are empty")


def _window_weights(win_size, win_sigma, win):
    if win is not None:
        w = win.detach().to("cpu", torch.float32) if isinstance(win, torch.Tensor) else torch.as_tensor(
            win, dtype=torch.float32)
        if w.dim() > 1:  # (C, 1, 1, k) windows of the common packages: one row, every channel alike
            w = w.reshape(-1, w.shape[-1])[0]
        return w.numpy()
    return _defaults.gaussian_window(int(win_size), float(win_sigma))


def _settings(data_range, win_size, win_sigma, win, K):
    data_range = float(data_range)
    if not data_range > 0:
        raise ValueError(f"data_range must be positive, got {data_range}")
    k1, k2 = K
    shift, c1, c2 = _defaults.ssim_constants(data_range, float(k1), float(k2))
    return _backends.SsimSettings(_window_weights(win_size, win_sigma, win), shift, c1, c2)


def _result_dtype(X):
    """Results are float64 for float64 inputs and float32 for every other type (8- and 16-bit
    inputs would lose the digits that tell SSIM values apart)."""
    return torch.float64 if X.dtype == torch.float64 else torch.float32


def ssim(X, Y, data_range=_defaults.TORCH_DATA_RANGE, size_average=True, win_size=_DEFAULT_WIN_SIZE,
         win_sigma=_defaults.SSIM_SIGMA, win=None, K=_DEFAULT_K, nonnegative_ssim=False):
    """Mean SSIM over the valid region of every channel, averaged over channels: the batch mean
    (size_average=True) or one value per image. win: 1-D weights used along rows and columns (not
    normalised), instead of the Gaussian of win_size taps and win_sigma."""
    _check_pair("ssim", X, Y)
    s = _settings(data_range, win_size, win_sigma, win, K)
    planes, _ = ssim_cs_planes(X, Y, s, False, "ssim")
    if nonnegative_ssim:
        planes = torch.relu(planes)
    per_image = planes.mean(dim=1)
    out = per_image.mean() if size_average else per_image
    return out.to(_result_dtype(X))


def _downsample(t):
    if not t.is_floating_point():
        t = t.to(torch.float32)
    return F.avg_pool2d(t, kernel_size=2)


def ms_ssim(X, Y, data_range=_defaults.TORCH_DATA_RANGE, size_average=True, win_size=_DEFAULT_WIN_SIZE,
            win_sigma=_defaults.SSIM_SIGMA, win=None, weights=None, K=_DEFAULT_K):
    """Multi-scale SSIM: per channel, the product over scales of relu(CS)^w (all but the last) and
    relu(SSIM)^w (the last), then the mean over channels; 2 x 2 average pooling between scales (an
    odd last row or column is dropped). Five scales with the standard weights by default."""
    _check_pair("ms_ssim", X, Y)
    s = _settings(data_range, win_size, win_sigma, win, K)
    weights = _defaults.MS_SSIM_WEIGHTS if weights is None else weights
    w = torch.as_tensor(weights, dtype=torch.float64, device=X.device).reshape(-1)
    levels = int(w.numel())
    if levels < 1:
        raise ValueError("ms_ssim: weights must name at least one scale")
    last = levels - 1
    h, wd = X.shape[-2:]
    if h >> last < s.win_size or wd >> last < s.win_size:
        need = s.win_size << last
        raise ValueError(f"ms_ssim: unsupported shape (status 2): X and Y of shape {tuple(X.shape)}: {levels} "
                         f"scales with win_size={s.win_size} need planes of at least {need}x{need}")
    terms = []
    x, y = X, Y
    for scale in range(levels):
        ssim_p, cs_p = ssim_cs_planes(x, y, s, True, "ms_ssim")
        terms.append(torch.relu(ssim_p if scale == last else cs_p))
        if scale != last:
            x, y = _downsample(x), _downsample(y)
    stacked = torch.stack(terms, dim=0)  # (levels, N, C)
    per_plane = torch.prod(stacked ** w.view(-1, 1, 1), dim=0)
    per_image = per_plane.mean(dim=1)
    out = per_image.mean() if size_average else per_image
    return out.to(_result_dtype(X))


def _reduce(values, reduction, func):
    if reduction == "mean":
        return values.mean()
    if reduction == "sum":
        return values.sum()
    if reduction == "none":
        return values
    raise ValueError(f"{func}: reduction must be 'mean', 'sum' or 'none', got {reduction!r}")


def psnr(X, Y, data_range=_defaults.TORCH_DATA_RANGE, reduction="mean"):
    """PSNR in dB of every image (all its channels together), reduced over the batch."""
    _check_pair("psnr", X, Y)
    data_range = float(data_range)
    if not data_range > 0:
        raise ValueError(f"psnr: data_range must be positive, got {data_range}")
    with torch.no_grad():
        x, y = X.detach().contiguous(), Y.detach().contiguous()
        values = _backends.for_tensor(x).psnr("psnr", x, y, _defaults.psnr_offset(data_range))
    return _reduce(values, reduction, "psnr").to(_result_dtype(X))


def gmsd(X, Y, data_range=_defaults.TORCH_DATA_RANGE, reduction="mean", c=None,
         downsample=_defaults.GMSD_DOWNSAMPLE):
    """GMSD of every image (per channel, averaged over channels), reduced over the batch. c defaults
    to 170 scaled by (data_range / 255)^2; 2 x 2 averaging first unless downsample=False."""
    _check_pair("gmsd", X, Y)
    if c is None:
        c = _defaults.gmsd_constant(float(data_range))
    with torch.no_grad():
        x, y = X.detach().contiguous(), Y.detach().contiguous()
        values = _backends.for_tensor(x).gmsd("gmsd", x, y, c, downsample).mean(dim=1)
    return _reduce(values, reduction, "gmsd").to(_result_dtype(X))


class SSIMLoss(torch.nn.Module):
    """1 - SSIM of every image, reduced over the batch ('mean', 'sum' or 'none')."""

    def __init__(self, data_range=_defaults.TORCH_DATA_RANGE, reduction="mean", win_size=_DEFAULT_WIN_SIZE,
                 win_sigma=_defaults.SSIM_SIGMA, win=None, K=_DEFAULT_K, nonnegative_ssim=False):
        super().__init__()
        _reduce(torch.zeros(1), reduction, "SSIMLoss")
        self.data_range, self.reduction = data_range, reduction
        self.win_size, self.win_sigma, self.win, self.K = win_size, win_sigma, win, K
        self.nonnegative_ssim = nonnegative_ssim

    def forward(self, X, Y):
        per_image = ssim(X, Y, data_range=self.data_range, size_average=False, win_size=self.win_size,
                         win_sigma=self.win_sigma, win=self.win, K=self.K,
                         nonnegative_ssim=self.nonnegative_ssim)
        return _reduce(1 - per_image, self.reduction, "SSIMLoss")


class MSSSIMLoss(torch.nn.Module):
    """1 - MS-SSIM of every image, reduced over the batch ('mean', 'sum' or 'none')."""

    def __init__(self, data_range=_defaults.TORCH_DATA_RANGE, reduction="mean", win_size=_DEFAULT_WIN_SIZE,
                 win_sigma=_defaults.SSIM_SIGMA, win=None, weights=None, K=_DEFAULT_K):
        super().__init__()
        _reduce(torch.zeros(1), reduction, "MSSSIMLoss")
        self.data_range, self.reduction = data_range, reduction
        self.win_size, self.win_sigma, self.win, self.weights, self.K = win_size, win_sigma, win, weights, K

    def forward(self, X, Y):
        per_image = ms_ssim(X, Y, data_range=self.data_range, size_average=False, win_size=self.win_size,
                            win_sigma=self.win_sigma, win=self.win, weights=self.weights, K=self.K)
        return _reduce(1 - per_image, self.reduction, "MSSSIMLoss")

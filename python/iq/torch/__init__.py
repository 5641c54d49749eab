"""iq for PyTorch: SSIM, MS-SSIM, GMSD and PSNR of (N, C, H, W) tensors, and SSIM / MS-SSIM losses.

The functions follow the common PyTorch SSIM packages: ssim(X, Y, data_range=255,
size_average=True, win_size=11, win_sigma=1.5, win=None, K=(0.01, 0.03)); ms_ssim likewise with
weights; SSIMLoss / MSSSIMLoss modules give 1 - SSIM with a reduction. SSIM and MS-SSIM are
differentiable with respect to both inputs. CUDA tensors are measured on their device and current
stream by libiq_cuda.so, without synchronising; CPU tensors by the CPU library.

Every library call is a PyTorch custom operator (iq::ssim_terms, iq::ms_ssim and their backwards, iq::psnr,
iq::gmsd), so torch.compile(fullgraph=True) keeps them in one graph. float16 and bfloat16 inputs are
read as they are; the MS-SSIM pyramid and every gradient are computed in float32, and every mean in
float64. Inside a torch.autocast region, inputs of two floating types are both measured in float32.

PSNR and GMSD are measurements, not differentiable. Results are float64 for float64 inputs and
float32 otherwise. Needs PyTorch 2.4 or newer.
"""
from .._extras import require

torch = require("torch", "iq.torch")

if tuple(int(p) for p in torch.__version__.split("+")[0].split(".")[:2]) < (2, 4):
    raise ImportError(f"iq.torch needs PyTorch 2.4 or newer (its custom operators), found {torch.__version__}: "
                      f"pip install 'iq[torch]'")

from .. import _checks, _defaults  # noqa: E402
from .. import _luma as _luma_rule  # noqa: E402
from . import _arguments as check  # noqa: E402
from . import _backends, _ops  # noqa: E402
from ._backends import gpu_simulation, set_gpu_simulation  # noqa: E402

__all__ = ["ssim", "ms_ssim", "gmsd", "psnr", "ssimulacra2", "SSIMLoss", "MSSSIMLoss", "SSIMULACRA2Loss", "set_gpu_simulation",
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
    if X.device != Y.device:
        raise ValueError(f"{func}: X and Y must be on the same device, got {X.device} and {Y.device}")
    if X.dtype != Y.dtype:
        if (X.is_floating_point() and Y.is_floating_point()
                and torch.is_autocast_enabled(X.device.type)):
            # A network's half-precision output against a float32 target: a loss is computed in
            # float32 under autocast.
            X, Y = X.to(torch.float32), Y.to(torch.float32)
        else:
            raise TypeError(f"{func}: X and Y must have the same dtype, got {X.dtype} and {Y.dtype}")
    _backends.dtype_code(X, "X")
    if X.numel() == 0:
        raise ValueError(f"{func}: unsupported shape (status 2): X and Y of shape {tuple(X.shape)} are empty")
    return X, Y


def _luma(func, X, Y, luma):
    """With luma, RGB tensors become their BT.601 luma plane (float32 of 0.299 R + 0.587 G + 0.114 B
    formed in double, as iqm --luma and the numpy API form it; differentiable), gray ones float32."""
    if not luma:
        return X, Y
    _luma_rule.check_channels(func, X.shape[1])

    def plane(t):
        if t.shape[1] == 1:
            return t.to(torch.float32)
        wr, wg, wb = _luma_rule.BT601
        total = t[:, 0:1].to(torch.float64) * wr
        total = total + t[:, 1:2].to(torch.float64) * wg
        total = total + t[:, 2:3].to(torch.float64) * wb
        return total.to(torch.float32)
    return plane(X), plane(Y)


def _window_args(func, win_size, win_sigma, win):
    """(win tensor or None, win_size, win_sigma), checked before anything is built from them."""
    if win is not None:
        w = check.window(func, win)
        return w, int(w.shape[0]), 0.0
    taps = check.win_size(func, win_size)
    return None, taps, check.win_sigma(func, win_sigma, taps)


def _ssim_args(func, X, data_range, win_size, win_sigma, win, K, levels):
    """(win, win_size, win_sigma, data_range, k1, k2) of the operators, checked, with the planes
    large enough for `levels` scales."""
    L = check.data_range(func, data_range)
    k1, k2 = check.constants(func, K)
    _checks.ssim_constants(L, k1, k2)  # the same bound as the numpy API's
    w, size, sigma = _window_args(func, win_size, win_sigma, win)
    h, wd = X.shape[-2:]
    last = levels - 1
    if h >> last < size or wd >> last < size:
        need = size << last
        what = f"{levels} scales with win_size={size} need" if levels > 1 else f"win_size={size} needs"
        raise ValueError(f"{func}: unsupported shape (status 2): X and Y of shape {tuple(X.shape)}: {what} "
                         f"planes of at least {need}x{need}")
    return w, size, sigma, L, k1, k2


def _terms(func, X, Y, data_range, win_size, win_sigma, win, K, levels, want_cs):
    args = _ssim_args(func, X, data_range, win_size, win_sigma, win, K, levels)
    return _ops.ssim_terms(X, Y, *args, levels, want_cs, func)


def _ms_weights(func, weights):
    """MS-SSIM's weights as a list of floats, one per scale (the catalog's five by default)."""
    if weights is None:
        return [float(v) for v in _defaults.MS_SSIM_WEIGHTS]
    return check.ms_ssim_weights(func, weights)


def _result_dtype(X):
    """Results are float64 for float64 inputs and float32 for every other type (8- and 16-bit
    inputs would lose the digits that tell SSIM values apart)."""
    return torch.float64 if X.dtype == torch.float64 else torch.float32


def ssim(X, Y, data_range=_defaults.TORCH_DATA_RANGE, size_average=True, win_size=_DEFAULT_WIN_SIZE,
         win_sigma=_defaults.SSIM_SIGMA, win=None, K=_DEFAULT_K, nonnegative_ssim=False, luma=False):
    """Mean SSIM over the valid region of every channel, averaged over channels: the batch mean
    (size_average=True) or one value per image. win: 1-D weights used along rows and columns (not
    normalised), instead of the Gaussian of win_size taps and win_sigma. luma=True measures the
    BT.601 luma plane of RGB images (as iqm --luma) instead of averaging the channels."""
    X, Y = _check_pair("ssim", X, Y)
    X, Y = _luma("ssim", X, Y, luma)
    planes = _terms("ssim", X, Y, data_range, win_size, win_sigma, win, K, 1, False)[0, 0]
    if nonnegative_ssim:
        planes = torch.relu(planes)
    per_image = planes.mean(dim=1)
    out = per_image.mean() if size_average else per_image
    return out.to(_result_dtype(X))


def ms_ssim(X, Y, data_range=_defaults.TORCH_DATA_RANGE, size_average=True, win_size=_DEFAULT_WIN_SIZE,
            win_sigma=_defaults.SSIM_SIGMA, win=None, weights=None, K=_DEFAULT_K, luma=False):
    """Multi-scale SSIM: per channel, the product over scales of relu(CS)^w (all but the last) and
    relu(SSIM)^w (the last), then the mean over channels; 2 x 2 average pooling between scales (an
    odd last row or column is dropped). Five scales with the standard weights by default. luma as
    for ssim."""
    X, Y = _check_pair("ms_ssim", X, Y)
    X, Y = _luma("ms_ssim", X, Y, luma)
    w = _ms_weights("ms_ssim", weights)
    args = _ssim_args("ms_ssim", X, data_range, win_size, win_sigma, win, K, len(w))
    per_plane = _ops.ms_ssim(X, Y, *args, w, "ms_ssim")  # (N, C)
    per_image = per_plane.mean(dim=1)
    out = per_image.mean() if size_average else per_image
    return out.to(_result_dtype(X))


def ssimulacra2(X, Y, data_range=None, reduction="none"):
    """SSIMULACRA2 (version 2.1) of every image of (N, 3, H, W) sR'G'B' tensors (or (N, 1, H, W)
    gray), X the original: 100 for identical images, about 90 visually lossless. data_range is the
    value of white, 255 for uint8 and 1.0 for floating-point tensors unless given (as
    iq.ssimulacra2, whose scores these are bit for bit); float64 scores, reduced over the batch
    ("none" by default). Differentiable in X and Y (float16/bfloat16 tensors: computed in float32,
    the gradient rounded to the tensor's type): d score / d sample through every stage of the
    metric; where the score is held at 100 (identical images) the gradient is zero. CUDA tensors are
    measured on their device and current stream (iq_cuda_ssimulacra2, scores within 1e-4 of the
    CPU library's; workspace about 90 bytes per pixel of a pair from PyTorch's allocator), and
    so is their gradient (iq_cuda_ssimulacra2_backward, the CPU library's gradient to float
    rounding; workspace about 190 bytes per pixel of a pair)."""
    X, Y = _check_pair("ssimulacra2", X, Y)
    if X.shape[1] not in (1, 3):
        raise ValueError(f"ssimulacra2: X and Y must have 3 channels (R'G'B') or 1 (gray), got shape "
                         f"{tuple(X.shape)}")
    if data_range is None:
        L = 255.0 if X.dtype == torch.uint8 else 1.0
    else:
        L = check.data_range("ssimulacra2", data_range)
    check.reduction("ssimulacra2", reduction)
    return _reduce(_ops.ssimulacra2(X, Y, float(L)), reduction, "ssimulacra2")


def _reduce(values, reduction, func):
    check.reduction(func, reduction)
    if reduction == "mean":
        return values.mean()
    if reduction == "sum":
        return values.sum()
    return values


def psnr(X, Y, data_range=_defaults.TORCH_DATA_RANGE, reduction="mean", luma=False):
    """PSNR in dB of every image (all its channels together, or its BT.601 luma with luma=True),
    reduced over the batch."""
    X, Y = _check_pair("psnr", X, Y)
    X, Y = _luma("psnr", X, Y, luma)
    L = check.data_range("psnr", data_range)
    check.reduction("psnr", reduction)
    values = _ops.psnr(X.detach(), Y.detach(), L)
    return _reduce(values, reduction, "psnr").to(_result_dtype(X))


def gmsd(X, Y, data_range=_defaults.TORCH_DATA_RANGE, reduction="mean", c=None,
         downsample=_defaults.option_default("downsample"), luma=False):
    """GMSD of every image (per channel, averaged over channels; of the BT.601 luma with luma=True,
    as piq measures it), reduced over the batch. c defaults to 170 scaled by (data_range / 255)^2;
    2 x 2 averaging first unless downsample=False."""
    X, Y = _check_pair("gmsd", X, Y)
    X, Y = _luma("gmsd", X, Y, luma)
    L = check.data_range("gmsd", data_range)
    check.reduction("gmsd", reduction)
    c = _defaults.square_scaled("c", L) if c is None else check.option("gmsd", "c", c)
    values = _ops.gmsd(X.detach(), Y.detach(), c, bool(downsample)).mean(dim=1)
    return _reduce(values, reduction, "gmsd").to(_result_dtype(X))


class SSIMLoss(torch.nn.Module):
    """1 - SSIM of every image, reduced over the batch ('mean', 'sum' or 'none')."""

    def __init__(self, data_range=_defaults.TORCH_DATA_RANGE, reduction="mean", win_size=_DEFAULT_WIN_SIZE,
                 win_sigma=_defaults.SSIM_SIGMA, win=None, K=_DEFAULT_K, nonnegative_ssim=False, luma=False):
        super().__init__()
        check.reduction("SSIMLoss", reduction)
        self.luma = luma
        self.data_range, self.reduction = data_range, reduction
        self.win_size, self.win_sigma, self.win, self.K = win_size, win_sigma, win, K
        self.nonnegative_ssim = nonnegative_ssim

    def forward(self, X, Y):
        per_image = ssim(X, Y, data_range=self.data_range, size_average=False, win_size=self.win_size,
                         win_sigma=self.win_sigma, win=self.win, K=self.K,
                         nonnegative_ssim=self.nonnegative_ssim, luma=self.luma)
        return _reduce(1 - per_image, self.reduction, "SSIMLoss")


class SSIMULACRA2Loss(torch.nn.Module):
    """1 - SSIMULACRA2 / 100 of every image, reduced over the batch ('mean', 'sum' or 'none'): 0 for
    identical images, about 0.1 visually lossless, above 1 for scores below 0. Y is the original
    (the metric is not symmetric: ssimulacra2(Y, X) with X the network's output), X the image being
    trained; data_range as ssimulacra2 (the value of white, 1.0 for float tensors). Gradients flow
    into both."""

    def __init__(self, data_range=None, reduction="mean"):
        super().__init__()
        check.reduction("SSIMULACRA2Loss", reduction)
        self.data_range, self.reduction = data_range, reduction

    def forward(self, X, Y):
        scores = ssimulacra2(Y, X, data_range=self.data_range, reduction="none")
        return _reduce(1 - scores / 100, self.reduction, "SSIMULACRA2Loss").to(_result_dtype(X))


class MSSSIMLoss(torch.nn.Module):
    """1 - MS-SSIM of every image, reduced over the batch ('mean', 'sum' or 'none')."""

    def __init__(self, data_range=_defaults.TORCH_DATA_RANGE, reduction="mean", win_size=_DEFAULT_WIN_SIZE,
                 win_sigma=_defaults.SSIM_SIGMA, win=None, weights=None, K=_DEFAULT_K, luma=False):
        super().__init__()
        check.reduction("MSSSIMLoss", reduction)
        self.luma = luma
        self.data_range, self.reduction = data_range, reduction
        self.win_size, self.win_sigma, self.win, self.weights, self.K = win_size, win_sigma, win, weights, K

    def forward(self, X, Y):
        per_image = ms_ssim(X, Y, data_range=self.data_range, size_average=False, win_size=self.win_size,
                            win_sigma=self.win_sigma, win=self.win, weights=self.weights, K=self.K,
                            luma=self.luma)
        return _reduce(1 - per_image, self.reduction, "MSSSIMLoss")

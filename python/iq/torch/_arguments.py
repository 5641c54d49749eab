"""Checks of the torch functions' parameters, made before anything is built from them: a bad value
raises ValueError or TypeError naming the argument, whatever was called before. Types and lower
bounds come from the metric catalog (iq._checks.option), as for the numpy API and iqm; the limits
the torch path adds (the library's window sizes, a positive K2, float range of the constants) are
checked here after them."""
import math

import torch

from .. import _checks

MAX_WIN_SIZE = 11  # window taps the CPU library takes (1..11; the GPU library 3, 5, 7, 9, 11)
MAX_SCALES = 16  # MS-SSIM scales the libraries take


def option(func, name, value, keyword=None):
    """The catalog option `name` checked by iq._checks.option, its error naming func and the torch
    keyword (win_sigma for sigma, K[0] for K1, ...)."""
    try:
        return _checks.option(name, value)
    except (TypeError, ValueError) as e:
        text = str(e)
        if keyword is not None and text.startswith(name):
            text = keyword + text[len(name):]
        raise type(e)(f"{func}: {text}") from None


def data_range(func, value):
    value = option(func, "data_range", value)
    # C1 = (0.01 L)^2 and the gradient metric's c scale with L^2: past 1e150 they overflow double.
    if value > 1e150:
        raise ValueError(f"{func}: data_range={value} is too large (at most 1e150)")
    return value


def win_size(func, value):
    value = option(func, "win_size", value)
    if not 1 <= value <= MAX_WIN_SIZE:
        raise ValueError(f"{func}: unsupported window size (status 3): win_size={value} (windows of 1 to "
                         f"{MAX_WIN_SIZE} taps)")
    return value


def win_sigma(func, value, taps):
    """sigma of a Gaussian window of `taps` taps: positive, and wide enough that the weight nearest
    the centre is not zero in double (else the weights cannot be normalised)."""
    value = option(func, "sigma", value, "win_sigma")
    nearest = 0.0 if taps % 2 else 0.5
    two_var = 2.0 * value * value
    if not two_var > 0 or not math.exp(-nearest * nearest / two_var) > 0:
        raise ValueError(f"{func}: win_sigma={value} is too small for a window of {taps} taps")
    return value


def constants(func, K):
    try:
        k1, k2 = K
    except (TypeError, ValueError):
        raise TypeError(f"{func}: K must be a pair (K1, K2), got {K!r}") from None
    k1, k2 = option(func, "K1", k1, "K[0]"), option(func, "K2", k2, "K[1]")
    if not k2 > 0:  # C2 = 0 divides 0 by 0 wherever both windows are flat
        raise ValueError(f"{func}: K[1] must be positive, got {k2}")
    return k1, k2


def ms_ssim_weights(func, weights):
    """MS-SSIM's weights as a list of floats, one per scale (at most the library's 16): the
    catalog's rule, as iq.ms_ssim checks them."""
    if isinstance(weights, torch.Tensor):
        weights = weights.detach().reshape(-1).tolist()
    try:
        values = _checks.scale_weights(weights)
    except (TypeError, ValueError) as e:
        raise type(e)(f"{func}: {e}") from None
    if len(values) > MAX_SCALES:
        raise ValueError(f"{func}: weights name {len(values)} scales; the library takes at most {MAX_SCALES}")
    return values


def window(func, win):
    """An explicit window as a float32 CPU tensor of 1 to 11 taps (1-D, or the (C, 1, 1, k) windows of
    the common packages, of which the first row is used)."""
    if isinstance(win, torch.Tensor):
        w = win.detach()
    else:
        try:
            w = torch.as_tensor(win, dtype=torch.float64)
        except (TypeError, ValueError, RuntimeError):
            raise TypeError(f"{func}: win must be a tensor or a sequence of weights, got {type(win).__name__}") \
                from None
    if not w.is_floating_point():
        w = w.to(torch.float64)
    if w.dim() > 1:
        w = w.reshape(-1, w.shape[-1])[0]
    if w.dim() != 1 or not 1 <= w.shape[0] <= MAX_WIN_SIZE:
        raise ValueError(f"{func}: unsupported window size (status 3): win of shape {tuple(win.shape) if hasattr(win, 'shape') else len(win)} "
                         f"(1 to {MAX_WIN_SIZE} weights)")
    return w.to("cpu", torch.float32).contiguous()


def reduction(func, value):
    if value not in ("mean", "sum", "none"):
        raise ValueError(f"{func}: reduction must be 'mean', 'sum' or 'none', got {value!r}")
    return value

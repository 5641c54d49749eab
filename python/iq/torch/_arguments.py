"""Checks of the torch functions' parameters, made before anything is built from them: a bad value
raises ValueError or TypeError naming the argument, whatever was called before."""
import math
import numbers

import torch

MAX_WIN_SIZE = 11  # window taps the CPU library takes (1..11; the GPU library 3, 5, 7, 9, 11)


def _real(func, name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{func}: {name} must be a real number, got {value!r}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{func}: {name} must be finite, got {value}")
    return value


def positive(func, name, value):
    value = _real(func, name, value)
    if not value > 0:
        raise ValueError(f"{func}: {name} must be positive, got {value}")
    return value


def non_negative(func, name, value):
    value = _real(func, name, value)
    if not value >= 0:
        raise ValueError(f"{func}: {name} must be non-negative, got {value}")
    return value


def data_range(func, value):
    value = positive(func, "data_range", value)
    # C1 = (0.01 L)^2 and GMSD's c scale with L^2: past 1e150 they overflow double.
    if value > 1e150:
        raise ValueError(f"{func}: data_range={value} is too large (at most 1e150)")
    return value


def win_size(func, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{func}: win_size must be an integer, got {value!r}")
    value = int(value)
    if not 1 <= value <= MAX_WIN_SIZE:
        raise ValueError(f"{func}: unsupported window size (status 3): win_size={value} (windows of 1 to "
                         f"{MAX_WIN_SIZE} taps)")
    return value


def win_sigma(func, value, taps):
    """sigma of a Gaussian window of `taps` taps: positive, and wide enough that the weight nearest
    the centre is not zero in double (else the weights cannot be normalised)."""
    value = positive(func, "win_sigma", value)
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
    return non_negative(func, "K[0]", k1), positive(func, "K[1]", k2)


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

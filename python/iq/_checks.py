"""Checks of the metrics' scalar arguments, in one place: each returns the value in the form the
library takes or raises TypeError (not a number of the right kind) or ValueError (out of range)
naming the argument. They run before any cache is consulted, so a value is refused with the same
error whatever was called before.
"""
import math
import numbers
import os

import numpy as np

from . import _catalog

# The libraries round every constant (shift, C1, C2, a metric's c) to float32.
FLOAT32_MAX = float(np.finfo(np.float32).max)


def _is_bool(value):
    return isinstance(value, (bool, np.bool_))


def real(name, value):
    """value as a float: Python and numpy real numbers and 0-d real arrays; booleans, strings,
    complex numbers and None are TypeErrors."""
    if type(value) is float:  # the common case first: these checks run on every call
        return value
    if isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "iuf":
        value = value[()]
    if _is_bool(value) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {value!r}")
    try:
        return float(value)
    except OverflowError:  # an int beyond the range of float
        raise ValueError(f"{name}={value} is too large") from None


def finite(name, value):
    v = real(name, value)
    if not math.isfinite(v):
        raise ValueError(f"{name} must be finite, got {v}")
    return v


def positive(name, value):
    v = finite(name, value)
    if not v > 0:
        raise ValueError(f"{name} must be positive, got {v}")
    return v


def non_negative(name, value):
    v = finite(name, value)
    if v < 0:
        raise ValueError(f"{name} must not be negative, got {v}")
    return v


def integer(name, value):
    """value as an int: Python and numpy integers; booleans and floats (even 3.0) are TypeErrors."""
    if type(value) is int:
        return value
    if _is_bool(value) or not isinstance(value, (numbers.Integral, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    return int(value)


def float32_constant(name, v):
    """A checked constant the library takes in float32 for float32 data (pixel errors' eps^2 and
    delta): refused beyond its range rather than rounded to inf."""
    if v > FLOAT32_MAX:
        raise ValueError(f"{name} = {v:.3g} is beyond float32 ({FLOAT32_MAX:.3g})")
    return v


def option(name, value):
    """A metric option checked against the catalog's type and lower bound (the upper bounds of
    windows are the library's to state)."""
    spec = _catalog.option(name)
    if spec["type"] == "choice":
        if isinstance(value, str) and value in spec["choices"]:
            return value
        if spec.get("or_file") and isinstance(value, (str, os.PathLike)):
            return os.fspath(value)  # a file name, which the caller reads
        raise ValueError(f"{name} must be one of {', '.join(spec['choices'])}"
                         f"{' or a file name' if spec.get('or_file') else ''}, got {value!r}")
    if spec["type"] == "integer":
        return integer(name, value)
    v = finite(name, value)
    lo = spec["min"]
    if lo is not None and (v < lo or (v == lo and not spec["min_inclusive"])):
        if lo == 0:
            raise ValueError(f"{name} must {'not be negative' if spec['min_inclusive'] else 'be positive'}, got {v}")
        raise ValueError(f"{name} must be {'at least' if spec['min_inclusive'] else 'greater than'} {lo:g}, got {v}")
    return v


def data_range(value):
    return option("data_range", value)


def sigma(value):
    """The Gaussian window's standard deviation: positive, finite, with a square that does not
    vanish (the window divides by 2 sigma^2)."""
    v = option("sigma", value)
    if 2.0 * v * v == 0.0:
        raise ValueError(f"sigma={v!r} is too small: 2 sigma^2 is 0 in double precision")
    return v


def ssim_constants(L, k1, k2):
    """Refuses a peak whose SSIM constants C1 = (K1 L)^2 and C2 = (K2 L)^2 exceed float32, the
    precision the library takes them in (L above about 6.1e20 with K2 = 0.03)."""
    for name, k in (("K1", k1), ("K2", k2)):
        c = (k * L) * (k * L)  # inf rather than OverflowError past double
        if c > FLOAT32_MAX:
            raise ValueError(f"data_range={L:g} with {name}={k:g} gives an SSIM constant ({name} data_range)^2 = "
                             f"{c:.3g}, beyond float32 ({FLOAT32_MAX:.3g}): scale the data and data_range down")


def ssim_settings(win_size, gaussian_weights, sigma_, k1, k2):
    """(win_size or None, sigma, K1, K2) checked; K1 and K2 as scikit-image takes them (not
    negative)."""
    if win_size is not None:
        win_size = option("win_size", win_size)
    return (win_size, sigma(sigma_) if gaussian_weights else real("sigma", sigma_),
            option("K1", k1), option("K2", k2))


def window(weights, win_size):
    """An explicit window: 1-D float32 weights, all finite, agreeing with win_size when given."""
    w = np.ascontiguousarray(np.asarray(weights, dtype=np.float32).reshape(-1))
    if not np.isfinite(w).all():
        raise ValueError("window holds weights that are not finite in float32")
    if win_size is not None and integer("win_size", win_size) != w.size:
        raise ValueError(f"win_size={win_size} disagrees with the {w.size} weights of window")
    return w


def scale_weights(weights):
    """MS-SSIM's per-scale exponents: at least one, each finite and not negative."""
    try:
        values = [finite("weights", w) for w in weights]
    except TypeError:
        raise TypeError(f"weights must be a sequence of real numbers, got {weights!r}") from None
    if not values:
        raise ValueError("weights must name at least one scale")
    if any(v < 0 for v in values):
        raise ValueError(f"weights must not be negative, got {values}")
    return values


def constant(metric, name, value, given):
    """A metric's constant option name, given (checked as that option) or derived from data_range:
    positive and finite in float32."""
    source = name if given else "data_range"
    v = option(name, value) if given else value
    if v > FLOAT32_MAX:
        raise ValueError(f"{source} gives {_catalog.metric(metric)['title']}'s constant {name} = {v:.3g}, "
                         f"beyond float32 ({FLOAT32_MAX:.3g})")
    return v

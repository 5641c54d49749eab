"""The literature's defaults, in one place. Every function of the package (numpy, PyTorch, datasets)
takes its defaults from here; they are the ones `iqm` uses.
"""
import math

import numpy as np

from ._catalog import option as _option

# SSIM (Wang, Bovik, Sheikh and Simoncelli 2004): Gaussian window of standard deviation 1.5,
# 11 taps, K1 = 0.01, K2 = 0.03, statistics with population (not sample) covariance.
SSIM_SIGMA = _option("sigma")["default"]
# Window radius from sigma as scikit-image derives it: int(truncate * sigma + 0.5), 5 for 1.5.
SSIM_TRUNCATE = 3.5
# Taps of the uniform window when Gaussian weights are switched off (scikit-image's default).
SSIM_UNIFORM_WIN_SIZE = 7
K1 = _option("K1")["default"]
K2 = _option("K2")["default"]

# MS-SSIM (Wang, Simoncelli and Bovik 2003): five scales, 2 x 2 averaging between them.
MS_SSIM_WEIGHTS = tuple(_option("weights")["default"])

# Constants stated for 8-bit data that scale with the square of the peak value L: the gradient
# magnitude constant c (Xue, Zhang, Mou and Bovik 2014) is 170 at L = 255.
SQUARE_SCALED_AT_255 = {"c": 170.0}

# Charbonnier epsilon (the loss is mean sqrt(d^2 + eps^2)) and Huber threshold, in sample units.
CHARBONNIER_EPS = 1e-3
HUBER_DELTA = 1.0

# Peak value L of integer data; floating-point data must be given one.
DATA_RANGE_BY_DTYPE = {np.dtype(np.uint8): 255.0, np.dtype(np.uint16): 65535.0}

# Peak value of PyTorch tensors when none is given (the convention of the common PyTorch SSIM
# packages, which take 0..255 tensors unless told otherwise).
TORCH_DATA_RANGE = 255.0


def gaussian_window(win_size, sigma):
    """Normalised sampled Gaussian: exp(-d^2 / (2 sigma^2)) about the centre, divided by the sum in
    double, then rounded to float32 (the window iqm builds)."""
    # Scalar libm exp and a running sum, so that the weights are bit for bit those of iqm.
    w = [math.exp(-((i - (win_size - 1) / 2.0) ** 2) / (2.0 * sigma * sigma)) for i in range(win_size)]
    total = 0.0
    for v in w:
        total += v
    return np.array([v / total for v in w], dtype=np.float32)


def uniform_window(win_size):
    return np.full(win_size, 1.0 / win_size, dtype=np.float32)


def gaussian_win_size(sigma):
    """Taps of the Gaussian window for sigma, as scikit-image chooses them (11 for 1.5)."""
    return 2 * int(SSIM_TRUNCATE * sigma + 0.5) + 1


def ssim_constants(data_range, k1, k2):
    """(shift, C1, C2) for peak value L: C1 = (K1 L)^2, C2 = (K2 L)^2, and the offset L / 2, which
    keeps squares small in float without changing the result."""
    return data_range / 2.0, (k1 * data_range) ** 2, (k2 * data_range) ** 2


def option_default(name):
    """An option's default as the catalog states it (None where it depends on the data)."""
    return _option(name)["default"]


def square_scaled(name, data_range):
    """The default of option name for peak value L: its 8-bit value scaled by (L / 255)^2."""
    ratio = data_range / 255.0
    return SQUARE_SCALED_AT_255[name] * ratio * ratio


def psnr_offset(data_range):
    """Decibel offset 20 log10(L): PSNR = offset - 10 log10(MSE)."""
    return 20.0 * math.log10(data_range)

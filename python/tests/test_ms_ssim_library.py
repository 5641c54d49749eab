"""iq.ms_ssim is the library's pyramid (iq_cpu_ms_ssim): the same bits as the composition it
replaced (iq_cpu_ssim_cs per scale, 2 x 2 averages in double rounded to float32, libm's pow of
each clamped term), on every build, type and odd size; and the package's status texts are the
library's."""
import ctypes
import math

import numpy as np
import pytest

import iq
from iq import _defaults, _layout, _library, _metrics, _status


def composed(x, y, channel_axis=None, data_range=None):
    """MS-SSIM assembled from the library's per-scale SSIM and CS, as the package did."""
    px, py, lay = _layout.to_planes(x, y, channel_axis)
    a = _metrics._ssim_args(np.asarray(x).dtype, data_range, None, True, _defaults.SSIM_SIGMA, _defaults.K1,
                            _defaults.K2, False, None)
    weights = _defaults.MS_SSIM_WEIGHTS
    result = np.ones((lay.n, lay.c), np.float64)
    for scale, w in enumerate(weights):
        s, cs = _metrics._ssim_planes("ms_ssim", px, py, lay, a, want_cs=True)
        term = s if scale == len(weights) - 1 else cs
        for index, t in np.ndenumerate(term):
            result[index] *= math.pow(max(t, 0.0), w)
        if scale != len(weights) - 1:
            px, py = _metrics.downsample_2x2(px), _metrics.downsample_2x2(py)
            lay.h, lay.w = px.shape[2], px.shape[3]
    return result


@pytest.mark.parametrize("dtype", [np.uint8, np.float16, np.float32, np.float64])
def test_library_pyramid_equals_the_composed_one(cpu_build, dtype):
    rng = np.random.default_rng(11)
    for shape in [(2, 3, 181, 190), (1, 1, 176, 177)]:  # odd sides drop a row or column per scale
        x = rng.integers(0, 256, shape).astype(dtype)
        y = np.clip(x.astype(np.float64) + rng.normal(0, 12, shape), 0, 255).astype(dtype)
        L = None if dtype == np.uint8 else 255.0
        got = iq.ms_ssim(x, y, channel_axis=1, data_range=L, per_channel=True)
        want = composed(x, y, channel_axis=1, data_range=L)
        assert np.array_equal(got, want), (dtype, shape, got - want)


def test_status_texts_are_the_librarys():
    lib = _library.cpu()
    for status in range(-1, 10):
        assert _status.status_text(status) == lib.status_text(status).decode(), status

"""The numpy API: every metric is one or a few calls into the CPU library.

Argument names follow scikit-image (data_range, channel_axis, win_size, gaussian_weights, sigma,
K1, K2, use_sample_covariance, full); defaults are the literature's (see _defaults).

Shapes: (H, W) images; (H, W, C) or any 3-D image with channel_axis naming the channels; and
(N, C, H, W) batches (channel_axis 1 unless told otherwise, e.g. -1 for (N, H, W, C)). A single
image gives a float, a batch one value per image; per_channel=True keeps the channels apart.
"""
import ctypes
import math

import numpy as np

from . import _catalog, _checks, _defaults, _layout, _library, _luma
from ._layout import pointer

_NO_DB = -1e300
_OP_SQUARED, _OP_ABSOLUTE, _OP_CHARBONNIER, _OP_HUBER = 0, 1, 2, 3
_MAX_WINDOW = 11  # window taps the CPU library accepts (1..11)

_window_cache = {}


def _window(win_size, gaussian_weights, sigma, window):
    """(weights as float32, taps). A given window is used as is; otherwise a normalised Gaussian
    (sigma) or uniform window of win_size taps. Arguments already checked (_checks)."""
    if window is not None:
        w = _checks.window(window, win_size)
        return w, w.size
    if win_size is None:
        win_size = _defaults.gaussian_win_size(sigma) if gaussian_weights else _defaults.SSIM_UNIFORM_WIN_SIZE
    key = (win_size, bool(gaussian_weights), sigma)
    w = _window_cache.get(key)
    if w is None:
        if not 1 <= win_size <= _MAX_WINDOW:
            # Let the library refuse it, so the error carries its own status.
            return np.zeros(1, np.float32), win_size
        if gaussian_weights:
            w = _defaults.gaussian_window(win_size, sigma)
        else:
            w = _defaults.uniform_window(win_size)
        w.setflags(write=False)
        _window_cache[key] = w
    return w, win_size


class _SsimArgs:
    __slots__ = ("window", "window_ptr", "win_size", "data_range", "shift", "c1", "c2")


_args_cache = {}


def _ssim_args(dtype, data_range, win_size, gaussian_weights, sigma, K1, K2, use_sample_covariance,
               window):
    """Window and constants of one call; remembered per setting when no explicit window is given
    (the window array stays alive in the cache, so its address can be kept too). Every argument is
    checked before the cache is asked, so a value the checks refuse is refused in every state."""
    win_size, sigma, K1, K2 = _checks.ssim_settings(win_size, gaussian_weights, sigma, K1, K2)
    data_range = _layout.resolve_data_range(data_range, dtype)
    key = None
    if window is None:
        key = (dtype, data_range, win_size, gaussian_weights, sigma, K1, K2, use_sample_covariance)
        try:
            cached = _args_cache.get(key)
        except TypeError:  # an unhashable argument: computed every time
            key = cached = None
        if cached is not None:
            return cached
    a = _SsimArgs()
    a.window, a.win_size = _window(win_size, gaussian_weights, sigma, window)
    a.window_ptr = pointer(a.window)
    L = a.data_range = data_range
    _checks.ssim_constants(L, K1, K2)
    a.shift, a.c1, a.c2 = _defaults.ssim_constants(L, K1, K2)
    if use_sample_covariance:
        # Sample covariance scales variances and covariance by f = n / (n - 1), n = win_size^2 (as
        # scikit-image does for either window); cs = (2 f sxy + C2) / (f (sx2 + sy2) + C2) is the
        # same as population statistics with C2 / f.
        n = a.win_size * a.win_size
        if n < 2:
            raise ValueError("use_sample_covariance=True needs win_size of at least 2")
        a.c2 = a.c2 * (n - 1) / n
    if key is not None and len(_args_cache) < 256:
        _args_cache[key] = a
    return a


# Peaks beyond which the library's float32 products of the SSIM terms (up to the fourth power of
# the data's scale) could leave float32's normal range: inf / inf or 0 / 0 gives NaN from about
# L = 1e10 on.
_SCALED_RANGE = (2.0 ** -28, 2.0 ** 28)


def _range_exponent(L, x, y):
    """e for measuring the planes x 2^-e, y 2^-e when peak L is outside _SCALED_RANGE, else None.
    Below it, samples far above L (a peak given wrongly) would be scaled up past float32: the
    larger of L and the largest sample sets e there."""
    if _SCALED_RANGE[0] <= L <= _SCALED_RANGE[1]:
        return None
    if L < _SCALED_RANGE[0]:
        top = max(-float(x.min()), float(x.max()), -float(y.min()), float(y.max()))
        if math.isfinite(top):
            L = max(L, top)
    return math.frexp(L)[1]


def _in_library_range(x, y, a):
    """(x, y, a) to measure: as they are for ordinary peaks; for a peak outside _SCALED_RANGE the
    planes times 2^-e (exact, so the same SSIM; see _range_exponent), C1 and C2 times 4^-e, and the
    shift the data's own mid-range (the shift changes nothing but rounding, and L / 2 is far from
    data that use a small part of a huge range)."""
    L = a.data_range
    e = _range_exponent(L, x, y)
    if e is None:
        return x, y, a
    if x.dtype != np.float64:
        x, y = x.astype(np.float32), y.astype(np.float32)  # uint8 and float16 exactly
    x, y = np.ldexp(x, -e, dtype=x.dtype), np.ldexp(y, -e, dtype=y.dtype)
    b = _SsimArgs()
    b.window, b.window_ptr, b.win_size = a.window, a.window_ptr, a.win_size
    b.data_range = math.ldexp(L, -e)
    lo, hi = min(float(x.min()), float(y.min())), max(float(x.max()), float(y.max()))
    b.shift = (lo + hi) / 2 if math.isfinite(lo + hi) else b.data_range / 2
    b.c1, b.c2 = math.ldexp(a.c1, -2 * e), math.ldexp(a.c2, -2 * e)
    return x, y, b


def _ssim_detail(lay, a, what="SSIM"):
    def describe(status):
        if status == 3:
            return f"win_size={a.win_size} (the CPU library takes windows of 1 to {_MAX_WINDOW} taps)"
        if status == 2:
            return (f"im1 and im2 of shape {lay.shape}: {what} needs planes of at least "
                    f"{a.win_size}x{a.win_size} (win_size={a.win_size}), got {lay.h}x{lay.w}")
        return f"im1 and im2 of shape {lay.shape}"
    return describe


def _ssim_planes(func, x, y, lay, a, want_cs=False, want_map=False):
    """Per-plane means (N, C) of SSIM (and CS), and the map (N, C, h, w) when wanted."""
    lib = _library.cpu()
    planes = lay.n * lay.c
    ssim = (ctypes.c_double * planes)()  # ctypes passes its own arrays without a conversion
    describe = _ssim_detail(lay, a, "MS-SSIM" if func == "ms_ssim" else "SSIM")
    # A window size the library refuses reaches it as 0, never as a value ctypes would wrap to 32
    # bits (2^32 + 7 would become 7 taps read from a window of one).
    taps = a.win_size if 1 <= a.win_size <= _MAX_WINDOW else 0
    common = (pointer(x), pointer(y), _layout.DTYPE_CODES[x.dtype], lay.n, lay.c, lay.h, lay.w, a.window_ptr,
              taps, a.shift, a.c1, a.c2)
    if want_cs:
        cs = (ctypes.c_double * planes)()
        _library.call(lib.ssim_cs, func, describe, *common, ssim, cs)
        return _planes(ssim, lay), _planes(cs, lay)
    smap = None
    if want_map:
        oh, ow = lay.h - a.win_size + 1, lay.w - a.win_size + 1
        if oh < 1 or ow < 1 or not 1 <= a.win_size <= _MAX_WINDOW:
            smap = np.empty(0, np.float32)  # never written: the library refuses the shape
        else:
            smap = np.empty((lay.n, lay.c, oh, ow), np.float32)
    _library.call(lib.ssim, func, describe, *common, None if smap is None else pointer(smap), ssim)
    return _planes(ssim, lay), smap


def _planes(buffer, lay):
    return np.frombuffer(buffer, np.float64).reshape(lay.n, lay.c)


def ssim(im1, im2, *, win_size=None, data_range=None, channel_axis=None, gaussian_weights=True,
         sigma=_defaults.SSIM_SIGMA, K1=_defaults.K1, K2=_defaults.K2, use_sample_covariance=False,
         full=False, per_channel=False, window=None, luma=False):
    """Mean structural similarity of two images (or one value per image of a batch).

    Defaults: 11-tap Gaussian window of sigma 1.5, K1 0.01, K2 0.03, population covariance, over the
    valid region (positions where the whole window fits). With the same settings the result equals
    scikit-image's structural_similarity(gaussian_weights=True, sigma=1.5,
    use_sample_covariance=False). gaussian_weights=False uses a uniform window (7 taps by default);
    window gives the 1-D weights (used along rows and columns, not normalised) directly.

    full=True returns (mssim, S) with S the per-position SSIM over the valid region only, shape
    (H - win_size + 1, W - win_size + 1) in the input's axis order (scikit-image's S cropped by
    (win_size - 1) // 2 on each side). per_channel=True returns each channel's mean.

    Colour images are measured channel by channel and the channels' means averaged; luma=True
    measures the BT.601 luma plane (0.299 R + 0.587 G + 0.114 B) of RGB images instead, as
    iqm --luma does.
    """
    x, y, lay = _layout.to_planes(im1, im2, channel_axis)
    x, y, lay = _luma.planes("ssim", x, y, lay, luma)
    a = _ssim_args(np.asarray(im1).dtype, data_range, win_size, gaussian_weights, sigma, K1, K2,
                   use_sample_covariance, window)
    x, y, a = _in_library_range(x, y, a)
    values, smap = _ssim_planes("ssim", x, y, lay, a, want_map=full)
    mssim = lay.per_image(values, per_channel)
    return (mssim, lay.map(smap)) if full else mssim


def ssim_cs(im1, im2, *, win_size=None, data_range=None, channel_axis=None, gaussian_weights=True,
            sigma=_defaults.SSIM_SIGMA, K1=_defaults.K1, K2=_defaults.K2, use_sample_covariance=False,
            per_channel=False, window=None, luma=False):
    """(SSIM, CS): mean SSIM and mean contrast-structure term, the two quantities multi-scale SSIM
    is built from. Arguments as ssim."""
    x, y, lay = _layout.to_planes(im1, im2, channel_axis)
    x, y, lay = _luma.planes("ssim_cs", x, y, lay, luma)
    a = _ssim_args(np.asarray(im1).dtype, data_range, win_size, gaussian_weights, sigma, K1, K2,
                   use_sample_covariance, window)
    x, y, a = _in_library_range(x, y, a)
    s, cs = _ssim_planes("ssim_cs", x, y, lay, a, want_cs=True)
    return lay.per_image(s, per_channel), lay.per_image(cs, per_channel)


def downsample_2x2(planes):
    """2 x 2 block averages of (N, C, H, W) planes, ((a00 + a01) + (a10 + a11)) * 0.25 in double,
    rounded to float32; an odd last row or column is dropped (as iq_cpu_ms_ssim does between scales)."""
    h2, w2 = planes.shape[2] // 2, planes.shape[3] // 2
    p = planes[:, :, :2 * h2, :2 * w2]
    # In place on two half-size double arrays: every sample converts to double exactly, so the sums
    # are those of a full double copy without its memory.
    total = p[:, :, 0::2, 0::2].astype(np.float64)
    total += p[:, :, 0::2, 1::2]
    bottom = p[:, :, 1::2, 0::2].astype(np.float64)
    bottom += p[:, :, 1::2, 1::2]
    total += bottom
    total *= 0.25
    return total.astype(np.float32)


def ms_ssim(im1, im2, *, win_size=None, data_range=None, channel_axis=None, gaussian_weights=True,
            sigma=_defaults.SSIM_SIGMA, K1=_defaults.K1, K2=_defaults.K2, weights=_defaults.MS_SSIM_WEIGHTS,
            per_channel=False, window=None, luma=False):
    """Multi-scale SSIM: the product over scales of CS^w (all but the last) and SSIM^w (the last),
    each term clamped at 0 first, per channel, then averaged over channels. Five scales with the
    weights 0.0448, 0.2856, 0.3001, 0.2363, 0.1333 by default, 2 x 2 averaging between scales, the
    same window and constants at every scale. Each side must be at least win_size * 16. luma as
    for ssim."""
    x, y, lay = _layout.to_planes(im1, im2, channel_axis)
    x, y, lay = _luma.planes("ms_ssim", x, y, lay, luma)
    a = _ssim_args(np.asarray(im1).dtype, data_range, win_size, gaussian_weights, sigma, K1, K2, False,
                   window)
    weights = _checks.scale_weights(weights)
    x, y, a = _in_library_range(x, y, a)
    last = len(weights) - 1
    need = a.win_size << last
    if 1 <= a.win_size and (lay.h >> last < a.win_size or lay.w >> last < a.win_size):
        raise ValueError(f"ms_ssim: unsupported shape (status 2): im1 and im2 of shape {lay.shape}: "
                         f"{len(weights)} scales with win_size={a.win_size} need planes of at least "
                         f"{need}x{need}, got {lay.h}x{lay.w}")
    # The library's pyramid (iq_cpu_ms_ssim), as iqm measures it.
    out = (ctypes.c_double * (lay.n * lay.c))()
    taps = a.win_size if 1 <= a.win_size <= _MAX_WINDOW else 0
    _library.call(_library.cpu().ms_ssim, "ms_ssim", _ssim_detail(lay, a, "MS-SSIM"), pointer(x), pointer(y),
                  _layout.DTYPE_CODES[x.dtype], lay.n, lay.c, lay.h, lay.w, a.window_ptr, taps, a.shift, a.c1,
                  a.c2, (ctypes.c_double * len(weights))(*weights), len(weights), out)
    return lay.per_image(_planes(out, lay), per_channel)


def gmsd(im1, im2, *, data_range=None, channel_axis=None, c=None, downsample=_defaults.option_default("downsample"),
         per_channel=False, luma=False):
    """Gradient magnitude similarity deviation (lower is closer), per channel and averaged over
    channels. c defaults to 170 for 8-bit data, scaled by (data_range / 255)^2 otherwise; the
    images are 2 x 2 averaged first unless downsample=False. luma=True measures the BT.601 luma of
    RGB images (as iqm --luma and piq do) instead of averaging the channels' GMSD."""
    x, y, lay = _layout.to_planes(im1, im2, channel_axis)
    x, y, lay = _luma.planes("gmsd", x, y, lay, luma)
    if c is None:
        L = _layout.resolve_data_range(data_range, np.asarray(im1).dtype)
        c = _checks.constant("gmsd", "c", _defaults.square_scaled("c", L), given=False)
        e = _range_exponent(L, x, y)
        if e is not None:
            # The library forms sqrt(m_x^2 m_y^2) in float32, the fourth power of the data's scale:
            # NaN from about 1e10, lost to underflow below about 1e-9. x 2^-e, y 2^-e and c 4^-e
            # give the same GMSD (a power of two scales every step exactly).
            if x.dtype != np.float64:
                x, y = x.astype(np.float32), y.astype(np.float32)
            x, y, c = np.ldexp(x, -e), np.ldexp(y, -e), math.ldexp(c, -2 * e)
    else:
        c = _checks.constant("gmsd", "c", c, given=True)
    planes = lay.n * lay.c
    gms_mean = np.empty((lay.n, lay.c), np.float64)
    out = np.empty((lay.n, lay.c), np.float64)

    def describe(status):
        side = 6 if downsample else 3
        return (f"im1 and im2 of shape {lay.shape}: GMSD{' with downsample' if downsample else ''} needs "
                f"planes of at least {side}x{side}, got {lay.h}x{lay.w}")

    # Each channel measured as its own plane, then averaged: the convention of iqm.
    _library.call(_library.cpu().gmsd, "gmsd", describe, pointer(x), pointer(y),
                  _layout.DTYPE_CODES[x.dtype], planes, 1, lay.h, lay.w, float(c), 0.0,
                  1 if downsample else 0, pointer(gms_mean), pointer(out))
    return lay.per_image(out, per_channel)


def _pixel(func, im1, im2, op, param, db_offset):
    a, b = _layout.as_arrays(im1, im2)
    batch = a.ndim == 4
    x = np.ascontiguousarray(_layout.library_dtype(a, "im1"))
    y = np.ascontiguousarray(_layout.library_dtype(b, "im2"))
    n = x.shape[0] if batch else 1
    elements = x.size // n if n else 0
    out = np.empty(max(n, 1), np.float64)

    def describe(status):
        return f"im1 and im2 of shape {a.shape} have no samples"

    # One image: the mean over the whole batch (a true division, as iqm forms it); a batch: the
    # library's per-image means.
    _library.call(_library.cpu().pixel_reduce, func, describe, pointer(x), pointer(y),
                  _layout.DTYPE_CODES[x.dtype], n, elements, op, param, db_offset, 1 if batch else 0, pointer(out))
    return out if batch else float(out[0])


def mse(im1, im2):
    """Mean squared error; one value per image for (N, ...) 4-D batches, else over all samples."""
    return _pixel("mse", im1, im2, _OP_SQUARED, 0.0, _NO_DB)


def mae(im1, im2):
    """Mean absolute error; per image for 4-D batches."""
    return _pixel("mae", im1, im2, _OP_ABSOLUTE, 0.0, _NO_DB)


def charbonnier(im1, im2, *, eps=_defaults.CHARBONNIER_EPS):
    """Mean Charbonnier error sqrt(d^2 + eps^2); per image for 4-D batches."""
    eps = _checks.non_negative("eps", eps)
    return _pixel("charbonnier", im1, im2, _OP_CHARBONNIER, _checks.float32_constant("eps^2", eps * eps), _NO_DB)


def huber(im1, im2, *, delta=_defaults.HUBER_DELTA):
    """Mean Huber error: d^2 / 2 below delta, delta (|d| - delta / 2) from it on; per image for 4-D
    batches."""
    return _pixel("huber", im1, im2, _OP_HUBER,
                  _checks.float32_constant("delta", _checks.positive("delta", delta)), _NO_DB)


def psnr(image_true, image_test, *, data_range=None):
    """Peak signal-to-noise ratio in dB, 10 log10(L^2 / MSE) over all samples (per image for 4-D
    batches), as scikit-image's peak_signal_noise_ratio. L defaults to 255 for uint8 and 65535 for
    uint16 data; identical images give inf."""
    L = _layout.resolve_data_range(data_range, np.asarray(image_true).dtype, "image_true")
    return _pixel("psnr", image_true, image_test, _OP_SQUARED, 0.0, _defaults.psnr_offset(L))


def _srgb_scale(arr, L):
    """Samples in the library's scale: uint8 at L = 255 as they are (the library multiplies by the
    float nearest 1/255), floats at L = 1 as they are, others times the reciprocal of L rounded to
    their precision (float32 for integers and float16), as iqm scales 16-bit data."""
    if not arr.dtype.isnative:
        arr = arr.astype(arr.dtype.newbyteorder("="))
    if (arr.dtype == np.uint8 and L == 255) or (L == 1 and arr.dtype.kind == "f"):
        return arr
    x = arr.astype(np.float64 if arr.dtype == np.float64 else np.float32)
    one = x.dtype.type(1)
    return x * (one / x.dtype.type(L))


def _ssimulacra2_planar(x, y, L, shape, func="ssimulacra2", maps=False):
    """(N,) scores of (N, C, H, W) arrays (C = 3, or 1 for gray, repeated) of one dtype: the samples
    scaled (_srgb_scale), made dense and measured by the CPU library; with maps, the (N, 3, 3, H, W)
    error maps instead. shape names the caller's input in messages."""
    x, y = _srgb_scale(x, L), _srgb_scale(y, L)
    if x.shape[1] == 1:
        x, y = np.repeat(x, 3, axis=1), np.repeat(y, 3, axis=1)
    x, y = np.ascontiguousarray(x), np.ascontiguousarray(y)
    lib = _library.cpu()
    export = "iq_cpu_ssimulacra2_maps" if maps else "iq_cpu_ssimulacra2"
    fn = lib.ssimulacra2_maps if maps else lib.ssimulacra2
    if fn is None:
        raise RuntimeError(f"{lib.path} has no {export} (an older build)")
    n, _, h, w = x.shape

    def describe(status):
        return f"inputs of shape {shape}: SSIMULACRA2 needs images of at least 8x8, got {h}x{w}"

    if maps:
        out = np.empty((n, 3, 3, h, w), np.float32)
        _library.call(fn, func, describe, pointer(x), pointer(y), _layout.DTYPE_CODES[x.dtype], n, h, w, pointer(out))
        return out
    out = np.empty(n, np.float64)
    _library.call(fn, func, describe, pointer(x), pointer(y), _layout.DTYPE_CODES[x.dtype],
                  n, h, w, pointer(out), None)
    return out


def ssimulacra2_data_range(data_range, dtype):
    """White: as given, else 255 for uint8, 65535 for uint16 and 1.0 for floats."""
    if data_range is not None:
        return _checks.data_range(data_range)
    return 1.0 if np.dtype(dtype).kind == "f" else _layout.resolve_data_range(None, dtype)


def _ssimulacra2_of(im1, im2, data_range, func, maps):
    """ssimulacra2 (maps False) or ssimulacra2_maps (True) of the caller's arrays; func names the call."""
    a, b = _layout.as_arrays(im1, im2)
    if a.dtype.newbyteorder("=") not in (np.uint8, np.uint16, np.float16, np.float32, np.float64):
        raise TypeError(f"im1 has dtype {a.dtype}; SSIMULACRA2 measures uint8, uint16, float16, float32 and "
                        f"float64 arrays")
    L = ssimulacra2_data_range(data_range, a.dtype)
    x, y = (a[..., None], b[..., None]) if a.ndim == 2 else (a, b)
    if x.ndim not in (3, 4) or x.shape[-1] not in (1, 3):
        raise ValueError(f"im1 of shape {a.shape}: SSIMULACRA2 measures (H, W, 3) images or (N, H, W, 3) "
                         f"batches of sR'G'B' (or gray with 1 channel)")
    x, y = x.reshape((-1,) + x.shape[-3:]), y.reshape((-1,) + y.shape[-3:])
    out = _ssimulacra2_planar(np.moveaxis(x, -1, 1), np.moveaxis(y, -1, 1), L, a.shape, func, maps)
    return out if a.ndim == 4 else (out[0] if maps else float(out[0]))


def ssimulacra2(im1, im2, *, data_range=None):
    """SSIMULACRA2 (version 2.1): 100 for identical images, about 90 visually lossless, falling
    (below 0 too) as the distortion grows. im1 is the original, im2 the distorted image (the
    metric is not symmetric). (H, W, 3) sR'G'B' images give a float, (N, H, W, 3) batches one
    score per image; (H, W) and a last axis of 1 are gray (R' = G' = B', as the reference tool
    reads gray files); both sides at least 8.
    data_range is the value of white: 255 for uint8, 65535 for uint16 and 1.0 for float data
    unless given; other peaks scale the samples by 1 / data_range rounded to float32 (float64 data:
    to float64), as iqm --data-range does. Samples are not clipped (floats outside 0..1 follow the
    sRGB curve's odd extension). Alpha is the caller's: the reference tool blends images with alpha
    over gray backgrounds 0.1 and 0.9 and reports the lower score. Scores equal iqm's and the
    reference tool's on the same samples (uint16 as the tool reads 16-bit PNGs)."""
    return _ssimulacra2_of(im1, im2, data_range, "ssimulacra2", False)


def ssimulacra2_maps(im1, im2, *, data_range=None):
    """Where ssimulacra2(im1, im2) loses its score: float32 maps of shape (3, 3, H, W) (batches:
    (N, 3, 3, H, W)), [channel X, Y, B][map SSIM, ringing, blurring] of the first (full-size)
    scale, each map's mean and 4-norm being that scale's norms in the score; zero where nothing
    is lost. Inputs as ssimulacra2 takes them."""
    return _ssimulacra2_of(im1, im2, data_range, "ssimulacra2_maps", True)


def num_threads():
    """Size of the CPU library's worker pool, counting the calling thread."""
    return _library.cpu().num_threads()


def set_num_threads(n):
    """Sizes the CPU library's worker pool (counting the calling thread) before its first use and
    returns the size in force (at most 4 times the processors). The pool is never resized: once it
    exists (any measurement, num_threads() or library_info() creates it), asking for another size
    raises RuntimeError."""
    if isinstance(n, bool) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"set_num_threads: n must be an integer, got {n!r}")
    n = int(n)
    if n < 1:
        raise ValueError(f"set_num_threads: n must be at least 1, got {n}")
    lib = _library.cpu(start_pool=False)
    if not lib.pool_started:
        return lib.start_pool(n)
    size = lib.num_threads()
    if n != size:
        raise RuntimeError(f"set_num_threads({n}): the CPU library's worker pool already runs {size} threads; it "
                           f"is sized once, at its first use, and never rebuilt. Call iq.set_num_threads "
                           f"before the first measurement, or set IQ_NUM_THREADS.")
    return size


def library_info():
    """Which CPU build was loaded, from where, and its pool size."""
    lib = _library.cpu()
    return {"build": lib.build, "path": lib.path, "threads": lib.num_threads(),
            "ssim_backward": lib.ssim_cs_backward is not None}



# The public names: every catalog metric measured here and the calls beside them.
__all__ = [m["key"] for m in _catalog.metrics() if m["key"] in globals()] + [
    "charbonnier", "huber", "library_info", "num_threads", "set_num_threads", "ssim_cs", "ssimulacra2_maps"]

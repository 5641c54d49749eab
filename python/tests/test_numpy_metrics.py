"""The numpy API against scikit-image and float64 references, on real photographs."""
import math
import os

import numpy as np
import pytest
from skimage.metrics import peak_signal_noise_ratio, structural_similarity

import iq
import references as ref
from conftest import CPU_BUILDS, distortions

# Every reference test here runs against each CPU build (baseline, AVX2, AVX-512), not only the one
# this processor would load.
pytestmark = pytest.mark.usefixtures("cpu_build")

SK = dict(gaussian_weights=True, sigma=1.5, use_sample_covariance=False, data_range=255)


def pairs(photographs):
    for name, image in photographs:
        for kind, distorted in distortions(image).items():
            yield f"{name}-{kind}", image, distorted


def test_the_build_under_test_is_the_one_loaded(cpu_build):
    info = iq.library_info()
    assert info["build"] == cpu_build and os.path.basename(info["path"]) == CPU_BUILDS[cpu_build]


def test_ssim_equals_scikit_image_on_photographs(photographs):
    for label, a, b in pairs(photographs):
        axis = -1 if a.ndim == 3 else None
        expected = structural_similarity(a, b, channel_axis=axis, **SK)
        for dtype in (np.uint8, np.float32):
            got = iq.ssim(a.astype(dtype), b.astype(dtype), channel_axis=axis, data_range=255)
            assert abs(got - expected) <= 1e-6, (label, dtype, got, expected)


def test_psnr_equals_scikit_image(photographs):
    for label, a, b in pairs(photographs):
        assert abs(iq.psnr(a, b) - peak_signal_noise_ratio(a, b)) <= 1e-9, label
        x, y = a / 255.0, b / 255.0  # float64 in 0..1
        assert abs(iq.psnr(x, y, data_range=1.0) - peak_signal_noise_ratio(x, y, data_range=1.0)) <= 1e-9, label
    a = np.arange(64, dtype=np.uint16).reshape(8, 8) * 1000
    b = a + np.uint16(7)
    assert abs(iq.psnr(a, b) - peak_signal_noise_ratio(a, b, data_range=65535)) <= 1e-9
    assert iq.psnr(a, a) == np.inf


def test_ssim_map_is_scikit_image_map_over_the_valid_region(photographs):
    name, image = photographs[1]  # colour
    b = distortions(image)["noise"]
    mssim, S = iq.ssim(image, b, channel_axis=-1, full=True)
    _, S_sk = structural_similarity(image, b, channel_axis=-1, full=True, **SK)
    assert S.shape == (image.shape[0] - 10, image.shape[1] - 10, 3)
    assert np.abs(S - S_sk[5:-5, 5:-5]).max() <= 2e-4
    # The mean is formed from the same per-position values the map holds.
    assert abs(mssim - S.astype(np.float64).mean()) <= 1e-10
    # Channels first: the map keeps the input's axis order.
    _, S0 = iq.ssim(np.moveaxis(image, -1, 0), np.moveaxis(b, -1, 0), channel_axis=0, full=True)
    assert np.array_equal(S0, np.moveaxis(S, -1, 0))


def test_layouts_give_the_same_planes(photographs):
    a = photographs[1][1]
    b = distortions(a)["jpeg"]
    hwc = iq.ssim(a, b, channel_axis=-1, per_channel=True)
    chw = iq.ssim(np.moveaxis(a, -1, 0), np.moveaxis(b, -1, 0), channel_axis=0, per_channel=True)
    nchw = iq.ssim(np.stack([np.moveaxis(a, -1, 0), np.moveaxis(b, -1, 0)]),
                   np.stack([np.moveaxis(b, -1, 0), np.moveaxis(a, -1, 0)]), per_channel=True)
    nhwc = iq.ssim(np.stack([a, b]), np.stack([b, a]), channel_axis=-1, per_channel=True)
    single = [iq.ssim(a[..., c], b[..., c]) for c in range(3)]
    assert np.array_equal(hwc, chw) and np.array_equal(hwc, single)
    assert nchw.shape == (2, 3) and np.array_equal(nchw, nhwc)
    assert np.array_equal(nchw[0], hwc)
    assert iq.ssim(a, b, channel_axis=-1) == pytest.approx(np.mean(single), abs=1e-15)
    per_image = iq.ssim(np.stack([a, b]), np.stack([b, a]), channel_axis=-1)
    assert per_image.shape == (2,) and per_image[0] == pytest.approx(np.mean(single), abs=1e-15)


def test_channels_last_batches_of_non_square_images_equal_per_image_references(photographs):
    """(N, H, W, C) batches with channel_axis=-1, wide and tall: each image's SSIM, per-channel SSIM
    and map against scikit-image, GMSD and MS-SSIM against the double references. Rows, columns and
    channels read in any other order give other values (or a map of another shape). SSIM in float32
    and MS-SSIM are within 1.7e-6 of the double references here (all three builds)."""
    photo = photographs[1][1]
    rng = np.random.default_rng(8)
    for h, w in ((180, 248), (248, 180)):
        a = np.stack([photo[:h, :w], photo[512 - h:, 512 - w:]])
        b = np.clip(a + rng.normal(0, 12, a.shape), 0, 255).astype(np.uint8)
        got, S = iq.ssim(a, b, channel_axis=-1, full=True)
        per_channel = iq.ssim(a, b, channel_axis=-1, per_channel=True)
        gmsd, ms = iq.gmsd(a, b, channel_axis=-1), iq.ms_ssim(a, b, channel_axis=-1)
        assert got.shape == (2,) and per_channel.shape == (2, 3) and S.shape == (2, h - 10, w - 10, 3)
        for n in range(2):
            expected, S_sk = structural_similarity(a[n], b[n], channel_axis=-1, full=True, **SK)
            assert abs(got[n] - expected) <= 5e-6, (h, w, n, got[n], expected)
            assert np.abs(S[n] - S_sk[5:-5, 5:-5]).max() <= 2e-4, (h, w, n)
            for c in range(3):
                x, y = a[n, ..., c], b[n, ..., c]
                assert abs(per_channel[n, c] - structural_similarity(x, y, **SK)) <= 5e-6, (h, w, n, c)
            assert abs(gmsd[n] - np.mean([ref.gmsd_plane(a[n, ..., c], b[n, ..., c]) for c in range(3)])) \
                <= GMSD_TOLERANCE, (h, w, n)
            assert abs(ms[n] - np.mean([ref.ms_ssim_plane(a[n, ..., c], b[n, ..., c]) for c in range(3)])) <= 5e-6


def test_strided_and_byte_swapped_arrays_are_copied_not_misread(photographs):
    a = photographs[0][1]
    b = distortions(a)["noise"]
    expected = iq.ssim(a, b)
    variants = {
        "fortran": (np.asfortranarray(a), np.asfortranarray(b)),
        "reversed": (a[::-1, ::-1].copy()[::-1, ::-1], b[::-1, ::-1].copy()[::-1, ::-1]),
        "every-other-column": (np.repeat(a, 2, axis=1)[:, ::2], np.repeat(b, 2, axis=1)[:, ::2]),
        "big-endian": (a.astype(">f4"), b.astype(">f4")),
        "transposed-twice": (a.T.copy().T, b.T.copy().T),
    }
    for name, (x, y) in variants.items():
        got = iq.ssim(x, y, data_range=255)
        assert got == expected, name
    assert iq.mse(a.astype(">f8"), b.astype(">f8")) == iq.mse(a, b)


def test_element_types_are_measured_as_the_same_values(photographs):
    a = photographs[0][1]
    b = distortions(a)["blur"]
    base = {"ssim": iq.ssim(a, b), "gmsd": iq.gmsd(a, b), "mse": iq.mse(a, b), "mae": iq.mae(a, b)}
    for dtype in (np.float16, np.float32, np.float64, np.uint16):  # all hold 0..255 exactly
        x, y = a.astype(dtype), b.astype(dtype)
        assert iq.ssim(x, y, data_range=255) == base["ssim"], dtype
        assert iq.gmsd(x, y, data_range=255) == base["gmsd"], dtype
        assert iq.mse(x, y) == base["mse"], dtype
        assert iq.mae(x, y) == base["mae"], dtype


def test_uint16_defaults_to_a_16_bit_peak():
    rng = np.random.default_rng(1)
    a = rng.integers(0, 65536, (64, 64)).astype(np.uint16)
    b = np.clip(a.astype(np.int64) + rng.integers(-900, 900, a.shape), 0, 65535).astype(np.uint16)
    assert iq.ssim(a, b) == iq.ssim(a.astype(np.float32), b.astype(np.float32), data_range=65535)
    expected = structural_similarity(a, b, gaussian_weights=True, sigma=1.5, use_sample_covariance=False,
                                     data_range=65535)
    assert abs(iq.ssim(a, b) - expected) <= 1e-6


def test_ms_ssim_equals_a_float64_five_scale_reference(photographs):
    for label, a, b in pairs(photographs):
        if a.ndim == 2:
            expected = ref.ms_ssim_plane(a, b)
            got = iq.ms_ssim(a, b)
        else:
            expected = np.mean([ref.ms_ssim_plane(a[..., c], b[..., c]) for c in range(a.shape[-1])])
            got = iq.ms_ssim(a, b, channel_axis=-1)
        assert abs(got - expected) <= 1e-6, (label, got, expected)


def test_ssim_cs_equal_the_reference_means():
    rng = np.random.default_rng(2)
    a = rng.integers(0, 256, (2, 2, 40, 50)).astype(np.uint8)
    b = np.clip(a + rng.normal(0, 20, a.shape), 0, 255).astype(np.uint8)
    for taps, weights in ((7, ref.gaussian(7, 1.0)), (5, np.array([0.05, 0.1, 0.2, 0.3, 0.35]))):
        s, cs = iq.ssim_cs(a, b, window=weights, per_channel=True)
        for n in range(2):
            for c in range(2):
                ms, mcs = ref.ssim_cs_maps(a[n, c], b[n, c], weights.astype(np.float32).astype(np.float64),
                                           6.5025, 58.5225)
                assert abs(s[n, c] - ms.mean()) <= 2e-6 and abs(cs[n, c] - mcs.mean()) <= 2e-6, (taps, n, c)


# GMSD against the double reference: worst seen 6.0e-9 (all three builds, distortion seeds 0..2),
# so a deviation over N - 1 instead of N positions (6e-7 here) or any other lost term shows.
GMSD_TOLERANCE = 2e-8


def test_gmsd_equals_a_float64_reference(photographs):
    for label, a, b in pairs(photographs):
        if a.ndim == 3:
            expected = np.mean([ref.gmsd_plane(a[..., c], b[..., c]) for c in range(3)])
            got = iq.gmsd(a, b, channel_axis=-1)
        else:
            expected, got = ref.gmsd_plane(a, b), iq.gmsd(a, b)
        assert abs(got - expected) <= GMSD_TOLERANCE, (label, got, expected)
    a, b = photographs[0][1], distortions(photographs[0][1])["noise"]
    assert abs(iq.gmsd(a, b, downsample=False) - ref.gmsd_plane(a, b, down=False)) <= GMSD_TOLERANCE
    assert abs(iq.gmsd(a / 255.0, b / 255.0, data_range=1.0) - iq.gmsd(a, b)) <= GMSD_TOLERANCE


def test_pixel_errors_per_image_and_overall():
    rng = np.random.default_rng(3)
    a = rng.normal(0, 3, (3, 2, 9, 11))
    b = rng.normal(0, 3, a.shape)
    d = a - b
    cases = {
        "mse": (iq.mse(a, b), d ** 2),
        "mae": (iq.mae(a, b), np.abs(d)),
        "charbonnier": (iq.charbonnier(a, b, eps=0.5), np.sqrt(d * d + 0.25)),
        "huber": (iq.huber(a, b, delta=1.5), np.where(np.abs(d) < 1.5, d * d / 2, 1.5 * np.abs(d) - 1.125)),
    }
    for name, (got, values) in cases.items():
        assert got.shape == (3,), name
        np.testing.assert_allclose(got, values.reshape(3, -1).mean(axis=1), rtol=1e-12, err_msg=name)
    assert iq.mse(a[0], b[0]) == pytest.approx((d[0] ** 2).mean(), rel=1e-12)
    assert iq.charbonnier(a[0, 0], a[0, 0]) == pytest.approx(1e-3, rel=1e-6)  # default eps 1e-3


def test_uniform_window_with_sample_covariance_follows_scikit_image(photographs):
    a = photographs[0][1]
    b = distortions(a)["noise"]
    expected = structural_similarity(a, b, data_range=255)  # 7-tap uniform window, sample covariance
    got = iq.ssim(a, b, gaussian_weights=False, use_sample_covariance=True)
    assert abs(got - expected) <= 5e-6
    assert abs(iq.ssim(a, b, gaussian_weights=False) - expected) > 1e-4  # the correction matters


HUGE = np.broadcast_to(np.zeros(1, np.uint8), (1, 2**31))  # no memory: the check comes first
ERRORS = [
    # (function, args, kwargs, exception, words the message must hold)
    (iq.ssim, (np.zeros((20, 20)), np.zeros((20, 21))), {}, ValueError, ["same shape", "(20, 21)"]),
    (iq.ssim, (np.zeros((20, 20), np.uint8), np.zeros((20, 20))), {}, TypeError, ["same dtype"]),
    (iq.ssim, (np.zeros((20, 20), np.int32),) * 2, {}, TypeError, ["im1", "int32"]),
    (iq.ssim, (np.zeros((20, 20), np.float32),) * 2, {}, ValueError, ["data_range is required"]),
    (iq.ssim, (np.zeros((20, 20, 3), np.uint8),) * 2, {}, ValueError, ["channel_axis"]),
    (iq.ssim, (np.zeros((20, 20, 3), np.uint8),) * 2, {"channel_axis": 3}, ValueError, ["channel_axis=3"]),
    (iq.ssim, (np.zeros((20, 20), np.uint8),) * 2, {"channel_axis": -1}, ValueError, ["channel_axis"]),
    (iq.ssim, (np.zeros((1, 2, 20, 20), np.uint8),) * 2, {"channel_axis": 0}, ValueError, ["batch axis"]),
    (iq.ssim, (np.zeros((2, 1, 2, 20, 20), np.uint8),) * 2, {}, ValueError, ["shape (2, 1, 2, 20, 20)"]),
    (iq.ssim, (np.zeros((20, 20), np.uint8),) * 2, {"win_size": 13}, ValueError,
     ["ssim", "unsupported window size", "win_size=13"]),
    (iq.ssim, (np.zeros((20, 20), np.uint8),) * 2, {"win_size": 0}, ValueError, ["unsupported window size"]),
    (iq.ssim, (np.zeros((20, 20), np.uint8),) * 2, {"win_size": 2.5}, TypeError, ["win_size"]),
    (iq.ssim, (np.zeros((8, 30), np.uint8),) * 2, {}, ValueError,
     ["ssim", "unsupported shape", "win_size=11", "8x30"]),
    (iq.ssim, (np.zeros((20, 20), np.uint8),) * 2, {"data_range": 0}, ValueError, ["data_range"]),
    (iq.ssim, (HUGE, HUGE), {}, ValueError, ["unsupported shape", "too large"]),
    (iq.ssim_cs, (np.zeros((4, 4), np.uint8),) * 2, {}, ValueError, ["ssim_cs", "unsupported shape"]),
    (iq.ms_ssim, (np.zeros((100, 300), np.uint8),) * 2, {}, ValueError,
     ["ms_ssim", "unsupported shape", "176x176", "100x300"]),
    (iq.gmsd, (np.zeros((5, 5), np.uint8),) * 2, {}, ValueError, ["gmsd", "unsupported shape", "6x6"]),
    (iq.psnr, (np.zeros((0, 4), np.uint8),) * 2, {}, ValueError, ["psnr", "unsupported shape"]),
    (iq.psnr, (np.zeros(4, np.float32),) * 2, {}, ValueError, ["data_range is required", "image_true"]),
    (iq.mse, (np.zeros(4, complex),) * 2, {}, TypeError, ["complex128"]),
]


@pytest.mark.parametrize("fn,args,kwargs,exc,words", ERRORS,
                         ids=[f"{e[0].__name__}-{i}" for i, e in enumerate(ERRORS)])
def test_bad_input_raises_with_the_reason(fn, args, kwargs, exc, words):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    for w in words:
        assert w in str(info.value), (w, str(info.value))


@pytest.mark.parametrize("L", [1e-30, 1e-12, 1e-9, 1e9, 1e10, 1e19, 1e20, 6e20])
def test_extreme_peaks_give_reference_values(L, photographs):
    """Peaks from tiny to the largest whose constants float32 holds: data spread over the range and
    data in a small corner of it (SSIM 1 in double for huge peaks), against scikit-image and the
    GMSD reference in double. The library's float32 products of four terms of the data's scale
    overflow from about 1e10 on and underflow below about 1e-9; the package measures such data at
    a power-of-two scale. GMSD here, of samples that are not integers, is within 2.6e-8 of the
    double reference in all three builds; its c = 170 (L / 255)^2 exceeds float32 above 3.6e20."""
    a = photographs[0][1][:96, :128].astype(np.float64)
    b = np.clip(a + np.random.default_rng(6).normal(0, 20, a.shape), 0, 255)
    x, y = a * (L / 255), b * (L / 255)
    expected = structural_similarity(x, y, **dict(SK, data_range=L))
    c = 170.0 * (L / 255) ** 2
    for dtype in (np.float32, np.float64):
        got = iq.ssim(x.astype(dtype), y.astype(dtype), data_range=L)
        assert abs(got - expected) <= 1e-6, (dtype, got, expected)
        if c > np.finfo(np.float32).max:
            with pytest.raises(ValueError, match="data_range gives GMSD's constant"):
                iq.gmsd(x.astype(dtype), y.astype(dtype), data_range=L)
            continue
        got = iq.gmsd(x.astype(dtype), y.astype(dtype), data_range=L)
        assert abs(got - ref.gmsd_plane(x, y, c)) <= 7.5e-8, (dtype, got)
    s, cs = iq.ssim_cs(x, y, data_range=L)
    assert abs(s - expected) <= 1e-6 and math.isfinite(cs), (s, cs)
    big = np.tile(a, (2, 2))[:176, :176], np.tile(b, (2, 2))[:176, :176]
    scaled = iq.ms_ssim(big[0] * (L / 255), big[1] * (L / 255), data_range=L)
    assert abs(scaled - iq.ms_ssim(big[0], big[1], data_range=255)) <= 1e-6, scaled
    # 8-bit samples with the peak given (wrongly or not) far from 255: finite, as scikit-image.
    u, v = a.astype(np.uint8), b.astype(np.uint8)
    got = iq.ssim(u, v, data_range=L)
    assert abs(got - structural_similarity(u, v, **dict(SK, data_range=L))) <= 1e-5, got
    assert L > 3.6e20 or math.isfinite(iq.gmsd(u, v, data_range=L))
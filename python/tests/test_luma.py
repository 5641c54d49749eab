"""luma=True: BT.601 luma (0.299 R + 0.587 G + 0.114 B), as iqm --luma measures it, in the numpy
and torch functions; against iqm's own output on a JPEG of a photograph, and the default (each
channel measured, the channels averaged) kept."""
import io
import os
import subprocess

import numpy as np
import pytest

import iq
from conftest import REPO, require_torch


@pytest.fixture(scope="module")
def jpeg_pair(tmp_path_factory):
    from PIL import Image
    from skimage import data
    ref = data.astronaut()
    buf = io.BytesIO()
    Image.fromarray(ref).save(buf, format="JPEG", quality=75)  # 4:2:0 chroma
    dist = np.asarray(Image.open(io.BytesIO(buf.getvalue())))
    folder = tmp_path_factory.mktemp("luma")
    Image.fromarray(ref).save(folder / "ref.png")
    (folder / "dist.jpg").write_bytes(buf.getvalue())
    return ref, dist, folder


def iqm_row(folder, *options):
    iqm = os.environ.get("IQ_TEST_IQM") or os.path.join(REPO, "build", "release", "tools", "iqm")
    if not os.path.isfile(iqm):
        pytest.fail(f"iqm not found at {iqm}: build it or set IQ_TEST_IQM")
    out = subprocess.run([iqm, str(folder / "ref.png"), str(folder / "dist.jpg"), "--csv", *options],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    return dict(zip(out[0].split(","), out[1].split(",")))


def test_numpy_luma_is_iqms_to_the_digit(jpeg_pair):
    ref, dist, folder = jpeg_pair
    row = iqm_row(folder, "--luma")
    assert row["channels"] == "1"
    for name, fn in (("ssim", iq.ssim), ("ms_ssim", iq.ms_ssim), ("gmsd", iq.gmsd)):
        assert fn(ref, dist, channel_axis=-1, luma=True) == float(row[name]), name
    colour = iqm_row(folder)  # the default: every channel, averaged
    assert iq.gmsd(ref, dist, channel_axis=-1) == float(colour["gmsd"])
    # Subsampled chroma: the channel average is far from the luma value, which is why both exist.
    assert iq.gmsd(ref, dist, channel_axis=-1) > 4 * iq.gmsd(ref, dist, channel_axis=-1, luma=True)


def test_luma_shapes_and_refusals(jpeg_pair):
    ref, dist, _ = jpeg_pair
    value, smap = iq.ssim(ref, dist, channel_axis=-1, luma=True, full=True)
    assert smap.shape == (502, 502)
    batch = np.stack([ref, dist]).transpose(0, 3, 1, 2)
    other = np.stack([dist, ref]).transpose(0, 3, 1, 2)
    per_image = iq.ssim(batch, other, luma=True)
    assert per_image.shape == (2,) and per_image[0] == value
    gray = ref[..., 0]
    assert iq.ssim(gray[..., None], dist[..., :1], channel_axis=-1, luma=True) == iq.ssim(
        gray.astype(np.float32), dist[..., 0].astype(np.float32), data_range=255)
    with pytest.raises(ValueError, match="luma=True needs RGB"):
        iq.ssim(np.zeros((20, 20, 2), np.uint8), np.zeros((20, 20, 2), np.uint8), channel_axis=-1, luma=True)


@pytest.mark.parametrize("path", ["cpu", "gpu-sim"])
def test_torch_luma_equals_numpy_and_trains(jpeg_pair, path):
    torch = require_torch()
    import iq.torch as it
    from conftest import cuda_sim_path
    previous = it.set_gpu_simulation(cuda_sim_path() if path == "gpu-sim" else None)
    try:
        ref, dist, _ = jpeg_pair
        x = torch.from_numpy(dist.transpose(2, 0, 1).copy())[None].float()
        y = torch.from_numpy(ref.transpose(2, 0, 1).copy())[None].float()
        tol = 0 if path == "cpu" else 1e-6
        for fn, name in ((it.ssim, "ssim"), (it.ms_ssim, "ms_ssim"), (it.gmsd, "gmsd")):
            want = getattr(iq, name)(dist, ref, channel_axis=-1, luma=True)
            assert fn(x, y, luma=True).item() == pytest.approx(want, abs=tol or 1e-7), name
        assert it.psnr(x, y, luma=True).item() != it.psnr(x, y).item()
        xg = x.clone().requires_grad_(True)
        it.SSIMLoss(luma=True)(xg, y).backward()
        weights = xg.grad.sum(dim=(0, 2, 3))
        # The gradient reaches each channel in the luma weights' proportions.
        np.testing.assert_allclose((weights / weights.sum()).numpy(), [0.299, 0.587, 0.114], rtol=1e-3)
        with pytest.raises(ValueError, match="luma=True needs RGB"):
            it.ssim(torch.zeros(1, 2, 20, 20), torch.zeros(1, 2, 20, 20), luma=True)
    finally:
        it.set_gpu_simulation(previous)

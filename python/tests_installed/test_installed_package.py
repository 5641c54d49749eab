"""Run after `pip install .`, from outside the source tree: the installed package carries its
libraries and loads them from its own folder."""
import os

import numpy as np

import iq


def test_the_package_loads_its_own_libraries():
    package_dir = os.path.dirname(os.path.abspath(iq.__file__))
    assert "site-packages" in package_dir, package_dir
    assert "IQ_LIBRARY_PATH" not in os.environ
    for name in ("libiq_cpu.so", "libiq_cpu_avx2.so", "libiq_cpu_avx512.so"):
        assert os.path.isfile(os.path.join(package_dir, name)), name
    info = iq.library_info()
    assert os.path.dirname(info["path"]) == package_dir


def test_the_installed_package_measures():
    rng = np.random.default_rng(0)
    a = rng.integers(0, 256, (64, 64, 3), np.uint8)
    assert abs(iq.ssim(a, a, channel_axis=-1) - 1.0) <= 1e-6
    assert iq.psnr(a, a) == np.inf
    b = np.clip(a.astype(int) + 5, 0, 255).astype(np.uint8)
    assert 0 < iq.ssim(a, b, channel_axis=-1) < 1

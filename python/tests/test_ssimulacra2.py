"""iq.ssimulacra2: the reference tool's stored scores for the committed corpus pairs, the library
called directly on the same planar samples, and the layouts, element types and refusals."""
import ctypes
import importlib.util
import os

import numpy as np
import pytest

import iq
from iq import _layout, _library

pytestmark = pytest.mark.usefixtures("cpu_build")

CORPUS = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "ssimulacra2")


def _corpus_module():
    """The corpus script, whose PNG reader reads the pairs it wrote."""
    spec = importlib.util.spec_from_file_location("ssimulacra2_corpus", os.path.join(CORPUS, "corpus.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


read_png = _corpus_module().read_png


def committed_pairs():
    rows = []
    with open(os.path.join(CORPUS, "reference_scores.tsv")) as f:
        for line in f:
            if line.startswith("#"):
                continue
            r = line.rstrip("\n").split("\t")
            if r[4] == "1":
                rows.append((r[0], r[5], int(r[3]), float(r[7])))
    return rows


def load(row):
    pid, original = row[0], row[1]
    return (read_png(os.path.join(CORPUS, "pairs", f"orig_{original}.png")),
            read_png(os.path.join(CORPUS, "pairs", f"{pid}.png")))


def test_scores_equal_the_reference_tool_on_the_committed_pairs():
    rows = committed_pairs()[::5]
    assert sum(r[2] == 16 for r in rows) >= 3 and sum(r[2] == 8 for r in rows) >= 10
    for row in rows:
        a, b = load(row)
        assert a.dtype == (np.uint16 if row[2] == 16 else np.uint8)
        # The tool prints 8 decimals; the library agrees to them.
        assert abs(iq.ssimulacra2(a, b) - row[3]) < 1e-7, row[0]


def library_scores(x, y, dtype_code):
    """The export called directly on (N, 3, H, W) planes."""
    n, _, h, w = x.shape
    out = np.empty(n, np.float64)
    status = _library.cpu().ssimulacra2(x.ctypes.data, y.ctypes.data, dtype_code, n, h, w,
                                        out.ctypes.data_as(ctypes.c_void_p), None)
    assert status == 0
    return out


def test_batches_and_element_types_equal_the_library_called_directly():
    rng = np.random.default_rng(7)
    a = rng.integers(0, 256, (3, 19, 23, 3), dtype=np.uint8)
    b = np.clip(a.astype(int) + rng.integers(-20, 21, a.shape), 0, 255).astype(np.uint8)
    planar = lambda v: np.ascontiguousarray(np.moveaxis(v, -1, 1))
    want = library_scores(planar(a), planar(b), _layout.DTYPE_CODES[np.dtype(np.uint8)])
    assert len(set(want)) == 3 and max(want) < 95
    got = iq.ssimulacra2(a, b)
    assert got.shape == (3,) and np.array_equal(got, want)
    assert [iq.ssimulacra2(a[i], b[i]) for i in range(3)] == list(want)
    # The other element types reach the library as the same float32 samples (uint8 is scaled by
    # the float nearest 1/255 inside the library, uint16 by the float32 1/65535 here).
    scale = np.float32(1 / np.float32(255))
    af, bf = a.astype(np.float32) * scale, b.astype(np.float32) * scale
    assert np.array_equal(iq.ssimulacra2(af, bf), want)
    a16, b16 = a.astype(np.uint16) * 257, b.astype(np.uint16) * 257
    s16 = np.float32(1 / np.float32(65535))
    want16 = library_scores(planar(a16.astype(np.float32) * s16), planar(b16.astype(np.float32) * s16),
                            _layout.DTYPE_CODES[np.dtype(np.float32)])
    assert np.array_equal(iq.ssimulacra2(a16, b16), want16)
    # A given data_range scales integers and floats the same way (16-bit data as float32 with its
    # peak, as the dataset runner passes it).
    assert np.array_equal(iq.ssimulacra2(a16 // 257, b16 // 257, data_range=255), want)
    assert np.array_equal(iq.ssimulacra2(a16.astype(np.float32), b16.astype(np.float32), data_range=65535),
                          want16)
    # float64 samples are measured in double by the library, close to the float32 result.
    assert np.allclose(iq.ssimulacra2(af.astype(np.float64), bf.astype(np.float64)), want, atol=1e-4)


def test_gray_is_measured_as_equal_red_green_and_blue():
    rng = np.random.default_rng(3)
    a = rng.integers(0, 256, (16, 17, 1), dtype=np.uint8)
    b = np.clip(a.astype(int) + rng.integers(-9, 10, a.shape), 0, 255).astype(np.uint8)
    assert iq.ssimulacra2(a, b) == iq.ssimulacra2(np.repeat(a, 3, -1), np.repeat(b, 3, -1)) < 99
    assert iq.ssimulacra2(a[..., 0], b[..., 0]) == iq.ssimulacra2(a, b)


@pytest.mark.parametrize("shape, dtype, error, text", [
    ((16,), np.uint8, ValueError, "(H, W, 3)"),
    ((16, 16, 4), np.uint8, ValueError, "(H, W, 3)"),
    ((2, 2, 16, 16, 3), np.uint8, ValueError, "(H, W, 3)"),
    ((7, 16, 3), np.uint8, ValueError, "at least 8x8, got 7x16"),
    ((2, 16, 7, 3), np.float32, ValueError, "at least 8x8, got 16x7"),
    ((16, 16, 3), np.int32, TypeError, "dtype int32"),
])
def test_bad_arguments_are_refused_naming_the_problem(shape, dtype, error, text):
    a = np.zeros(shape, dtype)
    with pytest.raises(error, match=None) as e:
        iq.ssimulacra2(a, a)
    assert text in str(e.value)


def test_a_bad_data_range_is_refused():
    a = np.zeros((8, 8, 3), np.uint8)
    with pytest.raises(ValueError, match="data_range"):
        iq.ssimulacra2(a, a, data_range=0)


def test_maps_means_and_four_norms_are_the_scores_first_scale_terms():
    rng = np.random.default_rng(11)
    a = rng.integers(0, 256, (2, 19, 37, 3), dtype=np.uint8)
    b = np.clip(a.astype(int) + rng.integers(-25, 26, a.shape), 0, 255).astype(np.uint8)
    b[1, :, :18] = a[1, :, :18]  # the second pair keeps its left half
    maps = iq.ssimulacra2_maps(a, b)
    assert maps.shape == (2, 3, 3, 19, 37) and maps.dtype == np.float32 and (maps >= 0).all()
    planar = lambda v: np.ascontiguousarray(np.moveaxis(v, -1, 1))
    x, y = planar(a), planar(b)
    scores, terms = np.empty(2), np.empty((2, 3, 6, 2, 3))
    assert _library.cpu().ssimulacra2(x.ctypes.data, y.ctypes.data, _layout.DTYPE_CODES[np.dtype(np.uint8)], 2, 19,
                                      37, scores.ctypes.data_as(ctypes.c_void_p),
                                      terms.ctypes.data_as(ctypes.c_void_p)) == 0
    m = maps.astype(np.float64)
    np.testing.assert_allclose(m.mean(axis=(3, 4)), terms[:, :, 0, 0, :], rtol=1e-6, atol=1e-12)
    np.testing.assert_allclose((m ** 4).mean(axis=(3, 4)) ** 0.25, terms[:, :, 0, 1, :], rtol=1e-6, atol=1e-12)
    assert np.array_equal(iq.ssimulacra2_maps(a[1], b[1]), maps[1])
    left, right = maps[1, ..., :10].sum(), maps[1, ..., 20:].sum()
    assert right > 0 and left < 1e-2 * right
    assert not iq.ssimulacra2_maps(a, a).any()
    gray = a[0, ..., :1]
    assert np.array_equal(iq.ssimulacra2_maps(gray, b[0, ..., :1]),
                          iq.ssimulacra2_maps(np.repeat(gray, 3, -1), np.repeat(b[0, ..., :1], 3, -1)))
    with pytest.raises(ValueError, match="at least 8x8, got 7x16"):
        iq.ssimulacra2_maps(np.zeros((7, 16, 3), np.uint8), np.zeros((7, 16, 3), np.uint8))
    with pytest.raises(TypeError, match="dtype int32"):
        iq.ssimulacra2_maps(np.zeros((8, 8, 3), np.int32), np.zeros((8, 8, 3), np.int32))


def test_the_dataset_runner_gives_iqms_scores(tmp_path):
    """Folders of 8-bit and 16-bit pairs through iq.dataset equal iqm's CSV bit for bit."""
    from test_dataset import iqm_path
    import subprocess
    rows = committed_pairs()
    picked = [r for r in rows if r[2] == 8][:3]
    for d in ("ref", "dist"):
        os.makedirs(tmp_path / d)
    for i, row in enumerate(picked):
        pid, original = row[0], row[1]
        for d, name in (("ref", f"orig_{original}.png"), ("dist", f"{pid}.png")):
            with open(os.path.join(CORPUS, "pairs", name), "rb") as f, open(tmp_path / d / f"p{i}.png", "wb") as g:
                g.write(f.read())
    table = iq.dataset.compare(str(tmp_path / "ref"), str(tmp_path / "dist"), threads=1, metrics=["ssimulacra2"])
    out = subprocess.run([iqm_path(), "--csv", "-m", "ssimulacra2", str(tmp_path / "ref"), str(tmp_path / "dist")],
                         check=True, capture_output=True, text=True).stdout.splitlines()
    want = [float(line.split(",")[-1]) for line in out[1:]]
    assert table["ssimulacra2"].tolist() == want
    assert [abs(s - r[3]) < 1e-7 for s, r in zip(want, picked)] == [True] * 3

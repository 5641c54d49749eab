"""VMAF in iqm and iq.vmaf against libvmaf's own numbers for the clips in tests/data/vmaf (raw
luma, made into Y4M clips here with flat chroma, which VMAF does not read), and iqm's ways of
reading a clip (file, pipe, frame threads) against one another."""
import json
import os
import subprocess

import numpy as np
import pytest

import iq
from conftest import REPO, iqm_path, require_torch

DATA = os.path.join(REPO, "tests", "data", "vmaf")
PRINTED = 1e-6  # libvmaf prints 6 decimals; an exact match lies within half a unit of the last
# (name, chroma of the Y4M made from it)
CLIPS = [("testsrc2_36x34_420_noise", "420"), ("mandelbrot_64x40_422p10_x264", "422"),
         ("testsrc_121x67_444_x264", "444"), ("testsrc_33x33_444_x264", "444"),
         ("mandelbrot_48x36_420p12_noise", "420")]
N = len(iq.vmaf.__globals__["FEATURES"])


def stored(name):
    """(width, height, bits, frames, rows, pools) of libvmaf's log: a row per frame of 11 features
    (gain limits 100), vmaf_v0.6.1, 11 features (limits 1), vmaf_v0.6.1neg, vmaf_4k_v0.6.1."""
    lines = [l for l in open(os.path.join(DATA, name + ".txt")) if not l.startswith("#")]
    w, h, bits, frames = map(int, lines[0].split())
    rows = np.array([list(map(float, l.split())) for l in lines[1:1 + frames]])
    return w, h, bits, frames, rows, list(map(float, lines[1 + frames].split()))


def luma(name, side):
    w, h, bits, frames, _, _ = stored(name)
    dtype = np.uint8 if bits == 8 else np.dtype("<u2")
    return np.fromfile(os.path.join(DATA, f"{name}.{side}"), dtype).reshape(frames, h, w), bits


def y4m(tmp_path, name, chroma, side):
    y, bits = luma(name, side)
    t, h, w = y.shape
    cw, ch = {"420": ((w + 1) // 2, (h + 1) // 2), "422": ((w + 1) // 2, h), "444": (w, h)}[chroma]
    tag = ("C420jpeg" if chroma == "420" else f"C{chroma}") if bits == 8 else f"C{chroma}p{bits}"
    flat = np.full((ch, cw), 1 << (bits - 1), y.dtype).tobytes()
    path = tmp_path / f"{name}.{side}.y4m"
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{w} H{h} F25:1 Ip A1:1 {tag}\n".encode())
        for frame in y:
            f.write(b"FRAME\n" + frame.tobytes() + flat + flat)
    return str(path)


def iqm(*args, stdin=None):
    return subprocess.run([iqm_path(), *args], capture_output=True, stdin=stdin)


def csv(result):
    assert result.returncode == 0, result.stderr.decode()
    lines = result.stdout.decode().splitlines()
    head = lines[0].split(",")
    return {k: np.array([float(l.split(",")[i]) for l in lines[1:]]) for i, k in enumerate(head)}


@pytest.mark.parametrize("name,chroma", CLIPS)
def test_iqm_gives_libvmafs_printed_numbers(tmp_path, name, chroma):
    ref, dis = y4m(tmp_path, name, chroma, "ref"), y4m(tmp_path, name, chroma, "dis")
    _, _, _, frames, rows, pools = stored(name)
    out = csv(iqm("-m", "vmaf,vmaf-neg", "--csv", ref, dis))
    features = iq.vmaf.__globals__["FEATURES"]
    for k, f in enumerate(features):
        np.testing.assert_allclose(out[f], rows[:, k], rtol=0, atol=PRINTED, err_msg=f)
        if "motion" not in f:
            np.testing.assert_allclose(out[f + "_egl_1"], rows[:, N + 1 + k], rtol=0, atol=PRINTED, err_msg=f)
    np.testing.assert_allclose(out["vmaf"], rows[:, N], rtol=0, atol=PRINTED)
    np.testing.assert_allclose(out["vmaf_neg"], rows[:, 2 * N + 1], rtol=0, atol=PRINTED)
    four_k = csv(iqm("-m", "vmaf", "--vmaf-model", "vmaf_4k_v0.6.1", "--csv", ref, dis))
    np.testing.assert_allclose(four_k["vmaf"], rows[:, 2 * N + 2], rtol=0, atol=PRINTED)
    # The pools as libvmaf reports them: the mean and 1 / mean(1 / (score + 1)) - 1.
    summary = json.loads(iqm("-m", "vmaf,vmaf-neg", "--json", ref, dis).stdout)["summary"]
    for key, (mean, harmonic) in (("vmaf", pools[0:2]), ("vmaf_neg", pools[2:4])):
        assert abs(summary[key]["mean"] - mean) <= PRINTED
        assert abs(summary[key]["harmonic_mean"] - harmonic) <= PRINTED


def test_iqm_reads_a_pipe_and_any_thread_count_the_same(tmp_path):
    name, chroma = CLIPS[1]
    ref, dis = y4m(tmp_path, name, chroma, "ref"), y4m(tmp_path, name, chroma, "dis")
    first = iqm("-m", "vmaf,vmaf-neg", "--csv", "-t", "1", ref, dis)
    assert first.returncode == 0, first.stderr.decode()
    for threads in ("2", "5"):
        assert iqm("-m", "vmaf,vmaf-neg", "--csv", "-t", threads, ref, dis).stdout == first.stdout
    with open(ref, "rb") as f:
        assert iqm("-m", "vmaf,vmaf-neg", "--csv", "-t", "3", "-", dis, stdin=f).stdout == first.stdout


def pgm(tmp_path, frame, bits, name):
    path = tmp_path / name
    peak = (1 << bits) - 1
    data = frame.astype(">u2").tobytes() if bits > 8 else frame.tobytes()
    path.write_bytes(f"P5 {frame.shape[1]} {frame.shape[0]} {peak}\n".encode() + data)
    return str(path)


@pytest.mark.parametrize("name,chroma", CLIPS[:2])
def test_iqm_measures_a_gray_image_pair_as_a_one_frame_clip(tmp_path, name, chroma):
    # libvmaf's first frame has no motion, so its score is that of the pair alone.
    ref, bits = luma(name, "ref")
    dis, _ = luma(name, "dis")
    _, _, _, _, rows, _ = stored(name)
    r = iqm("-m", "vmaf,vmaf-neg", "--csv", pgm(tmp_path, ref[0], bits, "ref.pgm"), pgm(tmp_path, dis[0], bits, "dis.pgm"))
    assert r.returncode == 0, r.stderr.decode()
    head, row = r.stdout.decode().splitlines()[:2]
    values = dict(zip(head.split(","), row.split(",")))
    assert abs(float(values["vmaf"]) - rows[0, N]) <= PRINTED
    assert abs(float(values["vmaf_neg"]) - rows[0, 2 * N + 1]) <= PRINTED


MODELS = os.path.join(REPO, "cpu", "vmaf", "models")


def test_iqm_reads_model_files_as_the_built_in_models(tmp_path):
    name, chroma = CLIPS[1]
    ref, dis = y4m(tmp_path, name, chroma, "ref"), y4m(tmp_path, name, chroma, "dis")
    for model in ("vmaf_v0.6.1", "vmaf_4k_v0.6.1", "vmaf_v0.6.1neg"):
        built_in = iqm("-m", "vmaf", "--vmaf-model", model, "--csv", ref, dis)
        from_file = iqm("-m", "vmaf", "--vmaf-model", os.path.join(MODELS, model + ".json"), "--csv", ref, dis)
        assert from_file.returncode == 0, from_file.stderr.decode()
        assert from_file.stdout == built_in.stdout, model
    # The NEG model's file asks for features with gain limits 1, named as libvmaf names them.
    assert b"integer_adm2_egl_1" in from_file.stdout.splitlines()[0]


def test_iqm_refuses_models_it_cannot_use(tmp_path):
    name, chroma = CLIPS[0]
    ref, dis = y4m(tmp_path, name, chroma, "ref"), y4m(tmp_path, name, chroma, "dis")
    not_a_model = tmp_path / "model.json"
    not_a_model.write_text('{"model_dict": {"model_type": "LINEAR"}}')
    for value, says in ((str(not_a_model), "is not a VMAF model this library computes"),
                        (str(tmp_path / "missing.json"), "cannot read"),
                        (str(tmp_path), "cannot read")):
        r = iqm("-m", "vmaf", "--vmaf-model", value, ref, dis)
        assert r.returncode == 2 and says in r.stderr.decode(), (value, r.stderr.decode())
        assert r.stdout == b""


@pytest.mark.parametrize("name,chroma", CLIPS)
def test_python_gives_libvmafs_printed_numbers_and_iqms_bits(tmp_path, name, chroma):
    ref, bits = luma(name, "ref")
    dis, _ = luma(name, "dis")
    _, _, _, frames, rows, pools = stored(name)
    for result, column, pool in ((iq.vmaf(ref, dis, bit_depth=bits), N, pools[0:2]),
                                 (iq.vmaf_neg(ref, dis, bit_depth=bits), 2 * N + 1, pools[2:4]),
                                 (iq.vmaf(ref, dis, bit_depth=bits, vmaf_model="vmaf_4k_v0.6.1"), 2 * N + 2,
                                  pools[4:6])):
        np.testing.assert_allclose(result["vmaf"], rows[:, column], rtol=0, atol=PRINTED)
        assert abs(result["mean"] - pool[0]) <= PRINTED and abs(result["harmonic_mean"] - pool[1]) <= PRINTED
    result = iq.vmaf(ref, dis, bit_depth=bits)
    for k, f in enumerate(iq.vmaf.__globals__["FEATURES"]):
        np.testing.assert_allclose(result["features"][f], rows[:, k], rtol=0, atol=PRINTED, err_msg=f)
    # One call for the whole clip and iqm's frame-by-frame calls give the same bits.
    out = csv(iqm("-m", "vmaf", "--csv", y4m(tmp_path, name, chroma, "ref"), y4m(tmp_path, name, chroma, "dis")))
    assert np.array_equal(out["vmaf"], result["vmaf"])
    assert np.array_equal(out["integer_motion2"], result["features"]["integer_motion2"])


def test_python_reads_model_files_as_the_built_in_models():
    ref, bits = luma(CLIPS[1][0], "ref")
    dis, _ = luma(CLIPS[1][0], "dis")
    for model in ("vmaf_v0.6.1", "vmaf_4k_v0.6.1", "vmaf_v0.6.1neg"):
        built_in = iq.vmaf(ref, dis, bit_depth=bits, vmaf_model=model)
        from_file = iq.vmaf(ref, dis, bit_depth=bits, vmaf_model=os.path.join(MODELS, model + ".json"))
        assert np.array_equal(built_in["vmaf"], from_file["vmaf"]), model
        for f in built_in["features"]:
            assert np.array_equal(built_in["features"][f], from_file["features"][f]), (model, f)


def test_torch_tensors_give_the_numpy_numbers():
    torch = require_torch()
    ref, bits = luma(CLIPS[0][0], "ref")
    dis, _ = luma(CLIPS[0][0], "dis")
    want = iq.vmaf(ref, dis)
    got = iq.vmaf(torch.from_numpy(ref.copy()), torch.from_numpy(dis.copy()))
    assert np.array_equal(want["vmaf"], got["vmaf"]) and want["harmonic_mean"] == got["harmonic_mean"]
    with pytest.raises(ValueError, match="no gradient"):
        iq.vmaf(torch.zeros((1, 40, 40), requires_grad=True), torch.zeros((1, 40, 40)))


@pytest.fixture
def gpu_sim():
    """iq.vmaf's tensors through iq_cuda_vmaf_features on the execution layer; counts those calls."""
    torch = require_torch()
    import iq.torch as it
    from conftest import cuda_sim_path
    previous = it.set_gpu_simulation(cuda_sim_path())
    calls = []
    real = iq._vmaf._gpu_features
    iq._vmaf._gpu_features = lambda *a: calls.append(a[0]) or real(*a)
    try:
        yield torch, calls
    finally:
        iq._vmaf._gpu_features = real
        it.set_gpu_simulation(previous)


def test_tensors_on_the_gpu_path_give_the_cpu_bits(gpu_sim):
    torch, calls = gpu_sim
    for name, _ in CLIPS:
        ref, bits = luma(name, "ref")
        dis, _ = luma(name, "dis")
        for model in ("vmaf_v0.6.1", "vmaf_v0.6.1neg", os.path.join(MODELS, "vmaf_4k_v0.6.1.json")):
            want = iq.vmaf(ref, dis, bit_depth=bits, vmaf_model=model)
            n = len(calls)
            got = iq.vmaf(torch.from_numpy(ref.copy()), torch.from_numpy(dis.copy()), bit_depth=bits, vmaf_model=model)
            assert len(calls) == n + 1, "the GPU path was not taken"
            assert want["vmaf"].tobytes() == got["vmaf"].tobytes(), (name, model)
            for f in want["features"]:
                assert want["features"][f].tobytes() == got["features"][f].tobytes(), (name, model, f)
            assert want["harmonic_mean"] == got["harmonic_mean"]
    # A batch inside a longer clip (the frames around it given for motion), as the clip runner asks.
    ref, bits = luma("testsrc_33x33_444_x264", "ref")
    dis, _ = luma("testsrc_33x33_444_x264", "dis")
    want = iq._vmaf._measure("vmaf", ref[1:3], dis[1:3], bits, "vmaf_v0.6.1", ref[0], ref[3])
    got = iq._vmaf._measure("vmaf", torch.from_numpy(ref[1:3].copy()), torch.from_numpy(dis[1:3].copy()), bits,
                            "vmaf_v0.6.1", ref[0], torch.from_numpy(ref[3].copy()))
    assert want["features"]["integer_motion2"][0] > 0 and want["features"]["integer_motion"][0] > 0
    for f in want["features"]:
        assert want["features"][f].tobytes() == got["features"][f].tobytes(), f
    # One (H, W) frame, and the NEG function.
    ref, _ = luma(CLIPS[0][0], "ref")
    dis, _ = luma(CLIPS[0][0], "dis")
    assert iq.vmaf_neg(torch.from_numpy(ref[1].copy()), torch.from_numpy(dis[1].copy()))["vmaf"].tobytes() == \
        iq.vmaf_neg(ref[1], dis[1])["vmaf"].tobytes()


def test_gpu_path_refuses_what_vmaf_cannot_measure(gpu_sim):
    torch, calls = gpu_sim
    small = torch.zeros((2, 32, 40), dtype=torch.uint8)
    with pytest.raises(ValueError, match="sides from 33"):
        iq.vmaf(small, small)
    with pytest.raises(TypeError, match="uint8 or uint16"):
        iq.vmaf(torch.zeros((1, 40, 40), dtype=torch.int16), torch.zeros((1, 40, 40), dtype=torch.int16))
    ten_bit = torch.full((1, 40, 40), 1024, dtype=torch.uint16)
    with pytest.raises(ValueError, match="below 1024"):
        iq.vmaf(ten_bit, ten_bit, bit_depth=10)
    with pytest.raises(ValueError, match="does not fit"):
        iq.vmaf(ten_bit, ten_bit, bit_depth=8)
    with pytest.raises(ValueError, match="no gradient"):
        iq.vmaf(torch.zeros((1, 40, 40), requires_grad=True), torch.zeros((1, 40, 40)))
    with pytest.raises(ValueError, match="one device"):
        iq.vmaf(torch.zeros((1, 40, 40), dtype=torch.uint8), np.zeros((1, 40, 40), np.uint8))
    assert len(calls) == 1  # only the 32-row clip reached the library, which refused it


def test_python_refuses_what_vmaf_cannot_measure(tmp_path):
    ref, _ = luma(CLIPS[0][0], "ref")
    with pytest.raises(FileNotFoundError):
        iq.vmaf(ref, ref, vmaf_model="vmaf_v9")
    with pytest.raises(ValueError, match="vmaf_model"):
        iq.vmaf(ref, ref, vmaf_model=3)
    bad = tmp_path / "bad.json"
    bad.write_text("{")
    with pytest.raises(ValueError, match="not a VMAF model"):
        iq.vmaf(ref, ref, vmaf_model=bad)
    with pytest.raises(TypeError, match="uint8 or uint16"):
        iq.vmaf(ref.astype(np.float32), ref.astype(np.float32))
    with pytest.raises(ValueError, match="below 1024"):
        iq.vmaf(np.full((1, 40, 40), 1024, np.uint16), np.zeros((1, 40, 40), np.uint16), bit_depth=10)
    with pytest.raises(ValueError, match="33 to 32768"):
        iq.vmaf(ref[:, :20, :20], ref[:, :20, :20])

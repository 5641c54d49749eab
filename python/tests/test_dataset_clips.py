"""iq.dataset.compare_clips and python -m iq compare on clips: every series' pooled figures and the
whole-clip PSNR equal iqm --json's to the bit (both call the same library functions), for Y4M and
raw clips, 8- and 10-bit, VMAF in batches; failed rows with their reason; Dask gives the same table."""
import json
import math
import os
import subprocess

import numpy as np
import pytest

import iq.dataset
from conftest import iqm_path
from iq.__main__ import main as cli
from iq.dataset import _clips

ALL = ["psnr", "mse", "mae", "ssim", "ms_ssim", "gmsd", "vmaf", "vmaf_neg", "ssimulacra2"]


def planes_of(w, h, frames, depth, chroma, noise, seed):
    """Frames of smooth patterns moving by uneven steps (so that VMAF's motion2, the lesser motion of a
    frame and the next, differs from the frame's own motion), with noise: [Y, U, V] per frame."""
    r = np.random.default_rng(seed)
    cw = {"420": (w + 1) // 2, "422": (w + 1) // 2, "444": w}[chroma]
    ch = (h + 1) // 2 if chroma == "420" else h
    peak = (1 << depth) - 1
    out = []
    for k in range(frames):
        frame = []
        for pw, ph in ((w, h), (cw, ch), (cw, ch)):
            y, x = np.mgrid[0:ph, 0:pw]
            base = peak * (0.5 + 0.4 * np.sin((x + 3 * k + 4 * (k % 2)) / 7.0) * np.cos((y - 2 * k) / 11.0))
            base = base + r.normal(0, noise * peak, base.shape) if noise else base
            frame.append(np.clip(np.rint(base), 0, peak).astype(np.uint8 if depth == 8 else np.uint16))
        out.append(frame)
    return out


def write_clip(path, frames, w, h, depth, chroma, y4m=True, tags=""):
    tag = {("420", 8): "420jpeg", ("422", 8): "422", ("444", 8): "444"}.get((chroma, depth), f"{chroma}p{depth}")
    with open(path, "wb") as f:
        if y4m:
            f.write(f"YUV4MPEG2 W{w} H{h} F25:1 Ip A1:1 C{tag}{tags}\n".encode())
        for planes in frames:
            if y4m:
                f.write(b"FRAME\n")
            for p in planes:
                f.write(p.astype("<u2").tobytes() if depth > 8 else p.tobytes())


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    d = tmp_path_factory.mktemp("clips")
    made = {}
    for name, (w, h, n, depth, chroma) in {"hd8": (192, 180, 7, 8, "420"), "odd10": (65, 41, 4, 10, "422"),
                                            "tiny444": (40, 36, 3, 8, "444")}.items():
        ref = planes_of(w, h, n, depth, chroma, 0, 1)
        dist = planes_of(w, h, n, depth, chroma, 0.03, 2)
        write_clip(d / f"{name}-ref.y4m", ref, w, h, depth, chroma)
        write_clip(d / f"{name}-dist.y4m", dist, w, h, depth, chroma)
        made[name] = (str(d / f"{name}-ref.y4m"), str(d / f"{name}-dist.y4m"))
        if name == "tiny444":  # tagged full range: SSIMULACRA2 reads the tag
            write_clip(d / "full-ref.y4m", ref, w, h, depth, chroma, tags=" XCOLORRANGE=FULL")
            write_clip(d / "full-dist.y4m", dist, w, h, depth, chroma, tags=" XCOLORRANGE=FULL")
            made["full"] = (str(d / "full-ref.y4m"), str(d / "full-dist.y4m"))
            # A raw reference takes its partner's header, range tag included.
            write_clip(d / "full-ref.yuv", ref, w, h, depth, chroma, y4m=False)
            made["full-raw"] = (str(d / "full-ref.yuv"), str(d / "full-dist.y4m"))
    # The 8-bit pair once more as raw planar files.
    ref = planes_of(192, 180, 7, 8, "420", 0, 1)
    dist = planes_of(192, 180, 7, 8, "420", 0.03, 2)
    write_clip(d / "hd8-ref.yuv", ref, 192, 180, 8, "420", y4m=False)
    write_clip(d / "hd8-dist.yuv", dist, 192, 180, 8, "420", y4m=False)
    made["raw"] = (str(d / "hd8-ref.yuv"), str(d / "hd8-dist.yuv"))
    return d, made


def iqm_json(ref, dist, metrics, *extra):
    names = ",".join(m.replace("_", "-") for m in metrics)
    out = subprocess.run([iqm_path(), "--json", "--no-progress", "-t", "2", "-m", names, *extra, ref, dist],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def same_number(a, b):
    a, b = float(a), float(b)  # iqm spells inf and nan as strings
    return (math.isnan(a) and math.isnan(b)) or a == b


@pytest.mark.parametrize("name, metrics, all_planes", [
    ("hd8", ALL, False),
    ("hd8", ["psnr", "ssim", "gmsd", "mae"], True),
    ("odd10", ["psnr", "mse", "mae", "ssim", "gmsd", "vmaf"], True),
    ("tiny444", ["psnr", "vmaf_neg", "ssim"], True),
    ("same", ["psnr", "mse", "ssim", "vmaf"], True),  # identical clips: PSNR inf, MSE 0
    ("odd10", ["ssimulacra2", "psnr"], False),
    ("tiny444", ["ssimulacra2"], False),
    ("full", ["ssimulacra2"], False),
    ("full-raw", ["ssimulacra2", "psnr"], False),
    ("hd8", ["ssimulacra2"], ("--matrix", "bt709", "--range", "full")),
    ("odd10", ["ssimulacra2"], ("--matrix", "bt2020")),
])
def test_pooled_series_equal_iqm_to_the_bit(clips, monkeypatch, name, metrics, all_planes):
    _, made = clips
    ref, dist = made[name] if name != "same" else (made["hd8"][0], made["hd8"][0])
    # Batches of 3 frames: the 7-frame clip's VMAF comes from three library calls, each given the
    # reference frames around it.
    monkeypatch.setattr(_clips, "VMAF_BATCH", 3)
    coding = dict(zip(all_planes[::2], all_planes[1::2])) if isinstance(all_planes, tuple) else {}
    extra = list(all_planes) if coding else ["--all-planes"] if all_planes else []
    mine = iq.dataset.measure_clip(ref, dist, metrics, all_planes=all_planes is True, matrix=coding.get("--matrix"),
                                   color_range=coding.get("--range"))
    theirs = iqm_json(ref, dist, metrics, *extra)
    assert mine["frames"] == theirs["frames"]
    assert mine["series"], "no series measured"
    for key, values in mine["series"].items():
        assert all(map(same_number, values, theirs["per_frame"][key])), key
        for figure, v in mine["summary"][key].items():
            assert same_number(v, theirs["summary"][key][figure]), (key, figure)
    # Every series iqm reports for these metrics (VMAF's sub-features aside) is in the row.
    features = {k for k in theirs["summary"] if k.startswith("integer_")}
    assert set(mine["series"]) == set(theirs["summary"]) - features
    assert mine["sequence"].keys() == theirs["sequence"].keys()
    assert all(same_number(v, theirs["sequence"][k]) for k, v in mine["sequence"].items())


def test_raw_clips_take_size_and_format(clips):
    _, made = clips
    raw, y4m = made["raw"], made["hd8"]
    a = iq.dataset.measure_clip(*raw, ["psnr", "ssim"], size="192x180", pix_fmt="yuv420p")
    b = iq.dataset.measure_clip(*y4m, ["psnr", "ssim"])
    assert a["series"] == b["series"] and a["frames"] == 7
    # A raw clip beside a Y4M one takes its header, as in iqm.
    c = iq.dataset.measure_clip(y4m[0], raw[1], ["psnr"])
    assert c["series"] == {k: v for k, v in b["series"].items() if k.startswith("psnr")}


def test_compare_clips_rows_and_failed_rows(clips, tmp_path):
    d, made = clips
    ref, dist = made["hd8"]
    odd_ref, _ = made["odd10"]
    cut = tmp_path / "cut.y4m"
    cut.write_bytes(open(dist, "rb").read()[:-100])
    short = tmp_path / "short.y4m"
    data = open(dist, "rb").read()
    header_end = data.index(b"\n") + 1
    frame = (len(data) - header_end) // 7
    short.write_bytes(data[:header_end + 3 * frame])
    huge = tmp_path / "huge.y4m"  # a header claiming 16 GiB frames over a few bytes
    huge.write_bytes(b"YUV4MPEG2 W65536 H65536 C444p16\nFRAME\n" + bytes(100))
    fifo = tmp_path / "fifo.y4m"
    os.mkfifo(fifo)  # never opened for reading: that would wait for a writer
    pairs = [(ref, dist), (ref, str(tmp_path / "missing.y4m")), (ref, odd_ref), (ref, str(cut)), (ref, str(short)),
             (ref, str(tmp_path)), (made["raw"][0], made["raw"][1]), (str(huge), str(huge)), (ref, str(fifo))]
    table = iq.dataset.compare_clips(pairs, metrics=["psnr", "ssim"], threads=2)
    assert list(table.columns) == ["reference", "distorted", "width", "height", "chroma", "bits", "frames",
                                   "psnr_y", "psnr_u", "psnr_v", "psnr_avg", "ssim_y", "error", "summary",
                                   "sequence"]
    rows = table.to_dict("records")
    good = iq.dataset.measure_clip(ref, dist, ["psnr", "ssim"])
    assert rows[0]["error"] == "" and rows[0]["frames"] == 7 and rows[0]["chroma"] == "4:2:0"
    assert rows[0]["psnr_avg"] == good["summary"]["psnr_avg"]["mean"] and rows[0]["summary"] == good["summary"]
    errors = [r["error"] for r in rows[1:6]]
    assert errors[0].startswith(f"{tmp_path / 'missing.y4m'}: cannot open: ")
    assert errors[1] == f"{odd_ref}: format mismatch: 65x41 4:2:2 10-bit, the reference {ref} is 192x180 4:2:0 8-bit"
    assert errors[2].startswith(f"{cut}: frame 6: cut short: the stream ends after ")
    assert errors[3] == f"{short}: frame count mismatch: ends after 3 frames, {ref} has more"
    assert errors[4] == f"{tmp_path}: is a directory, not a video file"
    for r in rows[1:6]:
        assert pd_missing(r["width"]) and math.isnan(r["psnr_y"]) and r["summary"] == {}
    # A raw pair with no size anywhere fails with the reason, like iqm.
    assert rows[6]["error"].endswith("raw video needs size=(WIDTH, HEIGHT) (and pix_fmt unless yuv420p)")
    assert rows[7]["error"] == f"{huge}: frame 0: cut short: the stream ends after 100 of the frame's 25769803776 bytes"
    assert rows[8]["error"] == f"{fifo}: not a regular file"


def pd_missing(v):
    import pandas as pd
    return v is None or pd.isna(v)


def test_a_metric_too_small_is_left_out_with_a_note(clips):
    _, made = clips
    row = iq.dataset.measure_clip_pair(*made["tiny444"], ["psnr", "ms_ssim"])
    assert row["frames"] == 3 and not math.isnan(row["psnr_avg"]) and math.isnan(row["ms_ssim_y"])
    assert row["error"] == (f"{made['tiny444'][0]}: 40x36 is too small: MS-SSIM needs planes of at least 176x176; "
                            "left out")


def test_dask_runs_one_task_per_clip_pair_with_the_same_table(clips, monkeypatch):
    distributed = pytest.importorskip("distributed") if os.environ.get("IQ_TEST_REQUIRE_TORCH") != "1" else \
        __import__("distributed")
    _, made = clips
    pairs = [made["hd8"], made["odd10"], made["tiny444"], (made["hd8"][0], made["odd10"][1])]
    metrics = ["psnr", "ssim", "vmaf"]
    serial = iq.dataset.compare_clips(pairs, metrics=metrics, threads=1)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=50) as c, distributed.Client(c) as client:
        run_dask, tasks = iq.dataset._run_dask, []

        def spy(batches, *args, **kwargs):
            tasks.extend(len(b) for b in batches)
            return run_dask(batches, *args, **kwargs)
        monkeypatch.setattr(iq.dataset, "_run_dask", spy)
        on_dask = iq.dataset.compare_clips(pairs, metrics=metrics, client=client)
    assert tasks == [1] * len(pairs)
    assert serial.drop(columns=["summary", "sequence"]).equals(on_dask.drop(columns=["summary", "sequence"]))
    assert list(serial["summary"]) == list(on_dask["summary"])
    assert serial["error"].tolist()[:3] == ["", "", ""] and "format mismatch" in serial["error"][3]


def test_cli_compares_clips(clips, tmp_path, capsys):
    d, made = clips
    ref, dist = made["hd8"]
    out = tmp_path / "clips.csv"
    assert cli(["compare", "--no-progress", "-m", "psnr,ssim", "--csv", str(out), ref, dist]) == 0
    lines = out.read_text().splitlines()
    assert lines[0] == "reference,distorted,width,height,chroma,bits,frames,psnr_y,psnr_u,psnr_v,psnr_avg,ssim_y,error"
    good = iq.dataset.measure_clip(ref, dist, ["psnr", "ssim"])
    assert lines[1].split(",")[10] == "%.17g" % good["summary"]["psnr_avg"]["mean"]
    # --resume keeps the measured row (clip columns read back) and measures nothing again.
    first = out.read_text()
    assert cli(["compare", "--no-progress", "-m", "psnr,ssim", "--resume", str(out), ref, dist]) == 0
    assert out.read_text() == first
    # The table: a row per clip with each series' mean.
    assert cli(["compare", "--no-progress", "-m", "psnr", ref, dist, ref, made["odd10"][1]]) == 1
    text = capsys.readouterr().out.splitlines()
    assert text[0].split() == ["clip", "PSNR", "Y", "dB", "PSNR", "U", "dB", "PSNR", "V", "dB", "PSNR", "avg", "dB"]
    assert text[1].startswith(dist) and "%.3f" % good["summary"]["psnr_avg"]["mean"] in text[1]
    assert text[2].split()[1:] == ["inf"] * 4  # the reference against itself
    assert "format mismatch" in text[3]
    # Raw clips with --size and --pix-fmt; JSON rows carry the pooled summary.
    assert cli(["compare", "--no-progress", "-m", "psnr", "--size", "192x180", "--pix-fmt", "yuv420p",
                "--json", str(tmp_path / "raw.json"), *made["raw"]]) == 0
    result = json.loads((tmp_path / "raw.json").read_text())["results"][0]
    assert result["summary"]["psnr_avg"] == good["summary"]["psnr_avg"] and result["frames"] == 7
    # Two folders of clips: paired with --clips; without it, the usage error says so.
    for side in ("ref", "dist"):
        (tmp_path / side).mkdir()
        os.symlink(made["tiny444"][0 if side == "ref" else 1], tmp_path / side / "a.y4m")
    folders = [str(tmp_path / "ref"), str(tmp_path / "dist")]
    assert cli(["compare", "--no-progress", "-m", "psnr", *folders]) == 2
    assert capsys.readouterr().err.strip().endswith("both hold clips: compare them with --clips "
                                                    "(iq.dataset.compare_clips)")
    assert cli(["compare", "--no-progress", "-m", "psnr", "--clips", "--csv", "-", *folders]) == 0
    assert capsys.readouterr().out.splitlines()[1].startswith(f"{tmp_path / 'ref' / 'a.y4m'},")


def test_failed_rows_give_iqm_s_reason(clips, tmp_path):
    """A broken distorted clip fails its row with the line iqm prints for it."""
    _, made = clips
    ref, dist = made["tiny444"]
    data = open(dist, "rb").read()
    header = data.index(b"\n") + 1
    frame = (len(data) - header) // 3
    broken = {"empty.y4m": b"", "unsigned.y4m": b"hello world\n", "cut.y4m": data[:-10],
              "short.y4m": data[:header + frame],
              "bad-frame.y4m": data[:header + frame] + b"FRAMX" + data[header + frame + 5:]}
    pairs = [(ref, str(tmp_path / "missing.y4m"))]
    for name, content in broken.items():
        (tmp_path / name).write_bytes(content)
        pairs.append((ref, str(tmp_path / name)))
    # A Y4M clip named .yuv is read by its signature, as iqm reads it.
    (tmp_path / "signed.yuv").write_bytes(data)
    pairs.append((ref, str(tmp_path / "signed.yuv")))
    rows = iq.dataset.compare_clips(pairs, metrics=["psnr"]).to_dict("records")
    for (r, d), row in zip(pairs, rows):
        tool = subprocess.run([iqm_path(), "--no-progress", "-m", "psnr", r, d], capture_output=True, text=True)
        if d.endswith("signed.yuv"):
            assert tool.returncode == 0 and row["error"] == "" and row["frames"] == 3
            continue
        assert tool.returncode == 1 and row["error"] and pd_missing(row["width"])
        assert tool.stderr.splitlines()[-1] == f"iqm: {row['error']}", d

"""Clip pairs measured into one row each, as iqm measures a clip: the frames read in order
(_clip_reader; a few in memory at a time), every frame's metrics through the numpy API's library
calls plane by plane, and each series pooled over the frames as iqm pools it. Nothing raises: an
unreadable clip or a mismatched pair becomes a row with the error text."""
import math
import time

import numpy as np

import iq

from .. import _catalog
from .._metrics import _ssimulacra2_planar
from .._vmaf import _measure as _vmaf_measure
from ._clip_reader import CHROMA_NAMES, SHIFTS, ClipError, open_pair, parse_size
from ._measure import ImageError, stable_text
from ._pool import pool

CLIP_COLUMNS = ("reference", "distorted", "width", "height", "chroma", "bits", "frames")
PLANE_KEYS = ("y", "u", "v")
# Frames a VMAF batch holds (each batch also reads the reference frames on either side of it).
VMAF_BATCH = 32


def _log10(v):
    """log10 as C gives it: -inf at 0 (identical frames have an MSE of 0 and a PSNR of inf)."""
    return -math.inf if v == 0 else math.log10(v)


def _heading(key, plane=None):
    """(table heading, digits) of a metric's series as iqm names it: "PSNR dB", of a plane "PSNR Y dB"."""
    m = next(m for m in _catalog.metrics() if m["key"] == key)
    return m["title"] + (f" {plane}" if plane else "") + (f" {m['unit']}" if m["unit"] else ""), m["digits"]


def series_keys(metrics, all_planes=False):
    """[(key, table heading, higher is better, digits)] of every series a clip run can give, in
    iqm's order: the metrics of every plane (clip_planes "all") per plane and their sample-weighted
    average; luma metrics of Y (of every plane and the average with all_planes); VMAF's score."""
    out = []
    info = {m["key"]: m for m in _catalog.metrics()}
    for key in metrics:
        up = info[key]["better"] == "higher"
        planes = info[key]["clip_planes"]
        if planes == "y" or key == "ssimulacra2":
            title, digits = _heading(key)
            out.append((key, title, up, digits))
            continue
        wide = planes == "all" or all_planes
        for p, t in zip(PLANE_KEYS, "YUV"):
            if p != "y" and not wide:
                continue
            title, digits = _heading(key, t)
            out.append((f"{key}_{p}", title, up, digits))
        if wide:
            title, digits = _heading(key, "avg")
            out.append((f"{key}_avg", title, up, digits))
    return out


def clip_columns(metrics, all_planes=False):
    """The columns of a clip table: the clip's description, each series' mean over the frames,
    then the error text."""
    return list(CLIP_COLUMNS) + [k for k, _, _, _ in series_keys(metrics, all_planes)] + ["error"]


_MATRICES = {"bt601": (0.299, 0.114), "bt709": (0.2126, 0.0722), "bt2020": (0.2627, 0.0593)}


def clip_coding(fmt, matrix=None, color_range=None):
    """(matrix, full range) of SSIMULACRA2's Y'CbCr to R'G'B' as iqm chooses them: the matrix named,
    else BT.709 above 576 rows or 1024 columns and BT.601 below; the range named, else the clip's
    XCOLORRANGE tag, else limited."""
    if matrix is None:
        matrix = "bt709" if fmt.height > 576 or fmt.width > 1024 else "bt601"
    if matrix not in _MATRICES:
        raise ValueError(f"matrix={matrix!r}: expected bt601, bt709 or bt2020")
    color_range = color_range or fmt.range or "limited"
    if color_range not in ("limited", "full"):
        raise ValueError(f"color_range={color_range!r}: expected limited or full")
    return matrix, color_range == "full"


def rgb_planes(planes, fmt, coding):
    """(3, H, W) float32 R', G', B' in 0..1 of a frame's Y', Cb, Cr planes, as iqm converts them for
    SSIMULACRA2: per sample in double, (Y - 16 s) / (219 s) and (C - 128 s) / (224 s) with
    s = 2^(bits - 8) in limited range, Y / (2^bits - 1) and (C - 2^(bits - 1)) / (2^bits - 1) in
    full; each chroma sample repeated over the luma it covers; R' = Y' + 2 (1 - Kr) Cr,
    B' = Y' + 2 (1 - Kb) Cb, G' = (Y' - Kr R' - Kb B') / (1 - Kr - Kb); clipped to 0..1, then
    rounded to float32."""
    matrix, full = coding
    kr, kb = _MATRICES[matrix]
    bits = fmt.bits
    scale = float(1 << (bits - 8))
    top = float((1 << bits) - 1)
    y_offset, y_scale = (0.0, top) if full else (16 * scale, 219 * scale)
    c_offset, c_scale = (float(1 << (bits - 1)), top) if full else (128 * scale, 224 * scale)
    h, w = fmt.height, fmt.width
    y = (planes[0].astype(np.float64) - y_offset) / y_scale
    if len(planes) < 3:
        cb = cr = np.zeros((h, w))
    else:
        sx, sy = 1 << SHIFTS[fmt.chroma][0], 1 << SHIFTS[fmt.chroma][1]

        def upsampled(c):
            return np.repeat(np.repeat((c.astype(np.float64) - c_offset) / c_scale, sy, 0), sx, 1)[:h, :w]
        cb, cr = upsampled(planes[1]), upsampled(planes[2])
    red = y + 2 * (1 - kr) * cr
    blue = y + 2 * (1 - kb) * cb
    green = (y - kr * red - kb * blue) / (1 - kr - kb)
    return np.clip(np.stack([red, green, blue]), 0, 1).astype(np.float32)


class _Measurer:
    """The series of one clip and each frame's values, as iqm's clip measurer forms them."""

    def __init__(self, fmt, metrics, all_planes, name, coding=None):
        self.fmt, self.L = fmt, fmt.peak()
        self.db = 20.0 * math.log10(self.L)
        planes = fmt.planes()
        samples = [h * w for h, w in map(fmt.plane_shape, range(planes))]
        self.weight = [s / sum(samples) for s in samples]
        self.tasks, self.series, self.notes = [], {}, []
        self.vmaf = []  # keys of the VMAF metrics, whose series _VmafBatches fills
        self.mse_sum = [0.0] * planes
        self.frames = 0
        self.need_mse = False
        self.coding = None
        info = {m["key"]: m for m in _catalog.metrics()}
        for key in metrics:
            m = info[key]
            if key == "ssimulacra2":
                if fmt.width < 8 or fmt.height < 8:
                    self.notes.append(f"{name}: {fmt.width}x{fmt.height} is too small: SSIMULACRA2 needs at least "
                                      "8x8; left out")
                else:
                    self.coding = coding
                    self.tasks.append((key, [0]))
                    self.series[key] = []
                continue
            if m["clip_planes"] == "all":
                chosen = list(range(planes))
                self.need_mse = self.need_mse or key in ("psnr", "mse")
            else:
                side = m["min_side"]  # with the default options, as iqm's clip run
                if fmt.width < side or fmt.height < side:
                    self.notes.append(f"{name}: {fmt.width}x{fmt.height} is too small: {_heading(key)[0]} needs "
                                      f"planes of at least {side}x{side}; left out")
                    continue
                if m["clip_planes"] == "y":
                    self.vmaf.append(key)
                    self.series[key] = []
                    continue
                chosen = [0]
                if all_planes and planes > 1:
                    ch, cw = fmt.plane_shape(1)
                    if ch < side or cw < side:
                        self.notes.append(f"{name}: chroma planes of {cw}x{ch} are too small: {_heading(key)[0]} "
                                          f"needs planes of at least {side}x{side}; measured on Y only")
                    else:
                        chosen = [0, 1, 2]
            self.tasks.append((key, chosen))
            for p in chosen:
                self.series[f"{key}_{PLANE_KEYS[p]}"] = []
            if len(chosen) > 1:
                self.series[f"{key}_avg"] = []

    def _weighted(self, planes, values):
        total = weight = 0.0
        for p, v in zip(planes, values):
            total += v * self.weight[p]
            weight += self.weight[p]
        return total / weight

    def add_frame(self, ref, dis):
        """Measures one frame pair (lists of planes) and appends its values."""
        wide = self.fmt.bits > 8
        x = [a.astype(np.float32) for a in ref] if wide else ref
        y = [b.astype(np.float32) for b in dis] if wide else dis
        mse = [iq.mse(a, b) for a, b in zip(x, y)] if self.need_mse else [0.0] * len(x)
        for p, v in enumerate(mse):
            self.mse_sum[p] += v
        for key, planes in self.tasks:
            if key == "ssimulacra2":
                a, b = rgb_planes(ref, self.fmt, self.coding), rgb_planes(dis, self.fmt, self.coding)
                self.series[key].append(float(_ssimulacra2_planar(a[None], b[None], 1.0, a.shape)[0]))
                continue
            values = []
            for p in planes:
                if key in ("psnr", "mse"):
                    v = mse[p]
                elif key == "mae":
                    v = iq.mae(x[p], y[p])
                else:
                    v = getattr(iq, key)(x[p], y[p], data_range=self.L)
                values.append(float(v))
            if len(values) > 1:
                values.append(self._weighted(planes, values))
            keys = [f"{key}_{PLANE_KEYS[p]}" for p in planes] + ([f"{key}_avg"] if len(planes) > 1 else [])
            for k, v in zip(keys, values):
                self.series[k].append(self.db - 10.0 * _log10(v) if key == "psnr" else v)
        self.frames += 1

    def sequence_psnr(self):
        if not any(key == "psnr" for key, _ in self.tasks) or self.frames == 0:
            return {}
        mean = [s / self.frames for s in self.mse_sum]
        out = {f"psnr_{PLANE_KEYS[p]}": self.db - 10.0 * _log10(m) for p, m in enumerate(mean)}
        if len(mean) > 1:
            out["psnr_avg"] = self.db - 10.0 * _log10(self._weighted(range(len(mean)), mean))
        return out


class _VmafBatches:
    """VMAF series of a clip from its luma frames in batches of VMAF_BATCH, each measured once the
    frame after it is read (the library's motion takes the reference frames on either side of a
    batch), so that no more than a batch is held."""

    def __init__(self, vmaf, bits, series):
        self.vmaf, self.bits, self.series = vmaf, bits, series
        self.batch, self.previous = [], None

    def add(self, ref_y, dis_y):
        if len(self.batch) == VMAF_BATCH:
            self._measure(ref_y)
        self.batch.append((ref_y, dis_y))

    def finish(self):
        if self.batch:
            self._measure(None)

    def _measure(self, following):
        x = np.stack([r for r, _ in self.batch])
        y = np.stack([d for _, d in self.batch])
        for key in self.vmaf:
            scores = _vmaf_measure(key, x, y, self.bits, _model(key), self.previous, following)["vmaf"]
            self.series[key].extend(float(v) for v in scores)
        self.previous = self.batch[-1][0]
        self.batch = []


def _model(key):
    return "vmaf_v0.6.1neg" if key == "vmaf_neg" else "vmaf_v0.6.1"


def measure_clip(reference, distorted, metrics, *, size=None, pix_fmt=None, all_planes=False, matrix=None,
                 color_range=None):
    """Every frame of a clip pair measured as iqm measures it: a dict with "format" (ClipFormat),
    "frames", "series" ({key: per-frame values}), "summary" ({key: pool(values)}), "sequence"
    (whole-clip PSNR per plane from the MSE of all frames) and "notes". matrix (bt601, bt709, bt2020)
    and color_range (limited, full) choose SSIMULACRA2's R'G'B' as iqm --matrix and --range do
    (clip_coding). Raises ClipError (or ValueError for bad arguments)."""
    if isinstance(size, str):
        size = parse_size(size)
    ref, dis = open_pair(reference, distorted, size, pix_fmt)
    try:
        coding = clip_coding(ref.format, matrix, color_range) if "ssimulacra2" in metrics else None
        measurer = _Measurer(ref.format, metrics, all_planes, reference, coding)
        vmaf = _VmafBatches(measurer.vmaf, ref.format.bits, measurer.series) if measurer.vmaf else None
        while True:
            a, b = ref.read(), dis.read()
            if (a is None) != (b is None):
                shorter, longer = (dis, ref) if b is None else (ref, dis)
                n = measurer.frames
                raise ClipError(f"{shorter.name}: frame count mismatch: ends after {n} "
                                f"{'frame' if n == 1 else 'frames'}, {longer.name} has more")
            if a is None:
                break
            measurer.add_frame(a, b)
            if vmaf is not None:
                vmaf.add(a[0], b[0])
        if vmaf is not None:
            vmaf.finish()
    finally:
        ref.close()
        dis.close()
    if measurer.frames == 0:
        raise ClipError(f"{reference}: no frames")
    series = measurer.series
    ordered = {k: series[k] for k, _, _, _ in series_keys(metrics, all_planes) if k in series}
    return {"format": ref.format, "frames": measurer.frames, "series": ordered,
            "summary": {k: pool(v, k in ("vmaf", "vmaf_neg")) for k, v in ordered.items()},
            "sequence": measurer.sequence_psnr(),
            "notes": measurer.notes}


def measure_clip_pair(reference, distorted, metrics, size=None, pix_fmt=None, all_planes=False, matrix=None,
                      color_range=None):
    """One row: the clip columns, each series' mean over the frames (NaN where the clip has none),
    error ("" when none, notes of metrics left out otherwise), and "summary" and "sequence" (as
    measure_clip gives them; empty when the pair failed)."""
    row = {c: None for c in CLIP_COLUMNS}
    row.update(reference=reference, distorted=distorted)
    row.update({k: math.nan for k, _, _, _ in series_keys(metrics, all_planes)})
    row.update(error="", summary={}, sequence={})
    try:
        r = measure_clip(reference, distorted, metrics, size=size, pix_fmt=pix_fmt, all_planes=all_planes,
                         matrix=matrix, color_range=color_range)
        f = r["format"]
        row.update(width=f.width, height=f.height, chroma=CHROMA_NAMES[f.chroma], bits=f.bits, frames=r["frames"])
        for k, s in r["summary"].items():
            row[k] = s["mean"]
        row.update(summary=r["summary"], sequence=r["sequence"], error="; ".join(r["notes"]))
    except ImageError as e:
        row["error"] = str(e)
    except Exception as e:  # never lose a row: anything unforeseen is reported on it
        row["error"] = f"{type(e).__name__}: {stable_text(e)}"
    return row


def measure_clip_batch(items, spec, pair_delay=0.0):
    """Rows of a batch of (index, reference, distorted) clip pairs; spec = (metrics, size, pix_fmt,
    all_planes, matrix, color_range). A Dask task holds one pair."""
    metrics, size, pix_fmt, all_planes, matrix, color_range = spec
    rows = []
    for index, ref, dist in (item[:3] for item in items):
        if pair_delay:
            time.sleep(pair_delay)
        rows.append((index, measure_clip_pair(ref, dist, metrics, size, pix_fmt, all_planes, matrix, color_range)))
    return rows

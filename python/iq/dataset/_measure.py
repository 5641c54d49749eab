"""One pair measured into one row, as iqm measures it: the file decoded (Pillow), sizes, channels and
sample widths checked, each metric through the numpy API with the literature's defaults. Nothing
raises: a file that cannot be read or a mismatched pair becomes a row with the error text."""
import inspect
import io
import math
import os
import re
import stat
import time

import numpy as np

import iq

from .._catalog import default_set
from .._extras import require
from ._worker_memory import keep_freed_memory

METRICS = default_set("datasets")
COLUMNS = ("reference", "distorted", "width", "height", "channels")


class ImageError(Exception):
    pass


# Python's default repr of an object ("<_io.BytesIO object at 0x7f...>") names its memory address,
# which differs from run to run and between processes: a row's error text must not.
_ADDRESS = re.compile(r" at 0x[0-9A-Fa-f]+>")


def stable_text(error):
    """The text of an exception with object addresses taken out, so that the same fault gives the
    same error cell in every run, serial or on any worker."""
    return _ADDRESS.sub(">", str(error))


def _png_bit_depth(head):
    if head[:8] == b"\x89PNG\r\n\x1a\n" and len(head) >= 26:
        return head[24], head[25]  # bit depth, colour type of IHDR
    return None, None


def _check_kind(mode, name):
    if stat.S_ISDIR(mode):
        raise ImageError(f"{name}: is a directory, not an image file")
    if not stat.S_ISREG(mode):
        kind = ("a FIFO" if stat.S_ISFIFO(mode) else "a character device" if stat.S_ISCHR(mode) else
                "a block device" if stat.S_ISBLK(mode) else "a socket" if stat.S_ISSOCK(mode) else
                "not a plain file")
        raise ImageError(f"{name}: not a regular file ({kind})")


def read_file(path, name):
    """The bytes of a regular file, or an ImageError with the reason iqm gives for anything else (a
    folder, a FIFO, a device; a dangling link or a link loop cannot be read). The type is checked
    on the name before opening, because opening a FIFO waits for a writer, and again on what was
    opened (non-blocking, so a name swapped for a FIFO in between cannot hang either)."""
    try:
        _check_kind(os.stat(path).st_mode, name)
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise ImageError(f"{name}: cannot read: {e.strerror or e}") from None
    with os.fdopen(fd, "rb") as f:
        try:
            _check_kind(os.fstat(f.fileno()).st_mode, name)
            return f.read()
        except OSError as e:
            raise ImageError(f"{name}: cannot read: {e.strerror or e}") from None


def read_image(source, name):
    """(H, W) or (H, W, C) uint8 or uint16 array. source: a path or the file's bytes."""
    require("PIL", "iq.dataset", "dataset")
    from PIL import Image, UnidentifiedImageError
    data = source if isinstance(source, (bytes, bytearray)) else read_file(source, name)
    depth, colour = _png_bit_depth(data[:32])
    if depth == 16 and colour in (2, 6):
        # Pillow reads 16-bit colour PNGs as 8-bit: refused rather than measured wrongly.
        raise ImageError(f"{name}: 16-bit colour PNG is not read by the Python package (use iqm)")
    try:
        im = Image.open(io.BytesIO(data))
        im.load()
    except UnidentifiedImageError:  # its text names the in-memory file object, not the file
        raise ImageError(f"{name}: not a readable image (no image format recognised)") from None
    except Exception as e:  # Pillow raises many kinds for damaged files
        raise ImageError(f"{name}: not a readable image ({stable_text(e)})") from None
    mode = im.mode
    if mode in ("I;16", "I;16B", "I;16L", "I"):
        arr = np.asarray(im)
        if arr.min() < 0 or arr.max() > 65535:
            raise ImageError(f"{name}: samples outside 0..65535")
        return arr.astype(np.uint16)
    if mode == "P":
        im = im.convert("RGBA" if "transparency" in im.info else "RGB")
        mode = im.mode
    if mode == "1":
        im, mode = im.convert("L"), "L"
    if mode not in ("L", "LA", "RGB", "RGBA"):
        raise ImageError(f"{name}: unsupported image mode {mode}")
    arr = np.asarray(im)
    if mode in ("LA", "RGBA"):  # alpha is ignored
        arr = arr[..., :-1]
        if mode == "LA":
            arr = arr[..., 0]
    return np.ascontiguousarray(arr)


def _shape(a):
    return a.shape[1], a.shape[0], (a.shape[2] if a.ndim == 3 else 1)


def metric_values(a, b, metrics):
    """{metric: value} of one matched pair; a metric the image is too small for gives NaN and a
    note. 16-bit data is measured as float with peak 65535, 8-bit data as it is with peak 255."""
    L = 255.0 if a.dtype == np.uint8 else 65535.0
    if a.dtype != np.uint8:
        a, b = a.astype(np.float32), b.astype(np.float32)
    axis = -1 if a.ndim == 3 else None
    values, notes = {}, []
    for m in metrics:
        try:
            values[m] = float(_measure_function(m)(a, b, L, axis))
        except ValueError as e:
            values[m] = math.nan
            notes.append(f"{m}: {e}")
    return values, notes


_functions = {}


def _measure_function(key):
    """f(a, b, L, channel_axis) for a metric of the catalog: the numpy API's function of that name,
    given the peak when it takes one and the channel axis when it measures channels apart (the
    literature's defaults otherwise)."""
    f = _functions.get(key)
    if f is None:
        call = getattr(iq, key)
        params = inspect.signature(call).parameters
        peak = "data_range" in params
        channels = "channel_axis" in params

        def f(a, b, L, axis):
            kwargs = {}
            if peak:
                kwargs["data_range"] = L
            if channels:
                kwargs["channel_axis"] = axis
            return call(a, b, **kwargs)
        _functions[key] = f
    return f


def measure_pair(ref, dist, metrics, ref_data=None, dist_data=None):
    """One row: reference, distorted, width, height, channels, the metrics, error ("" when none)."""
    row = {"reference": ref, "distorted": dist, "width": None, "height": None, "channels": None}
    row.update({m: math.nan for m in metrics})
    row["error"] = ""
    try:
        a = read_image(ref if ref_data is None else ref_data, ref)
        b = read_image(dist if dist_data is None else dist_data, dist)
        wa, ha, ca = _shape(a)
        wb, hb, cb = _shape(b)
        if (wa, ha) != (wb, hb):
            raise ImageError(f"{dist}: size {wb}x{hb} differs from the reference's {wa}x{ha}")
        if ca != cb:
            raise ImageError(f"{dist}: {cb} channel(s), the reference has {ca}")
        if a.dtype != b.dtype:
            raise ImageError(f"{dist}: {8 * b.itemsize}-bit samples, the reference has {8 * a.itemsize}-bit")
        row.update(width=wa, height=ha, channels=ca)
        values, notes = metric_values(a, b, metrics)
        row.update(values)
        row["error"] = "; ".join(notes)
    except ImageError as e:
        row["error"] = str(e)
    except Exception as e:  # never lose a row: anything unforeseen is reported on it
        row["error"] = f"{type(e).__name__}: {stable_text(e)}"
    return row


def measure_batch(items, metrics, pair_delay=0.0):
    """Rows of a batch of (index, reference, distorted[, ref_bytes, dist_bytes]) items, each with
    its index. pair_delay (seconds) slows every pair down: tests use it to kill a worker while it
    still has work."""
    rows = []
    for item in items:
        index, ref, dist = item[:3]
        ref_data, dist_data = (item[3], item[4]) if len(item) > 3 else (None, None)
        if pair_delay:
            time.sleep(pair_delay)
        rows.append((index, measure_pair(ref, dist, metrics, ref_data, dist_data)))
    return rows


def measure_batch_on_worker(items, metrics, pair_delay=0.0):
    """measure_batch as a Dask task: first makes the worker process keep freed memory for the next
    pair rather than return it to the kernel (see _worker_memory)."""
    keep_freed_memory()
    return measure_batch(items, metrics, pair_delay)

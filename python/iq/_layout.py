"""Bringing numpy arrays into the layout the libraries read: dense (N, C, H, W) planes of one of
their element types, in native byte order. Anything else is copied into that form, never read
wrongly; what cannot be measured is refused with the argument named.
"""
import numpy as np

from . import _checks, _defaults

# Element-type codes of the libraries.
DTYPE_U8, DTYPE_F16, DTYPE_BF16, DTYPE_F32, DTYPE_F64 = 0, 1, 2, 3, 4
DTYPE_CODES = {
    np.dtype(np.uint8): DTYPE_U8,
    np.dtype(np.float16): DTYPE_F16,
    np.dtype(np.float32): DTYPE_F32,
    np.dtype(np.float64): DTYPE_F64,
}
INT32_MAX = 2**31 - 1


def library_dtype(arr, name):
    """The array in an element type the libraries take: uint8, float16, float32 and float64 as they
    are, uint16 (16-bit image data) converted to float32 (exact). Non-native byte order is swapped."""
    dt = arr.dtype
    if not dt.isnative:
        arr = arr.astype(dt.newbyteorder("="))
        dt = arr.dtype
    if dt in DTYPE_CODES:
        return arr
    if dt == np.uint16:
        return arr.astype(np.float32)
    raise TypeError(f"{name} has dtype {dt}; iq measures uint8, uint16 (as float32), float16, float32 "
                    f"and float64 arrays")


def as_arrays(im1, im2, names=("im1", "im2")):
    """Both inputs as numpy arrays of the same shape and dtype."""
    a = np.asarray(im1)
    b = np.asarray(im2)
    if a.shape != b.shape:
        raise ValueError(f"{names[0]} and {names[1]} must have the same shape, got {a.shape} and {b.shape}")
    if a.dtype.newbyteorder("=") != b.dtype.newbyteorder("="):
        raise TypeError(f"{names[0]} and {names[1]} must have the same dtype, got {a.dtype} and {b.dtype}")
    return a, b


def resolve_data_range(data_range, dtype, name="im1"):
    """The peak value L: as given, else 255 for uint8 and 65535 for uint16 data. Floating-point data
    has no natural peak (0..1, 0..255 and -1..1 are all common), so it must be given."""
    if data_range is None:
        dtype = np.dtype(dtype)
        if dtype.newbyteorder("=") in _defaults.DATA_RANGE_BY_DTYPE:
            return _defaults.DATA_RANGE_BY_DTYPE[dtype.newbyteorder("=")]
        raise ValueError(f"data_range is required for {name} of dtype {dtype} (the peak value of the "
                         f"data, e.g. 1.0 for images in 0..1 or 255.0 for 0..255)")
    return _checks.data_range(data_range)


class Layout:
    """How an input was read as (N, C, H, W) planes, to give results back in its own shape.
    kind: "image" (H, W); "channels" (H, W, C)-like with a channel axis; "batch" (N, ...)."""

    __slots__ = ("kind", "shape", "channel_axis", "n", "c", "h", "w")

    def per_image(self, values, per_channel=False):
        """values: (N, C) per-plane results. Returns the scalar or array a caller expects."""
        if self.kind == "image":
            return float(values[0, 0])
        if per_channel:
            return values[0] if self.kind != "batch" else values
        means = values.mean(axis=1) if self.c > 1 else values[:, 0]
        return float(means[0]) if self.kind != "batch" else means

    def map(self, planes):
        """planes: (N, C, h, w) per-position values; back in the input's axis order."""
        if self.kind == "image":
            return planes[0, 0]
        if self.kind == "channels":
            return np.moveaxis(planes[0], 0, self.channel_axis)
        return np.moveaxis(planes, 1, self.channel_axis)


def _axis(channel_axis, ndim):
    try:
        axis = int(channel_axis)
    except (TypeError, ValueError):
        raise TypeError(f"channel_axis must be an integer or None, got {channel_axis!r}") from None
    if not -ndim <= axis < ndim:
        raise ValueError(f"channel_axis={channel_axis} is out of range for a {ndim}-D array")
    return axis % ndim


def to_planes(im1, im2, channel_axis):
    """Reads (H, W), (H, W, C) with channel_axis, or (N, C, H, W) batches (channel_axis 1 unless
    told otherwise) as dense (N, C, H, W) arrays. Returns (x, y, layout)."""
    a, b = as_arrays(im1, im2)
    a = library_dtype(a, "im1")
    b = library_dtype(b, "im2")
    lay = Layout()
    lay.shape = a.shape
    if a.ndim == 2:
        if channel_axis is not None:
            raise ValueError(f"channel_axis={channel_axis} given for 2-D images of shape {a.shape}")
        lay.kind, lay.channel_axis = "image", None
        a, b = a[None, None], b[None, None]
    elif a.ndim == 3:
        if channel_axis is None:
            raise ValueError(f"3-D arrays of shape {a.shape} need channel_axis (e.g. -1 for (H, W, C) "
                             f"colour images); volumes are not measured")
        axis = _axis(channel_axis, 3)
        lay.kind, lay.channel_axis = "channels", axis
        a, b = np.moveaxis(a, axis, 0)[None], np.moveaxis(b, axis, 0)[None]
    elif a.ndim == 4:
        axis = _axis(1 if channel_axis is None else channel_axis, 4)
        if axis == 0:
            raise ValueError("channel_axis=0 names the batch axis of a 4-D (N, C, H, W) batch")
        lay.kind, lay.channel_axis = "batch", axis
        a, b = np.moveaxis(a, axis, 1), np.moveaxis(b, axis, 1)
    else:
        raise ValueError(f"im1 has shape {a.shape}; iq measures (H, W) images, (H, W, C) images with "
                         f"channel_axis, and (N, C, H, W) batches")
    lay.n, lay.c, lay.h, lay.w = a.shape
    if min(a.shape) < 1 or max(a.shape) > INT32_MAX or lay.n * lay.c > INT32_MAX:
        raise ValueError(f"unsupported shape (status 2): im1 and im2 of shape {lay.shape} have no "
                         f"samples or are too large to index")
    return np.ascontiguousarray(a), np.ascontiguousarray(b), lay


def pointer(arr):
    return arr.ctypes.data  # the quickest of numpy's ways to the address

"""Clip files as iqm reads them: Y4M (its header's size, chroma layout, depth and colour-range tag)
and raw planar Y'CbCr (a size and pixel format given, or taken from the partner clip's Y4M header),
frame after frame, as numpy planes."""
import os
import stat

import numpy as np

from ._measure import ImageError
from ._pairs import CLIP_EXTENSIONS, is_image_name

_Y4M_MAX_LINE = 4096
# Y4M colour-space tags of 8-bit clips: (chroma, siting).
_EIGHT_BIT_TAGS = {"420jpeg": ("420", "jpeg"), "420paldv": ("420", "paldv"), "420mpeg2": ("420", "mpeg2"),
                   "420": ("420", ""), "411": ("411", ""), "422": ("422", ""), "444": ("444", ""),
                   "mono": ("mono", "")}
CHROMA_NAMES = {"mono": "gray", "420": "4:2:0", "411": "4:1:1", "422": "4:2:2", "444": "4:4:4"}
SHIFTS = {"mono": (0, 0), "420": (1, 1), "411": (2, 0), "422": (1, 0), "444": (0, 0)}  # (x, y)


class ClipError(ImageError):
    pass


def is_clip_name(name):
    """Named like a clip iqm reads (.y4m, .yuv), not hidden."""
    return is_image_name(os.path.basename(os.fspath(name)), CLIP_EXTENSIONS)


class ClipFormat:
    """Frame size, chroma layout ("mono", "420", "411", "422", "444"), bits per sample and byte order."""

    def __init__(self, width=0, height=0, chroma="420", bits=8, big_endian=False, siting="", color_range=""):
        self.width, self.height, self.chroma, self.bits = width, height, chroma, bits
        self.big_endian, self.siting = big_endian, siting
        self.range = color_range  # "full" or "limited" as the Y4M XCOLORRANGE tag says; "" when untagged

    def planes(self):
        return 1 if self.chroma == "mono" else 3

    def plane_shape(self, p):
        if p == 0:
            return self.height, self.width
        sx, sy = SHIFTS[self.chroma]
        return -(-self.height // (1 << sy)), -(-self.width // (1 << sx))

    def frame_bytes(self):
        return sum(h * w for h, w in map(self.plane_shape, range(self.planes()))) * (2 if self.bits > 8 else 1)

    def peak(self):
        return float((1 << self.bits) - 1)

    def describe(self):
        return f"{self.width}x{self.height} {CHROMA_NAMES[self.chroma]} {self.bits}-bit"

    def same_samples(self, other):
        return (self.width, self.height, self.chroma, self.bits) == (other.width, other.height, other.chroma,
                                                                      other.bits)


def parse_pix_fmt(name):
    """(chroma, bits, big_endian) of a raw pixel format as iqm --pix-fmt takes it (gray, gray10le,
    yuv420p, yuvj420p, yuv422p10le, yuv444p16be, yuv411p, ...), or None."""
    if name.startswith("gray"):
        chroma, rest = "mono", name[4:]
    else:
        body = name[4:] if name.startswith("yuvj") else name[3:] if name.startswith("yuv") else None
        if body is None or body[:3] not in ("420", "411", "422", "444") or body[3:4] != "p":
            return None
        chroma, rest = body[:3], body[4:]
    order = rest[-2:] if len(rest) > 2 and rest[-2:] in ("le", "be") else ""
    digits = rest[:-2] if order else rest
    if digits == "":
        bits = 8
    elif len(digits) <= 2 and digits.isdigit() and digits[0] != "0" and 9 <= int(digits) <= 16:
        bits = int(digits)
    else:
        return None
    if (bits > 8) != bool(order):
        return None
    return chroma, bits, order == "be"


def _y4m_format(line, name):
    tags = line.split()
    if not tags or tags[0] != "YUV4MPEG2":
        raise ClipError(f"{name}: bad Y4M header: does not start with YUV4MPEG2")
    f, colour = ClipFormat(), "420jpeg"
    for t in tags[1:]:
        if t[0] in "WH":
            if not t[1:].isdigit() or int(t[1:]) == 0 or int(t[1:]) > 1 << 16:
                raise ClipError(f"{name}: bad Y4M header: {'width' if t[0] == 'W' else 'height'} {t[1:]!r}")
            if t[0] == "W":
                f.width = int(t[1:])
            else:
                f.height = int(t[1:])
        elif t[0] == "C":
            colour = t[1:]
        elif t in ("XCOLORRANGE=FULL", "XCOLORRANGE=LIMITED"):
            f.range = t[12:].lower()
    if f.width == 0 or f.height == 0:
        raise ClipError(f"{name}: bad Y4M header: no {'width (W)' if f.width == 0 else 'height (H)'}")
    if colour in _EIGHT_BIT_TAGS:
        f.chroma, f.siting = _EIGHT_BIT_TAGS[colour]
        return f
    # Deeper samples: "420p10", "422p12", "444p16", "mono10".
    chroma, depth = ("mono", colour[4:]) if colour.startswith("mono") else (colour[:3], colour[4:])
    if ((chroma == "mono" or (chroma in ("420", "422", "444") and colour[3:4] == "p")) and depth.isdigit()
            and len(depth) <= 2 and depth[0] != "0" and 9 <= int(depth) <= 16):
        f.chroma, f.bits = chroma, int(depth)
        return f
    raise ClipError(f"{name}: unknown Y4M colour space C{colour}")


class ClipReader:
    """The frames of one clip, read in order: each a list of planes (uint8 arrays for 8-bit
    samples, uint16 in the machine's order for deeper ones)."""

    def __init__(self, path):
        self.name = path
        # The type is checked before opening (opening a FIFO waits for a writer) and on what was
        # opened, without blocking, in case the name changed in between.
        try:
            mode = os.stat(path).st_mode
            if stat.S_ISDIR(mode):
                raise ClipError(f"{path}: is a directory, not a video file")
            if not stat.S_ISREG(mode):
                raise ClipError(f"{path}: not a regular file")
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError as e:
            raise ClipError(f"{path}: cannot open: {e.strerror or e}") from None
        self.file = os.fdopen(fd, "rb")
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            self.close()
            raise ClipError(f"{path}: not a regular file")
        self.size = st.st_size
        self.format = None
        self.frames = 0
        # Y4M by its signature whatever the name, as iqm; a .y4m name without it is refused.
        magic = self.file.read(10)
        self.y4m = magic[:9] == b"YUV4MPEG2" and (len(magic) == 9 or magic[9:10] in (b" ", b"\n"))
        if not self.y4m and path.lower().endswith(".y4m"):
            self.close()
            why = "empty file" if not magic else "bad Y4M header: does not start with YUV4MPEG2"
            raise ClipError(f"{path}: {why}")
        self.file.seek(0)
        if self.y4m:
            line = self.file.readline(_Y4M_MAX_LINE + 1)
            if not line.endswith(b"\n"):
                self.close()
                why = (f"no end of line within {_Y4M_MAX_LINE} bytes" if len(line) > _Y4M_MAX_LINE else
                       "the stream ends inside it")
                raise ClipError(f"{path}: bad Y4M header: {why}")
            try:
                self.format = _y4m_format(line.decode("latin-1").rstrip("\n"), path)
            except ClipError:
                self.close()
                raise

    def close(self):
        self.file.close()

    def set_raw_format(self, f):
        self.format = f

    def _fail(self, reason):
        raise ClipError(f"{self.name}: frame {self.frames}: {reason}")

    def read(self):
        """The next frame's planes, or None at the end of the clip."""
        if self.y4m:
            line = self.file.readline(_Y4M_MAX_LINE + 1)
            if not line:
                return None
            if not line.endswith(b"\n"):
                self._fail("the stream ends inside the frame header")
            if not line.startswith(b"FRAME") or (len(line) > 6 and line[5:6] != b" "):
                shown = line[:-1].decode("latin-1")
                self._fail(f"bad frame header {shown!r} (expected FRAME)")
        f = self.format
        wide = f.bits > 8
        # Never more than the file holds: a header may claim frames far larger than the file.
        data = self.file.read(min(f.frame_bytes(), max(self.size - self.file.tell(), 0)))
        if not self.y4m and not data:
            return None
        if len(data) < f.frame_bytes():
            self._fail(f"cut short: the stream ends after {len(data)} of the frame's {f.frame_bytes()} bytes")
        planes, at = [], 0
        for p in range(f.planes()):
            h, w = f.plane_shape(p)
            n = h * w * (2 if wide else 1)
            a = np.frombuffer(data, np.dtype(">u2" if f.big_endian else "<u2") if wide else np.uint8, h * w, at)
            planes.append(a.reshape(h, w).astype(np.uint16) if wide else a.reshape(h, w))
            at += n
        self.frames += 1
        return planes


def settle_raw(raw, other, size, pix_fmt):
    """A raw clip's format: --size and --pix-fmt, else whatever the other clip's Y4M header says."""
    f = ClipFormat()
    if other.y4m:
        o = other.format
        f = ClipFormat(o.width, o.height, o.chroma, o.bits, o.big_endian, o.siting, o.range)
    if pix_fmt:
        parsed = parse_pix_fmt(pix_fmt)
        if parsed is None:
            raise ValueError(f"pix_fmt={pix_fmt!r} is not a raw pixel format iqm reads")
        f.chroma, f.bits, f.big_endian = parsed
        f.siting = ""
    if size:
        f.width, f.height = size
    if f.width == 0:
        raise ClipError(f"{raw.name}: raw video needs size=(WIDTH, HEIGHT) (and pix_fmt unless yuv420p)")
    raw.set_raw_format(f)


def parse_size(text):
    """(width, height) from "WxH"."""
    w, sep, h = str(text).lower().partition("x")
    if not sep or not w.isdigit() or not h.isdigit() or int(w) == 0 or int(h) == 0:
        raise ValueError(f"size {text!r}: expected WIDTHxHEIGHT, e.g. 1920x1080")
    return int(w), int(h)


def open_pair(path_ref, path_dis, size, pix_fmt):
    ref = ClipReader(path_ref)
    try:
        dis = ClipReader(path_dis)
    except BaseException:
        ref.close()
        raise
    try:
        if not ref.y4m:
            settle_raw(ref, dis, size, pix_fmt)
        if not dis.y4m:
            settle_raw(dis, ref, size, pix_fmt)
        if not ref.format.same_samples(dis.format):
            raise ClipError(f"{dis.name}: format mismatch: {dis.format.describe()}, the reference {ref.name} is "
                            f"{ref.format.describe()}")
    except BaseException:
        ref.close()
        dis.close()
        raise
    return ref, dis

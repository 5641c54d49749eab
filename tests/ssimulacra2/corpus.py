#!/usr/bin/env python3
"""The SSIMULACRA2 test corpus: image pairs made from scikit-image's sample photos and generated
scenes, distorted by Pillow (JPEG, WebP, resampling), by cjxl/djxl (JPEG XL) and by integer code of
this script (blur, noise, colour shifts, last-bit flips), from 8 x 8 to 4K, odd sizes, 8- and
16-bit. The reference tool's scores are stored in reference_scores.tsv beside this file.

  corpus.py write DIR                 write every pair as DIR/<id>_a.png, DIR/<id>_b.png
  corpus.py score DIR TOOL            run the reference tool (ssimulacra2 original distorted) on
                                      every pair of DIR and write reference_scores.tsv
  corpus.py commit DIR                copy the small pairs (the ones the C++ tests read) to pairs/:
                                      <id>.png the distorted image, orig_<key>.png the original
  corpus.py check DIR LIB [LIB...]    compare the libraries' iq_cpu_ssimulacra2 with the stored
                                      scores on every pair of DIR (max and mean |difference|)

Every pair is a function of the shipped sources and this script; the stored SHA-256 of each
pair's samples tells whether a rebuilt pair is the one the reference scored (codec outputs can
change with the codec's version; the committed pairs in pairs/ are the ones CI checks).
Run with Debian's /usr/bin/python3 (numpy, Pillow, scikit-image's data; cjxl/djxl for JPEG XL).
"""
import ctypes
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
TSV = os.path.join(HERE, "reference_scores.tsv")
PAIRS = os.path.join(HERE, "pairs")
SKIMAGE_DATA = "/usr/lib/python3/dist-packages/skimage/data"
# Pairs with at most this many pixels are committed (and read by the C++ tests of every build).
COMMIT_PIXELS = 160 * 160


# ---- PNG files (written here with filter 0, so 16-bit RGB round-trips exactly) ----

def write_png(path, arr):
    h, w, _ = arr.shape
    depth = 16 if arr.dtype == np.uint16 else 8
    raw = arr.astype(">u2").tobytes() if depth == 16 else np.ascontiguousarray(arr).tobytes()
    stride = w * 3 * depth // 8
    data = b"".join(b"\0" + raw[y * stride:(y + 1) * stride] for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(data, 9)) + chunk(b"IEND", b""))


def read_png(path):
    """RGB samples of a PNG this script wrote (8 or 16 bits, filter 0 on every row)."""
    with open(path, "rb") as f:
        blob = f.read()
    pos, idat, w, h, depth = 8, b"", 0, 0, 8
    while pos < len(blob):
        n = struct.unpack(">I", blob[pos:pos + 4])[0]
        kind, body = blob[pos + 4:pos + 8], blob[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth = struct.unpack(">IIB", body[:9])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * 3 * depth // 8
    assert all(raw[y * (stride + 1)] == 0 for y in range(h)), "a filtered row"
    rows = b"".join(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)] for y in range(h))
    dtype = ">u2" if depth == 16 else np.uint8
    return np.frombuffer(rows, dtype=dtype).reshape(h, w, 3).astype(np.uint16 if depth == 16 else np.uint8)


# ---- sources ----

def photo(name):
    im = Image.open(os.path.join(SKIMAGE_DATA, name)).convert("RGB")
    return np.array(im)


def hash_noise(shape, seed):
    """Integer noise in 0..255 from a multiplicative hash of the index: the same on every machine."""
    idx = np.arange(int(np.prod(shape)), dtype=np.uint64).reshape(shape)
    offset = np.uint64((seed * 0x9E3779B97F4A7C15) & 0xFFFFFFFFFFFFFFFF)
    v = (idx + offset) * np.uint64(0xBF58476D1CE4E5B9)
    v ^= v >> np.uint64(31)
    v *= np.uint64(0x94D049BB133111EB)
    v ^= v >> np.uint64(29)
    return (v & np.uint64(255)).astype(np.int64)


def scene(h, w, seed):
    """A generated scene: gradients, hard-edged rectangles and discs, and a band of texture."""
    y, x = np.mgrid[0:h, 0:w].astype(np.int64)
    img = np.zeros((h, w, 3), np.int64)
    img[..., 0] = 255 * x // max(w - 1, 1)
    img[..., 1] = 255 * y // max(h - 1, 1)
    img[..., 2] = 128 + (seed * 37) % 100
    rng_vals = hash_noise((16,), seed)
    for i in range(4):
        x0, y0 = rng_vals[i] * w // 256, rng_vals[i + 4] * h // 256
        x1, y1 = x0 + max(w // 4, 1), y0 + max(h // 5, 1)
        img[y0:y1, x0:x1] = [rng_vals[i + 8], 255 - rng_vals[i + 8], rng_vals[i + 12]]
    cx, cy, r = w // 2, h // 2, max(min(w, h) // 4, 1)
    disc = (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    img[disc] = [250, 240, 20 + seed % 50]
    band = (y >= h * 3 // 4)
    tex = hash_noise((h, w, 3), seed + 1)
    img[band] = (img[band] + tex[band]) // 2
    return np.clip(img, 0, 255).astype(np.uint8)


def crop(img, h, w, top=0, left=0):
    """An h x w window, tiling the source when it is smaller."""
    reps = (-(-(top + h) // img.shape[0]), -(-(left + w) // img.shape[1]), 1)
    big = np.tile(img, reps)
    return np.ascontiguousarray(big[top:top + h, left:left + w])


def resized(img, h, w):
    return np.array(Image.fromarray(img).resize((w, h), Image.BICUBIC))


# ---- distortions ----

def pil_codec(img, fmt, **kw):
    buf = io.BytesIO()
    Image.fromarray(img).save(buf, fmt, **kw)
    return np.array(Image.open(io.BytesIO(buf.getvalue())).convert("RGB"))


def jxl(img, distance):
    with tempfile.TemporaryDirectory() as d:
        src, enc, dec = (os.path.join(d, n) for n in ("in.png", "x.jxl", "out.png"))
        write_png(src, img)
        subprocess.run(["cjxl", src, enc, "-d", str(distance), "-e", "7", "--quiet"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["djxl", enc, dec, "--quiet"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        return np.array(Image.open(dec).convert("RGB"))


def box_blur(img, radius):
    """Integer box blur (2r+1)^2 with edge replication, rounded half up."""
    a = img.astype(np.int64)
    p = np.pad(a, ((radius, radius), (radius, radius), (0, 0)), mode="edge")
    acc = np.zeros_like(a)
    for dy in range(2 * radius + 1):
        for dx in range(2 * radius + 1):
            acc += p[dy:dy + a.shape[0], dx:dx + a.shape[1]]
    n = (2 * radius + 1) ** 2
    return ((acc + n // 2) // n).astype(img.dtype)


def noise(img, amplitude, seed):
    top = 65535 if img.dtype == np.uint16 else 255
    n = hash_noise(img.shape, seed) * (2 * amplitude + 1) // 256 - amplitude
    return np.clip(img.astype(np.int64) + n, 0, top).astype(img.dtype)


def shift(img, offsets):
    top = 65535 if img.dtype == np.uint16 else 255
    return np.clip(img.astype(np.int64) + np.array(offsets, np.int64), 0, top).astype(img.dtype)


def gain(img, num, den):
    top = 65535 if img.dtype == np.uint16 else 255
    return np.clip((img.astype(np.int64) * num + den // 2) // den, 0, top).astype(img.dtype)


def lsb_flips(img, step_y, step_x):
    out = img.copy()
    out[::step_y, ::step_x, 1] ^= 1
    return out


def resample(img, method):
    h, w, _ = img.shape
    small = Image.fromarray(img).resize((max(w // 2, 1), max(h // 2, 1)), method)
    return np.array(small.resize((w, h), method))


def to16(img):
    return img.astype(np.uint16) * 257


# ---- the corpus ----

def corpus():
    """(id, make) for every pair; make() returns (original, distorted)."""
    photos = {n: photo(n) for n in ("astronaut.png", "chelsea.png", "coffee.png", "motorcycle_left.png",
                                    "ihc.png", "color.png", "rocket.jpg", "camera.png", "brick.png")}
    pairs = []

    def add(pid, make):
        pairs.append((pid, make))

    small_sizes = [(8, 8), (8, 13), (11, 8), (9, 9), (15, 16), (16, 16), (17, 31), (24, 40), (33, 65),
                   (64, 64), (75, 100), (96, 131), (128, 128), (159, 160)]
    names = list(photos)
    k = 0
    for (h, w) in small_sizes:
        for j in range(2):
            src_name = names[(k + j) % len(names)]
            base = crop(photos[src_name], h, w, 40 + 7 * k, 60 + 11 * j) if j == 0 else scene(h, w, k)
            tag = src_name.split(".")[0] if j == 0 else "scene"
            dist = [
                ("jpeg%d" % q, lambda b=base, q=q: pil_codec(b, "JPEG", quality=q)) for q in (5, 20, 50, 80, 95)
            ] + [
                ("webp%d" % q, lambda b=base, q=q: pil_codec(b, "WEBP", quality=q)) for q in (30, 90)
            ] + [
                ("jxl%g" % d, lambda b=base, d=d: jxl(b, d)) for d in (0.5, 2, 6, 10)
            ] + [
                ("blur1", lambda b=base: box_blur(b, 1)),
                ("noise6", lambda b=base, k=k: noise(b, 6, k)),
                ("shift", lambda b=base: shift(b, (3, -2, 5))),
                ("resample", lambda b=base: resample(b, Image.BILINEAR)),
                ("lsb", lambda b=base: lsb_flips(b, 3, 2)),
            ]
            # A different handful of distortions at each size keeps the corpus varied and small.
            for i in range(len(dist)):
                if (i + k + j) % 3 == 0:
                    name, fn = dist[i]
                    add("%dx%d_%s_%s" % (w, h, tag, name), lambda b=base, fn=fn: (b, fn()))
        k += 1

    # 16-bit pairs: the 8-bit bases widened, distorted at 16 bits.
    for (h, w), src_name in [((8, 8), "coffee.png"), ((21, 34), "astronaut.png"), ((64, 80), "chelsea.png"),
                             ((120, 97), "ihc.png"), ((160, 160), "color.png")]:
        base = to16(crop(photos[src_name], h, w, 30, 30))
        tag = src_name.split(".")[0]
        add("%dx%d_%s_16bit_noise40" % (w, h, tag), lambda b=base: (b, noise(b, 40, 5)))
        add("%dx%d_%s_16bit_noise900" % (w, h, tag), lambda b=base: (b, noise(b, 900, 6)))
        add("%dx%d_%s_16bit_shift" % (w, h, tag), lambda b=base: (b, shift(b, (300, -200, 100))))
        add("%dx%d_%s_16bit_gain" % (w, h, tag), lambda b=base: (b, gain(b, 1003, 1000)))
        add("%dx%d_%s_16bit_jpeg40" % (w, h, tag), lambda b=base: (b, to16(pil_codec((b >> 8).astype(np.uint8), "JPEG", quality=40))))

    # Mid sizes from whole photos.
    for src_name in ("astronaut.png", "coffee.png", "motorcycle_left.png", "rocket.jpg", "chelsea.png"):
        base = photos[src_name]
        tag = src_name.split(".")[0]
        for name, fn in [("jpeg10", lambda b: pil_codec(b, "JPEG", quality=10)),
                         ("jpeg35", lambda b: pil_codec(b, "JPEG", quality=35)),
                         ("jpeg70", lambda b: pil_codec(b, "JPEG", quality=70)),
                         ("jpeg90_444", lambda b: pil_codec(b, "JPEG", quality=90, subsampling=0)),
                         ("webp50", lambda b: pil_codec(b, "WEBP", quality=50)),
                         ("jxl1", lambda b: jxl(b, 1)), ("jxl4", lambda b: jxl(b, 4)),
                         ("blur2", lambda b: box_blur(b, 2)), ("noise20", lambda b: noise(b, 20, 3)),
                         ("gain", lambda b: gain(b, 97, 100)), ("nearest", lambda b: resample(b, Image.NEAREST))]:
            add("%dx%d_%s_%s" % (base.shape[1], base.shape[0], tag, name), lambda b=base, fn=fn: (b, fn(b)))

    # Large: 1080p, odd near-1080p, 1440p and 4K from upscaled photos and scenes.
    for (h, w), src_name in [((1080, 1920), "astronaut.png"), ((1081, 1919), "coffee.png"),
                             ((1440, 2560), "motorcycle_left.png"), ((2160, 3840), "astronaut.png"),
                             ((2161, 3841), "scene")]:
        base = scene(h, w, 99) if src_name == "scene" else resized(photos[src_name], h, w)
        tag = src_name.split(".")[0]
        for name, fn in [("jpeg15", lambda b: pil_codec(b, "JPEG", quality=15)),
                         ("jpeg85", lambda b: pil_codec(b, "JPEG", quality=85)),
                         ("jxl2", lambda b: jxl(b, 2)), ("webp75", lambda b: pil_codec(b, "WEBP", quality=75)),
                         ("noise4", lambda b: noise(b, 4, 8)), ("lsb", lambda b: lsb_flips(b, 5, 7))]:
            add("%dx%d_%s_%s" % (w, h, tag, name), lambda b=base, fn=fn: (b, fn(b)))
    return pairs


def digest(a, b):
    h = hashlib.sha256()
    for img in (a, b):
        h.update(str(img.dtype).encode() + str(img.shape).encode())
        h.update(np.ascontiguousarray(img).tobytes())
    return h.hexdigest()[:16]


def original_key(a):
    """Name of an original among the committed files: pairs of one original share its file."""
    return hashlib.sha256(str(a.dtype).encode() + str(a.shape).encode() + a.tobytes()).hexdigest()[:12]


def load_tsv():
    rows = {}
    with open(TSV) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            pid, w, h, bits, committed, original, dig, score = line.split("\t")
            rows[pid] = dict(w=int(w), h=int(h), bits=int(bits), committed=int(committed), original=original,
                             digest=dig, score=float(score))
    return rows


def cmd_write(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for pid, make in corpus():
        a, b = make()
        write_png(os.path.join(out_dir, pid + "_a.png"), a)
        write_png(os.path.join(out_dir, pid + "_b.png"), b)
    print("wrote %d pairs to %s" % (len(corpus()), out_dir))


def cmd_score(out_dir, tool):
    lines = ["# id\twidth\theight\tbits\tcommitted\toriginal (pairs/orig_<key>.png)\t"
             "sha256 of the pair's samples (16 hex)\treference score\n"]
    for pid, _ in corpus():
        a = read_png(os.path.join(out_dir, pid + "_a.png"))
        b = read_png(os.path.join(out_dir, pid + "_b.png"))
        out = subprocess.run([tool, os.path.join(out_dir, pid + "_a.png"), os.path.join(out_dir, pid + "_b.png")],
                             capture_output=True, text=True, check=True).stdout.strip()
        committed = int(a.shape[0] * a.shape[1] <= COMMIT_PIXELS)
        bits = 16 if a.dtype == np.uint16 else 8
        lines.append("%s\t%d\t%d\t%d\t%d\t%s\t%s\t%s\n" % (pid, a.shape[1], a.shape[0], bits, committed,
                                                     original_key(a), digest(a, b), out))
    with open(TSV, "w") as f:
        f.writelines(lines)
    print("scored %d pairs" % (len(lines) - 1))


def cmd_commit(out_dir):
    if os.path.isdir(PAIRS):
        shutil.rmtree(PAIRS)
    os.makedirs(PAIRS)
    n = 0
    for pid, row in load_tsv().items():
        if row["committed"]:
            shutil.copy(os.path.join(out_dir, pid + "_a.png"), os.path.join(PAIRS, "orig_%s.png" % row["original"]))
            shutil.copy(os.path.join(out_dir, pid + "_b.png"), os.path.join(PAIRS, pid + ".png"))
            n += 1
    print("committed %d pairs" % n)


def library_score(lib, a, b):
    if a.dtype == np.uint16:
        # As the reference reads 16-bit PNGs: the sample times the float nearest 1/65535.
        scale = np.float32(1.0 / 65535)
        xs = [np.ascontiguousarray((img.astype(np.float32) * scale).transpose(2, 0, 1)) for img in (a, b)]
        dtype = 3
    else:
        xs = [np.ascontiguousarray(img.transpose(2, 0, 1)) for img in (a, b)]
        dtype = 0
    out = np.zeros(1)
    status = lib.iq_cpu_ssimulacra2(xs[0].ctypes.data, xs[1].ctypes.data, dtype, 1, a.shape[0], a.shape[1],
                                    out.ctypes.data, None)
    if status != 0:
        raise RuntimeError("status %d" % status)
    return out[0]


def cmd_check(out_dir, libs):
    rows = load_tsv()
    loaded = []
    for path in libs:
        lib = ctypes.CDLL(path)
        lib.iq_cpu_ssimulacra2.argtypes = [ctypes.c_void_p] * 2 + [ctypes.c_int] * 4 + [ctypes.c_void_p] * 2
        loaded.append((os.path.basename(path), lib))
    diffs = {name: [] for name, _ in loaded}
    spread = 0.0
    mismatched = []
    for pid, row in rows.items():
        a = read_png(os.path.join(out_dir, pid + "_a.png"))
        b = read_png(os.path.join(out_dir, pid + "_b.png"))
        if digest(a, b) != row["digest"]:
            mismatched.append(pid)
            continue
        got = [library_score(lib, a, b) for _, lib in loaded]
        for (name, _), g in zip(loaded, got):
            diffs[name].append(abs(g - row["score"]))
        spread = max(spread, max(got) - min(got))
    for name, d in diffs.items():
        d = np.array(d)
        print("%-24s %d pairs  max |diff| %.3g  mean |diff| %.3g" % (name, len(d), d.max(), d.mean()))
    print("largest difference between the libraries: %.3g" % spread)
    if mismatched:
        print("%d pairs rebuilt differently from the scored ones (codec versions?): %s"
              % (len(mismatched), ", ".join(mismatched[:8])))
    ok = all(max(d) <= 1e-3 for d in diffs.values()) and spread <= 1e-4
    return 0 if ok else 1


def main(argv):
    if len(argv) >= 3 and argv[1] == "write":
        cmd_write(argv[2])
    elif len(argv) == 4 and argv[1] == "score":
        cmd_score(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == "commit":
        cmd_commit(argv[2])
    elif len(argv) >= 4 and argv[1] == "check":
        return cmd_check(argv[2], argv[3:])
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

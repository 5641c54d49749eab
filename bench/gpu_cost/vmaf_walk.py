"""VMAF's features on the GPU, one 1080 x 1920 frame pair (8- or 10-bit), walked through the PTX:
per kernel and scale, thread instructions, shared loads, global loads and global bytes, and their
sums per pixel of the frame.

The tile kernels (VIF, its decimation, ADM's wavelet, motion) are walked block by block for one
block of each kind along each axis (first, interior, last; ptx_walk.edge_classes), every thread of
it, counts multiplied by the blocks of that kind. The row kernels (ADM's decoupling and masking,
one block per band row) are walked for one row of each kind (outside, inside the regions). Every
instruction a thread executes counts (integer and predicate arithmetic evaluated, so loops, guards
and edges run as they would); a branch on a computed value (VIF's log or linear branch, ADM's
angle test and gain clamp) takes its fall-through path and is counted as unknown.

usage: python3 bench/gpu_cost/vmaf_walk.py [--arch 86] [--height 1080 --width 1920] [--bits 8]
"""
import argparse
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptx_walk as pw  # noqa: E402
import resources  # noqa: E402

THREADS, TILE_W, TILE_H = 256, 32, 8
FAKE = 0x10000000
SOURCES = ("vmaf_vif_kernels.cu", "vmaf_adm_kernels.cu", "vmaf_motion_kernels.cu")


def ptx(arch):
    return pw.parse_kernels(resources.family_ptx(arch, "vmaf", SOURCES))


find = pw.find_kernel


def add(total, counts, times=1):
    return [a + times * b for a, b in zip(total, counts)]


def tiles(kernel, params, width, height, planes=1):
    """A tile kernel over width x height outputs (planes blocks deep)."""
    nx, ny = -(-width // TILE_W), -(-height // TILE_H)
    w = pw.Walker(kernel, params, (THREADS, 1, 1), (nx, ny, planes))
    total = [0] * 6
    for (cx, cy), count in pw.edge_classes(nx, ny):
        total = add(total, pw.run_block(w, (THREADS, 1, 1), (cx, cy, 0)), count * planes)
    return total


def rows(kernel, params, height, kinds):
    """A row kernel (one block per row): kinds = [(row, how many rows like it)]."""
    w = pw.Walker(kernel, params, (THREADS, 1, 1), (height, 1, 1))
    total = [0] * 6
    for row, count in kinds:
        if count > 0:
            total = add(total, pw.run_block(w, (THREADS, 1, 1), (row, 0, 0)), count)
    return total


def regions(w, h):
    """The score and input regions of a band of w x h (cpu/vmaf/vmaf_adm.cpp's rule)."""
    left, top = int(w * 0.1 - 0.5), int(h * 0.1 - 0.5)
    score = [top, h - top, left, w - left]
    il, it = int(w * 0.1 - 0.5 - 1), int(h * 0.1 - 0.5 - 1)
    inp = [max(it, 0), min(h - it + 2, h), max(il, 0), min(w - il + 2, w)]
    return score, inp


def adm_params(w, h, fine):
    score, inp = regions(w, h)
    c = {}
    for i in range(4):
        c[4 * i] = score[i]
        c[16 + 4 * i] = inp[i]
    cube = math.ceil(math.log2(w) - 4) if fine else math.ceil(math.log2(w))
    for b in range(3):
        c[32 + 4 * b] = 36453  # the weights do not steer control flow
        c[44 + 4 * b] = cube + (1 if fine and b == 2 else 0)
    c[56] = math.ceil(math.log2(h))
    c[60], c[64], c[68] = 31, math.ceil(math.log2(score[3] - score[2])), math.ceil(math.log2(score[1] - score[0]))
    return c, score, inp


def row_kinds(h, first, last):
    """Rows [first, last) of h active, the others not."""
    return [(first, last - first), (0 if first > 0 else h - 1, h - (last - first))]


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--arch", type=int, default=86)
    ap.add_argument("--height", type=int, default=1080)
    ap.add_argument("--width", type=int, default=1920)
    ap.add_argument("--bits", type=int, default=8)
    a = ap.parse_args(argv)
    k = ptx(a.arch)
    H, W, bits = a.height, a.width, a.bits
    sample = "h" if bits == 8 else "t"
    f = FAKE
    out = {}
    # VIF: scale s's statistics over its plane, then the next scale from it.
    vw, vh = [W], [H]
    for s in range(1, 4):
        vw.append(vw[-1] // 2)
        vh.append(vh[-1] // 2)
    for s in range(4):
        narrow = "h" if s == 0 and bits == 8 else "t"
        name = r"_ZN2iq15vmaf_vif_kernelILi%dE%sLb%dE" % (s, narrow, 1 if narrow == "h" else 0)
        mu = (8 if bits == 8 else bits) if s == 0 else 16
        sq = (0 if bits == 8 else 2 * (bits - 8)) if s == 0 else 16
        out[(s, "VIF statistics")] = tiles(find(k, name), [f, 2 * f, vw[s], vh[s], mu, sq, None, 3 * f, 4 * f],
                                           vw[s], vh[s])
        if s < 3:
            src = sample if s == 0 else "t"
            name = r"_ZN2iq26vmaf_vif_downsample_kernelILi%dE%sE" % (s + 1, src)
            shift = bits if s == 0 else 16
            out[(s, "VIF decimation")] = tiles(find(k, name), [f, 2 * f, vw[s], vh[s], shift, 5 * f, 6 * f],
                                               vw[s] // 2, vh[s] // 2, 2)
    # ADM: each scale's wavelet from the one above, its decoupling, its masking.
    bw, bh = [], []
    w, h = W, H
    for s in range(4):
        src_w, src_h = w, h
        w, h = (w + 1) // 2, (h + 1) // 2
        bw.append(w)
        bh.append(h)
        bands = {0: 7 * f, 8: 8 * f, 16: 9 * f, 24: 10 * f}
        if s == 0:
            kern = find(k, r"_ZN2iq20vmaf_adm_dwt0_kernelI%sE" % sample)
            params = [f, 2 * f, src_w, src_h, bits, bands, bands]
        else:
            kern = find(k, r"_ZN2iq19vmaf_adm_dwt_kernelI%sE" % ("s" if s == 1 else "i"))
            params = [f, 2 * f, src_w, src_h, 0 if s == 1 else 32768, 0 if s == 1 else 16,
                      32768 if s == 2 else 16384, 16 if s == 2 else 15, bands, bands]
        out[(s, "ADM wavelet")] = tiles(kern, params, w, h, 2)
        planes = {8 * i: (11 + i) * f for i in range(9)}
        c, score, inp = adm_params(w, h, s == 0)
        band = "s" if s == 0 else "i"
        kern = find(k, r"_ZN2iq24vmaf_adm_decouple_kernelI%sE" % band)
        out[(s, "ADM energy + decoupling")] = rows(kern, [planes, w, h, c, None, 20 * f], h,
                                                   row_kinds(h, inp[0], inp[1]))
        kern = find(k, r"_ZN2iq20vmaf_adm_mask_kernelI%sE" % band)
        out[(s, "ADM masking")] = rows(kern, [planes, w, h, c, 21 * f], h, row_kinds(h, score[0], score[1]))
    out[(0, "motion")] = tiles(find(k, r"_ZN2iq18vmaf_motion_kernelI%sE" % sample), [f, 2 * f, W, H, bits, 3 * f], W, H)

    pixels = H * W
    print("VMAF features, %d x %d %d-bit pair, walked PTX (compute_%d), per pixel of the frame" % (H, W, bits, a.arch))
    print("%-6s %-26s %10s %10s %10s %10s %9s" % ("scale", "kernel", "instr", "ld.shared", "ld.global", "bytes",
                                                   "unknown"))
    sums, grand = {}, [0] * 6
    for (s, name), c in out.items():
        c = pw.Counts(*c)
        b = c.global_load_bytes + c.global_store_bytes
        print("%-6d %-26s %10.2f %10.3f %10.3f %10.2f %9.3f" % (s, name, c.instructions / pixels,
                                                               c.shared_loads / pixels, c.global_loads / pixels,
                                                               b / pixels, c.unknown_branches / pixels))
        sums[name] = add(sums.get(name, [0] * 6), c)
        grand = add(grand, c)
    print("all scales:")
    for name, c in list(sums.items()) + [("total", grand)]:
        c = pw.Counts(*c)
        b = c.global_load_bytes + c.global_store_bytes
        print("%-6s %-26s %10.2f %10.3f %10.3f %10.2f %9.3f" % ("", name, c.instructions / pixels,
                                                               c.shared_loads / pixels, c.global_loads / pixels,
                                                               b / pixels, c.unknown_branches / pixels))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

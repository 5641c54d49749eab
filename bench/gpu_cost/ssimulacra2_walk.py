"""SSIMULACRA2 on the GPU, one 1080 x 1920 8-bit pair, walked through the PTX: per kernel and
scale, thread instructions, shared loads and global bytes, and their sum per pixel of the pair;
for the score (iq_cuda_ssimulacra2) and, with --backward, for the gradient of both images
(iq_cuda_ssimulacra2_backward, which runs the score's passes up to the norms first).

Within one launch every thread that has work does the same work, up to a few kinds (the row pass:
its five signals; the per-pixel kernels: one or two positions of their grid-stride loop; the norm
reduction: its 256 threads differ by index), so one thread of each kind is walked with ptx_walk
(every instruction it executes, integer and predicate arithmetic evaluated, so loops, guards and
edges run as they would) and its counts are multiplied by the threads of that kind.

usage: python3 bench/gpu_cost/ssimulacra2_walk.py [--arch 86] [--height 1080 --width 1920] [--backward]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptx_walk as pw  # noqa: E402
import resources  # noqa: E402

THREADS, PIXEL_MAX_BLOCKS, SIGNALS, SCALES = 256, 8192, 5, 6
FAKE = 0x10000000
SOURCES = ("ssimulacra2_color_kernels.cu", "ssimulacra2_blur_kernels.cu", "ssimulacra2_backward_kernels.cu")


def ptx(arch):
    return pw.parse_kernels(resources.family_ptx(arch, "ssimulacra2", SOURCES))


find = pw.find_kernel


def walk(kernel, params, grid, tid, block=(THREADS, 1, 1)):
    """Counts of thread tid (a flat index into the grid) of a 1-D launch."""
    return pw.Walker(kernel, params, block, (grid, 1, 1)).run((tid % block[0], 0, 0), (tid // block[0], 0, 0))


def add(total, counts, times):
    return [a + times * b for a, b in zip(total, counts)]


def pixel_kernel(kernel, params, positions):
    """A grid-stride kernel over `positions`: threads below positions - grid * 256 take two (or more)
    positions. Walks a thread of each count of positions."""
    grid = min(-(-positions // THREADS), PIXEL_MAX_BLOCKS)
    span = grid * THREADS
    total = [0] * 6
    per = -(-positions // span)
    heavy = positions - (per - 1) * span  # threads with `per` positions
    for count, tid in ((heavy, 0), (span - heavy, span - 1)):
        if count > 0:
            total = add(total, walk(kernel, params, grid, tid), count)
    return total


def scales_of(height, width):
    sizes = [(height, width)]
    while len(sizes) < SCALES and min(sizes[-1]) >= 8:
        h, w = sizes[-1]
        sizes.append(((h + 1) // 2, (w + 1) // 2))
    return sizes


def forward_rows(k, H, W, n, with_score=True):
    """{(scale, kernel): counts} of iq_cuda_ssimulacra2 over an n-pair batch (without the score:
    the gradient's forward passes, which keep the blurred signals)."""
    f = FAKE
    rows = {}
    sizes = scales_of(H, W)
    for s, (h, w) in enumerate(sizes):
        if s == 0:
            # x, y, batch, plane, xyb
            c = pixel_kernel(find(k, r"_ZN2iq19s2_input_xyb_kernelIhEEv"), [f, 2 * f, n, h * w, 3 * f], 2 * n * h * w)
            rows[(s, "colour: samples to XYB")] = c
        elif s == 1:
            # x, y, batch, height, width, lin, xyb
            c = pixel_kernel(find(k, r"_ZN2iq20s2_input_half_kernelIhEEv"),
                             [f, 2 * f, n, H, W, 4 * f if len(sizes) > 2 else 0, 3 * f], 2 * n * h * w)
            rows[(s, "pyramid: 2 x 2 average + XYB")] = c
        else:
            ph, pw_ = sizes[s - 1]
            c = pixel_kernel(find(k, r"_ZN2iq20s2_downsample_kernel"),
                             [4 * f, n, ph, pw_, 5 * f if s + 1 < len(sizes) else 0, 3 * f], 2 * n * h * w)
            rows[(s, "pyramid: 2 x 2 average + XYB")] = c
        rows[(s, "blur: row pass")] = row_pass(k, n, h, w)
        # Column pass and maps: xyb, rows, batch, height, width, colsums, sig.
        kern = find(k, r"_ZN2iq21s2_column_maps_kernelILb%dEEEvPKfS2_iiiPdPf" % (0 if with_score else 1))
        threads = n * 3 * w
        rows[(s, "blur: column pass + maps")] = add([0] * 6, walk(kern, [3 * f, 6 * f, n, h, w, 7 * f,
                                                                         0 if with_score else 11 * f],
                                                                  -(-threads // THREADS), 0), threads)
        # Norms: colsums, height, width, scale, terms; one block per channel and pair.
        kern = find(k, r"_ZN2iq15s2_norms_kernel")
        block = pw.run_block(pw.Walker(kern, [7 * f, h, w, s, 8 * f], (THREADS, 1, 1), (3 * n, 1, 1)),
                             (THREADS, 1, 1), (0, 0, 0))
        rows[(s, "norms")] = add([0] * 6, block, 3 * n)
    if with_score:
        kern = find(k, r"_ZN2iq15s2_score_kernel")
        rows[(len(sizes) - 1, "score")] = list(walk(kern, [8 * f, n, len(sizes), None, 9 * f, 0], 1, 0))
    return rows


def row_pass(k, n, h, w):
    # xyb, batch, height, width, rows; thread t: row t % h of signal (t / h) % 5.
    kern = find(k, r"_ZN2iq18s2_row_blur_kernel")
    threads = n * 3 * SIGNALS * h
    total = [0] * 6
    for sig in range(SIGNALS):
        total = add(total, walk(kern, [3 * FAKE, n, h, w, 6 * FAKE], -(-threads // THREADS), sig * h), n * 3 * h)
    return total


def backward_rows(k, H, W, n):
    """{(scale, kernel): counts} of iq_cuda_ssimulacra2_backward (both gradients) over n pairs."""
    f = FAKE
    rows = {(s, "forward passes: " + name): c for (s, name), c in forward_rows(k, H, W, n, False).items()}
    sizes = scales_of(H, W)
    kern = find(k, r"_ZN2iq22s2b_score_slope_kernel")
    rows[(len(sizes) - 1, "score slope")] = list(walk(kern, [8 * f, n, len(sizes), None, 9 * f, 10 * f], 1, 0))
    for s in range(len(sizes) - 1, -1, -1):
        h, w = sizes[s]
        plane = h * w
        stride = (3 if s == 0 else 6) * plane
        kern = find(k, r"_ZN2iq22s2b_map_weights_kernel")
        rows[(s, "map weights")] = add([0] * 6, walk(kern, [8 * f, n, h, w, s, None, 12 * f], 1, 0), 9 * n)
        rows[(s, "maps' gradient")] = pixel_kernel(
            find(k, r"_ZN2iq19s2b_map_grad_kernel"), [3 * f, 12 * f, n, h, w, 11 * f, 13 * f, 14 * f, stride],
            3 * n * plane)
        kern = find(k, r"_ZN2iq25s2b_column_adjoint_kernel")
        threads = n * 3 * SIGNALS * w
        rows[(s, "blur adjoint: columns")] = add([0] * 6, walk(kern, [11 * f, n, h, w, 6 * f],
                                                               -(-threads // THREADS), 0), threads)
        kern = find(k, r"_ZN2iq22s2b_row_adjoint_kernel")
        threads = n * 3 * SIGNALS * h
        rows[(s, "blur adjoint: rows")] = add([0] * 6, walk(kern, [11 * f, n, h, w, 6 * f],
                                                            -(-threads // THREADS), 0), threads)
        rows[(s, "products' gradient")] = pixel_kernel(
            find(k, r"_ZN2iq23s2b_product_grad_kernel"), [3 * f, 11 * f, n, h, w, 13 * f, 14 * f, stride],
            3 * n * plane)
        coarse = [15 * f, 16 * f, 6 * sizes[s + 1][0] * sizes[s + 1][1]] if s + 1 < len(sizes) else [0, 0, 0]
        if s == 0:
            c = pixel_kernel(find(k, r"_ZN2iq31s2b_input_colour_adjoint_kernelIhEEv"),
                             [f, 2 * f, n, h, w, 13 * f, 14 * f] + coarse + [10 * f], 2 * n * plane)
        else:
            c = pixel_kernel(find(k, r"_ZN2iq25s2b_colour_adjoint_kernel"),
                             [4 * f, n, h, w, 13 * f, 14 * f, stride] + coarse, 2 * n * plane)
        rows[(s, "colour + pyramid adjoint")] = c
    return rows


def report(title, rows, pixels):
    print(title)
    print("%-6s %-44s %10s %10s %10s %10s" % ("scale", "kernel", "instr", "ld.shared", "ld.global", "bytes"))
    sums = {}
    grand = [0] * 6
    for (s, name), c in rows.items():
        c = pw.Counts(*c)
        b = c.global_load_bytes + c.global_store_bytes
        print("%-6d %-44s %10.2f %10.3f %10.3f %10.2f" % (s, name, c.instructions / pixels, c.shared_loads / pixels,
                                                          c.global_loads / pixels, b / pixels))
        sums.setdefault(name, [0] * 6)
        sums[name] = add(sums[name], c, 1)
        grand = add(grand, c, 1)
        if c.unknown_branches:
            print("%-51s %d branches on computed values taken as not taken" % ("", c.unknown_branches))
    print("all scales:")
    for name, c in list(sums.items()) + [("total", grand)]:
        c = pw.Counts(*c)
        b = c.global_load_bytes + c.global_store_bytes
        print("%-6s %-44s %10.2f %10.3f %10.3f %10.2f   (%.4g instructions, %.4g bytes)" % (
            "", name, c.instructions / pixels, c.shared_loads / pixels, c.global_loads / pixels, b / pixels,
            c.instructions, b))
    return grand


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--arch", type=int, default=86)
    ap.add_argument("--height", type=int, default=1080)
    ap.add_argument("--width", type=int, default=1920)
    ap.add_argument("--backward", action="store_true")
    a = ap.parse_args(argv)
    k = ptx(a.arch)
    H, W, n = a.height, a.width, 1
    pixels = n * H * W
    fwd = report("SSIMULACRA2, %d x %d 8-bit pair, walked PTX (compute_%d), per pixel of the pair" % (H, W, a.arch),
                 forward_rows(k, H, W, n), pixels)
    if a.backward:
        bwd = report("\nits gradient (both images), per pixel of the pair", backward_rows(k, H, W, n), pixels)
        print("gradient / score: instructions %.2f, bytes %.2f" % (bwd[0] / fwd[0], (bwd[3] + bwd[4]) / (fwd[3] + fwd[4])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

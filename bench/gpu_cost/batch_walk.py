"""Forward + backward of one float32 batch with the 11-tap window, walked through the PTX.

Every thread of one block per class of identical blocks (first, interior and last along each grid
axis) is walked with ptx_walk, and the counts are multiplied by the blocks of the class: thread
instructions, shared and global loads, global bytes loaded and stored, for the whole grid, with
every per-tile and per-block cost (prologue, partial stages, edge tiles) included.

Ours: the SSIM forward kernel (the loss value), the gradient kernel (moments again, four
moment-gradient maps, upstream gradient read as a map) and the scatter with grad_y (both
gradients). The peer (peer_source.py): its forward with the training outputs (the SSIM map and
three derivative maps) and its backward (the first image's gradient), 16 x 16 threads per block,
the batch on the grid's z axis and the channels looped in the block.
"""
import re

import ptx_walk as pw

BATCH, CHANNELS, HEIGHT, WIDTH, WIN = 5, 3, 1080, 1920, 11
TILE_COLS, TILE_ROWS, BLOCK = 32, 64, (32, 8, 1)
FAKE = 0x10000000  # distinct, aligned addresses for the buffers; 0 is a null pointer


def cdiv(a, b):
    return -(-a // b)


def walk_grid(kernel, params, block, grid):
    if len(kernel[0]) != len(params):
        raise SystemExit("PTX entry has %d parameters, expected %d (sources changed?)" % (len(kernel[0]), len(params)))
    w = pw.Walker(kernel, params, block, grid)
    return pw.run_grid_classes(w, block, grid[:2], grid[2], pw.edge_classes(grid[0], grid[1]))


def ours(ptx):
    """{kernel: (Counts over the batch, outputs it produces)} for our kernels, from compute PTX."""
    kernels = pw.parse_kernels(ptx)
    planes = BATCH * CHANNELS
    oh, ow = HEIGHT - WIN + 1, WIDTH - WIN + 1

    def find(pattern):
        names = [n for n in kernels if re.match(pattern, n)]
        if len(names) != 1:
            raise SystemExit("PTX: expected one kernel matching %s, found %d" % (pattern, len(names)))
        return kernels[names[0]]

    f = FAKE
    grid = (cdiv(ow, TILE_COLS), cdiv(oh, TILE_ROWS), planes)
    # x, y, partials, map, grad_map, grad_scalar, grad_scale, dvar, dcov, dmean_x, dmean_y, height,
    # width, out_height, out_width, shift, c1, c2, window, blocks_per_plane, cs_partials, grad_ssim,
    # grad_cs
    fused = [f, 2 * f, 3 * f, 0, 4 * f, 5 * f, None, 6 * f, 7 * f, 8 * f, 9 * f, HEIGHT, WIDTH, oh, ow,
             None, None, None, 10 * f, grid[0] * grid[1], 0, 0, 0]
    out = {}
    out["forward"] = (walk_grid(find(r"_ZN2iq17ssim_fused_kernelIfLi0ELi%dE" % WIN), fused, BLOCK, grid),
                      planes * oh * ow)
    out["gradient maps"] = (walk_grid(find(r"_ZN2iq17ssim_fused_kernelIfLi2ELi%dE" % WIN), fused, BLOCK, grid),
                            planes * oh * ow)
    sgrid = (cdiv(WIDTH, TILE_COLS), cdiv(HEIGHT, TILE_ROWS), planes)
    # x, y, dvar, dcov, dmean_x, dmean_y, grad_x, grad_y, window, height, width, out_height,
    # out_width, shift
    scatter = [f, 2 * f, 3 * f, 4 * f, 5 * f, 6 * f, 7 * f, 8 * f, 9 * f, HEIGHT, WIDTH, oh, ow, None]
    out["scatter (grad_x, grad_y)"] = (
        walk_grid(find(r"_ZN2iq23ssim_bwd_scatter_kernelILi%dELb1E" % WIN), scatter, BLOCK, sgrid),
        planes * HEIGHT * WIDTH)
    return out


def peer(ptx):
    """{kernel: (Counts over the batch, outputs)} for the peer's kernels ("same" padding: one
    output per pixel)."""
    import peer_source
    kernels = pw.parse_kernels(ptx)
    f = FAKE
    block = (16, 16, 1)
    grid = (cdiv(WIDTH, 16), cdiv(HEIGHT, 16), BATCH)
    pixels = BATCH * CHANNELS * HEIGHT * WIDTH
    # H, W, CH, C1, C2, img1, img2, ssim_map, dm_dmu1, dm_dsigma1_sq, dm_dsigma12
    fwd = [HEIGHT, WIDTH, CHANNELS, None, None, f, 2 * f, 3 * f, 4 * f, 5 * f, 6 * f]
    # H, W, CH, C1, C2, img1, img2, dL_dmap, dL_dimg1, dm_dmu1, dm_dsigma1_sq, dm_dsigma12
    bwd = [HEIGHT, WIDTH, CHANNELS, None, None, f, 2 * f, 3 * f, 4 * f, 5 * f, 6 * f, 7 * f]
    return {
        "forward (map + 3 derivative maps)": (walk_grid(peer_source.entry(kernels, peer_source.FORWARD), fwd,
                                                        block, grid), pixels),
        "backward (grad of img1)": (walk_grid(peer_source.entry(kernels, peer_source.BACKWARD), bwd,
                                              block, grid), pixels),
    }


# Tensor traffic of the peer's Python wrapper outside its two kernels, bytes per pixel: zeros_like
# fills of the map and the three derivative maps (16) and of the gradient (4); the loss's mean
# reading the map (4); autograd writing the mean's upstream gradient as a full map (4).
PEER_WRAPPER_BYTES = {"zero fills": 20, "mean of the map": 4, "upstream map": 4}

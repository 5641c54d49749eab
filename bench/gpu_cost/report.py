"""Cost report of the GPU kernels, counted where no GPU is needed.

For sm_86 and sm_90 (or the architectures given with --arch) it compiles the kernel sources with
nvcc and prints:
  - per kernel family and window size, from ptxas's resource report: registers, spills, static
    shared memory and the theoretical occupancy of 256-thread blocks (worst instantiation);
  - for the SSIM kernels, from the PTX: shared-memory loads, global loads and all instructions per
    output pixel of the main loop (the loop over stages of 16 rows; a count per thread and stage
    is halved, as if every thread evaluated two output pixels per stage: a static estimate that
    overstates kernels whose threads split a pass unevenly, such as the horizontal passes on half
    the threads and the gradient kernels' four rows per thread; the walked counts are exact);
  - from the tile schedule replayed on the host as the kernels' loops run: global bytes and global
    load instructions per output pixel (all threads of a block, an interior 1080p frame);
  - the paper total of a forward and backward pass over a 5 x 3 x 1080 x 1920 float32 batch;
  - the same batch walked through the PTX thread by thread (batch_walk.py, ptx_walk.py): thread
    instructions, shared and global loads and global bytes of every kernel over the whole grid,
    tile prologues and edge tiles included; with --peer-source DIR (or IQ_PEER_SOURCE), the same
    for the fused PyTorch SSIM kernels of a fused-ssim clone in DIR (peer_source.py), beside ours.

How the PTX is counted: every instruction of the stage loop's body counts once, both sides of a
forward branch included, except code between the markers "iq-cost: fallback begin/end" (paths an
aligned 1080p image never takes). A loop nested in the stage loop counts its body once per
iteration of an interior stage: the first nested loop (the load loop) 16 * (32 + WIN - 1) / 256
times, any other (the two rows of a thread) twice.

usage: python3 bench/gpu_cost/report.py [--arch 86,90] [--json FILE] [--no-resources] [--peer-source DIR]
"""
import argparse
import json
import os
import re
import subprocess
import sys
from collections import defaultdict

import batch_walk
import peer_source
import resources

WINDOWS = (3, 5, 7, 9, 11)
STAGE_ROWS, TILE_COLS, TILE_ROWS, THREADS = 16, 32, 64, 256
DTYPES = {"h": ("u8", 1), "NS_6half_tE": ("f16", 2), "NS_6bf16_tE": ("bf16", 2), "f": ("f32", 4), "d": ("f64", 8)}
MODES = {0: "ssim", 1: "map", 2: "grad", 3: "cs", 4: "cs-grad"}


def ptx_of(arch, win):
    nvcc = os.environ.get("NVCC", "/usr/local/cuda/bin/nvcc")
    # kernels/ssim/ since the kernels were grouped by family; an earlier tree (IQ_COST_SOURCE) has it at the top.
    src = os.path.join(resources.KERNEL_DIR, "ssim", "ssim_kernels.cu")
    if not os.path.exists(src):
        src = os.path.join(resources.KERNEL_DIR, "ssim_kernels.cu")
    cmd = [nvcc, "-ptx", "-arch=compute_%d" % arch, *resources.NVCC_FLAGS, "-DIQ_SSIM_WINDOW=%d" % win]
    cmd += ["-I" + d for d in resources.INCLUDES] + ["-o", "-", src]
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit("nvcc -ptx failed on %s:\n%s" % (src, r.stderr))
    return r.stdout


def split_entries(ptx):
    """{mangled name: list of body lines} for every kernel in a PTX text."""
    entries, name, body = {}, None, None
    for line in ptx.splitlines():
        m = re.match(r"\.visible \.entry (\w+)\(", line)
        if m:
            name, body = m.group(1), []
            entries[name] = body
            continue
        if body is not None:
            body.append(line.strip())
    return entries


def is_instruction(line):
    return bool(line) and not line.startswith(("//", ".", "$", "{", "}", ")")) and line.endswith(";")


def loops(lines):
    """(start, end) line spans of loops: a branch back to an earlier label."""
    labels = {}
    spans = []
    for i, line in enumerate(lines):
        m = re.match(r"(\$\w+):", line)
        if m:
            labels[m.group(1)] = i
        m = re.search(r"\bbra(?:\.uni)?\s+(\$\w+);", line)
        if m and m.group(1) in labels:
            spans.append((labels[m.group(1)], i))
    return spans


def count_stage_loop(lines, win):
    """Counts per thread and interior stage: shared loads, global loads, all instructions."""
    spans = loops(lines)
    if not spans:
        return None
    outer = max(spans, key=lambda s: s[1] - s[0])
    nested = sorted(s for s in spans if s != outer and outer[0] <= s[0] and s[1] <= outer[1])
    # Keep the outermost nested loops only, each with its weight.
    top = []
    for s in nested:
        if not any(t[0] <= s[0] and s[1] <= t[1] for t in top):
            top.append(s)
    weights = {}
    for n, s in enumerate(top):
        weights[s] = STAGE_ROWS * (TILE_COLS + win - 1) / THREADS if n == 0 else 2.0
    totals = defaultdict(float)
    skipping = False
    for i in range(outer[0], outer[1] + 1):
        line = lines[i]
        if "iq-cost: fallback begin" in line:
            skipping = True
        elif "iq-cost: fallback end" in line:
            skipping = False
        if skipping or not is_instruction(line):
            continue
        w = 1.0
        for s, sw in weights.items():
            if s[0] <= i <= s[1]:
                w = sw
        op = line.split()[0] if not line.startswith("@") else line.split()[1]
        totals["instructions"] += w
        if op.startswith("ld.shared"):
            totals["shared_loads"] += w
        if op.startswith("ld.global"):
            totals["global_loads"] += w
    return {k: v / 2.0 for k, v in totals.items()}  # two output pixels per thread and stage


def describe_fused(name):
    m = re.match(r"_ZN2iq17ssim_fused_kernelI(h|NS_6half_tE|NS_6bf16_tE|f|d)Li(\d)ELi(\d+)E", name)
    return (DTYPES[m.group(1)][0], MODES[int(m.group(2))], int(m.group(3))) if m else None


def describe_scatter(name):
    m = re.match(r"_ZN2iq23ssim_bwd_scatter_kernelILi(\d+)ELb([01])E", name)
    return ("f32", "scatter+y" if m.group(2) == "1" else "scatter", int(m.group(1))) if m else None


# --- The tile schedule replayed on the host ------------------------------------------------------

def vector_elements(size, width, aligned=True):
    """Samples per load in the fused kernel's load phase for this element size, as the source
    being counted has it (SSIM_STAGE_VECTOR for 8- and 16-bit types on aligned rows, 4 for float
    where the source loads float quads, else 1)."""
    kernels = os.path.join(resources.ROOT, "cuda", "kernels")
    with open(os.path.join(kernels, "ssim_modes.h")) as f:
        m = re.search(r"SSIM_STAGE_VECTOR = (\d+);", f.read())
    with open(os.path.join(kernels, "ssim_fused_kernel.cuh")) as f:
        quads = "load4_as_float" in f.read()
    if not aligned:
        return 1
    if m and size <= 2 and width % int(m.group(1)) == 0:
        return int(m.group(1))
    return 4 if quads and size == 4 and width % 4 == 0 else 1


def replay_fused(height, width, win, size, mode, vector):
    """Global bytes and load instructions of one plane through the fused kernel, per output."""
    oh, ow = height - win + 1, width - win + 1
    sw = TILE_COLS + win - 1
    loads = read_bytes = 0
    for y0 in range(0, oh, TILE_ROWS):
        nrows = min(oh - y0, TILE_ROWS)
        nin = nrows + win - 1
        for x0 in range(0, ow, TILE_COLS):
            for r in range(0, nin, STAGE_ROWS):
                chunk = min(nin - r, STAGE_ROWS)
                rows = sum(1 for i in range(chunk) if y0 + r + i < height)
                cols = max(0, min(sw, width - x0))
                if vector > 1:
                    vecs = -(-cols // vector)
                    loads += 2 * rows * vecs
                    read_bytes += 2 * rows * vecs * vector * size
                else:
                    loads += 2 * rows * cols
                    read_bytes += 2 * rows * cols * size
    outputs = oh * ow
    tiles = -(-oh // TILE_ROWS) * -(-ow // TILE_COLS)
    written = {"ssim": 8 * tiles, "map": 8 * tiles + 4 * outputs, "cs": 16 * tiles,
               "grad": 16 * outputs, "cs-grad": 16 * outputs}[mode]  # grad: four maps (with grad_y)
    extra_reads = 4 * outputs if mode == "grad" else 0  # the upstream map
    return {"bytes": (read_bytes + extra_reads + written) / outputs, "loads": loads / outputs,
            "read_bytes": read_bytes + extra_reads, "written": written, "outputs": outputs}


def replay_scatter(height, width, win, maps):
    """Global bytes of one plane through the scatter kernel, per image pixel."""
    oh, ow = height - win + 1, width - win + 1
    sw = TILE_COLS + win - 1
    read = 0
    for y0 in range(0, height, TILE_ROWS):
        nrows = min(height - y0, TILE_ROWS)
        nin = nrows + win - 1
        for x0 in range(0, width, TILE_COLS):
            for r in range(0, nin, STAGE_ROWS):
                chunk = min(nin - r, STAGE_ROWS)
                for i in range(chunk):
                    mr = y0 + r + i - (win - 1)
                    if 0 <= mr < oh:
                        lo, hi = max(0, x0 - (win - 1)), min(ow, x0 - (win - 1) + sw)
                        read += maps * 4 * max(0, hi - lo)
    pixels = height * width
    read += 2 * 4 * pixels  # x and y at every pixel
    written = (2 if maps == 4 else 1) * 4 * pixels
    return {"bytes": (read + written) / pixels, "read_bytes": read, "written": written, "pixels": pixels}


def print_walked(walked, arch):
    """Prints the walked counts of the batch, per output of each kernel and in total."""
    pixels = batch_walk.BATCH * batch_walk.CHANNELS * batch_walk.HEIGHT * batch_walk.WIDTH
    print("walked PTX (compute_%d), every thread of the grid: per output of each kernel, then totals" % arch)
    print("%-40s %9s %9s %9s %9s %10s %10s" % ("kernel", "instr", "ld.shared", "ld.global", "bytes",
                                               "instr", "bytes"))
    out = {}
    for side, kernels in walked.items():
        ti = tb = 0
        for name, (c, n) in kernels.items():
            b = c.global_load_bytes + c.global_store_bytes
            ti, tb = ti + c.instructions, tb + b
            print("%-40s %9.1f %9.2f %9.3f %9.2f %10.4g %10.4g" % (
                "%s: %s" % (side, name), c.instructions / n, c.shared_loads / n, c.global_loads / n, b / n,
                c.instructions, b))
            if c.unknown_branches:
                print("%-40s %d branches on computed values taken as not taken" % ("", c.unknown_branches))
            out["%s: %s" % (side, name)] = dict(c._asdict(), outputs=n)
        label = "%s: total, per image pixel" % side
        print("%-40s %9.1f %9s %9s %9.2f %10.4g %10.4g" % (label, ti / pixels, "", "", tb / pixels, ti, tb))
        out[side] = {"instructions": ti, "bytes": tb, "pixels": pixels}
    if "peer" in walked:
        extra = sum(batch_walk.PEER_WRAPPER_BYTES.values())
        print("peer's wrapper outside its kernels (not above): %d B per pixel (%s), %.4g B"
              % (extra, ", ".join("%s %d" % kv for kv in batch_walk.PEER_WRAPPER_BYTES.items()), extra * pixels))
        print("ours / peer: instructions %.3f, bytes %.3f (kernels only), %.3f (with its wrapper)"
              % (out["ours"]["instructions"] / out["peer"]["instructions"], out["ours"]["bytes"] / out["peer"]["bytes"],
                 out["ours"]["bytes"] / (out["peer"]["bytes"] + extra * pixels)))
    return out


def print_peer_resources(directory, archs):
    out = {}
    for arch in archs:
        print("\n== peer kernels, sm_%d (its build options %s)" % (arch, " ".join(peer_source.PEER_FLAGS)))
        for k in resources.parse(peer_source.compile_report(directory, arch)):
            occ, limit = resources.occupancy(k)
            print("%-52s regs %3d  spills %d  smem %5d B  occupancy %5.1f%% (%s)" % (
                k["name"], k["regs"], k["spill_stores"] + k["spill_loads"], k["smem"], 100 * occ, limit))
            out["%s sm_%d" % (k["name"], arch)] = dict(regs=k["regs"], smem=k["smem"], occupancy=occ)
    return out


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--arch", default="86,90")
    ap.add_argument("--json")
    ap.add_argument("--no-resources", action="store_true", help="skip the ptxas compiles (PTX and replay only)")
    ap.add_argument("--peer-source", default=os.environ.get("IQ_PEER_SOURCE"),
                    help="directory of a fused-ssim clone (see peer_source.py): count its kernels beside ours")
    args = ap.parse_args(argv)
    archs = [int(a) for a in args.arch.split(",")]
    if args.peer_source:
        peer_source.require(args.peer_source)
    result = {"resources": {}, "ptx": {}, "replay": {}}

    for arch in ([] if args.no_resources else archs):
        kernels = resources.parse(resources.compile_report(arch))
        rows = defaultdict(list)
        for k in kernels:
            key = k["family"]
            d = describe_fused(k["name"]) or describe_scatter(k["name"])
            if d:
                key += " WIN %d" % d[2]
            rows[key].append(k)
        print("\n== sm_%d: resources (worst instantiation per family and window; 256-thread blocks)" % arch)
        print("%-32s %5s %6s %8s %9s %s" % ("family", "kern", "regs", "spills", "smem B", "occupancy"))
        out = {}
        for key in sorted(rows):
            ks = rows[key]
            regs = max(k["regs"] for k in ks)
            spills = max(k["spill_stores"] + k["spill_loads"] for k in ks)
            smem = max(k["smem"] for k in ks)
            occ = min(resources.occupancy(k)[0] for k in ks)
            limit = resources.occupancy(min(ks, key=lambda k: resources.occupancy(k)[0]))[1]
            print("%-32s %5d %6d %8d %9d %5.1f%% (%s)" % (key, len(ks), regs, spills, smem, 100 * occ, limit))
            out[key] = dict(kernels=len(ks), regs=regs, spills=spills, smem=smem, occupancy=occ, limited_by=limit)
        result["resources"][arch] = out

    arch = archs[0]
    print("\n== PTX (compute_%d): per output pixel of the stage loop" % arch)
    print("%-28s %8s %8s %8s" % ("kernel", "ld.shared", "ld.global", "instr"))
    ptx_rows = {}
    for win in WINDOWS:
        for name, lines in split_entries(ptx_of(arch, win)).items():
            d = describe_fused(name) or describe_scatter(name)
            if not d:
                continue
            c = count_stage_loop(lines, win)
            if c is None:
                continue
            key = "%s %s WIN %d" % (("fused " + d[1]) if "fused" in name else d[1], d[0], d[2])
            ptx_rows[key] = c
    for key in sorted(ptx_rows, key=lambda k: (k.split()[0], k.split()[1], k.split()[2], int(k.split()[-1]))):
        c = ptx_rows[key]
        print("%-28s %8.1f %8.2f %8.1f" % (key, c.get("shared_loads", 0), c.get("global_loads", 0),
                                             c.get("instructions", 0)))
    result["ptx"] = ptx_rows

    print("\n== tile schedule replayed on the host: one 1080 x 1920 plane, per output pixel")
    print("%-26s %10s %12s" % ("kernel", "bytes", "load instr"))
    for dtype, size in (("u8", 1), ("f16", 2), ("f32", 4)):
        for win in (7, 11):
            r = replay_fused(1080, 1920, win, size, "ssim", vector_elements(size, 1920))
            key = "fused ssim %s WIN %d" % (dtype, win)
            result["replay"][key] = r
            print("%-26s %10.2f %12.3f" % (key, r["bytes"], r["loads"]))
    for win in (7, 11):
        r = replay_fused(1080, 1920, win, 4, "grad", vector_elements(4, 1920))
        result["replay"]["fused grad f32 WIN %d" % win] = r
        print("%-26s %10.2f %12.3f" % ("fused grad f32 WIN %d" % win, r["bytes"], r["loads"]))
        s = replay_scatter(1080, 1920, win, 4)
        result["replay"]["scatter+y f32 WIN %d" % win] = s
        print("%-26s %10.2f %12s" % ("scatter+y f32 WIN %d" % win, s["bytes"], "-"))

    # Forward (SSIM) and backward (both gradients) of 5 x 3 x 1080 x 1920 float32, WIN 11.
    planes = 15
    fwd = replay_fused(1080, 1920, 11, 4, "ssim", vector_elements(4, 1920))
    grad = replay_fused(1080, 1920, 11, 4, "grad", vector_elements(4, 1920))
    scat = replay_scatter(1080, 1920, 11, 4)
    outputs = fwd["outputs"] * planes
    total_bytes = planes * (fwd["read_bytes"] + fwd["written"] + grad["read_bytes"] + grad["written"] +
                            scat["read_bytes"] + scat["written"])
    print("\n== forward + backward (both gradients), 5 x 3 x 1080 x 1920 float32, 11-tap window")
    print("tile schedule: global bytes %.4g (%.1f per output pixel)" % (total_bytes, total_bytes / outputs))
    walked = {"ours": batch_walk.ours(ptx_of(arch, 11))}
    if args.peer_source:
        walked["peer"] = batch_walk.peer(peer_source.compile_ptx(args.peer_source, arch))
    result["paper"] = {"bytes": total_bytes, "outputs": outputs, "walked": print_walked(walked, arch)}
    if args.peer_source:
        result["peer_resources"] = print_peer_resources(args.peer_source, [] if args.no_resources else archs)

    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1, sort_keys=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

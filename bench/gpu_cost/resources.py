"""What ptxas reports per kernel (nvcc --resource-usage), and whether each kernel fits its launch.

Used by the cost report (report.py) and by the build's check that every kernel of the real
library fits the lowest target architecture (check_fits.py).
"""
import os
import re
import subprocess

# The source tree whose kernels are compiled: this checkout, or another (IQ_COST_SOURCE=dir) to
# count an earlier version of the kernels.
ROOT = os.environ.get("IQ_COST_SOURCE") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
KERNEL_DIR = os.path.join(ROOT, "cuda", "kernels")
INCLUDES = [os.path.join(ROOT, d) for d in ("include", "cpu", "cpu/engines", "cpu/vector", "cpu/ssimulacra2",
                                             "cpu/vmaf", "cuda", "cuda/kernels")]
# Each kernel family's folder too (kernels/<family>/), as the build adds them.
INCLUDES += sorted(os.path.join(KERNEL_DIR, d) for d in os.listdir(KERNEL_DIR) if os.path.isdir(os.path.join(KERNEL_DIR, d)))
# The options the real library is built with (cuda/CMakeLists.txt).
NVCC_FLAGS = ["--fmad=false", "-prec-div=true", "-prec-sqrt=true", "-std=c++17", "-DIQ_BUILDING_LIBRARY"]

# Threads per block of every kernel family, as the launchers start them.
FAMILY_THREADS = {
    "pixel_kernel": 256, "pixel_kernel_u8": 256, "finalize_kernel": 256, "finalize_planes2_kernel": 256,
    "gmsd_kernel": 256, "gmsd_finalize_kernel": 256, "ssim_fused_kernel": 256, "ssim_bwd_scatter_kernel": 256,
    "ms_ssim_downsample_kernel": 256, "ms_ssim_combine_kernel": 256, "ms_ssim_upstream_kernel": 256,
    "ms_ssim_add_quarters_kernel": 256,
    "s2_input_xyb_kernel": 256, "s2_input_half_kernel": 256, "s2_downsample_kernel": 256,
    "s2_row_blur_kernel": 256, "s2_column_maps_kernel": 256, "s2_norms_kernel": 256, "s2_score_kernel": 256,
    "vmaf_vif_kernel": 256, "vmaf_vif_downsample_kernel": 256, "vmaf_adm_dwt0_kernel": 256,
    "vmaf_adm_dwt_kernel": 256, "vmaf_adm_decouple_kernel": 256, "vmaf_adm_mask_kernel": 256,
    "vmaf_motion_kernel": 256, "vmaf_sum_kernel": 256,
    "s2b_score_slope_kernel": 256, "s2b_map_weights_kernel": 256, "s2b_map_grad_kernel": 256,
    "s2b_column_adjoint_kernel": 256,
    "s2b_row_adjoint_kernel": 256, "s2b_product_grad_kernel": 256, "s2b_colour_adjoint_kernel": 256,
    "s2b_input_colour_adjoint_kernel": 256,
}
FAMILY_COUNTS = {
    "pixel_kernel": 20, "pixel_kernel_u8": 4, "finalize_kernel": 1, "finalize_planes2_kernel": 1,
    "gmsd_kernel": 10, "gmsd_finalize_kernel": 1, "ssim_fused_kernel": 85, "ssim_bwd_scatter_kernel": 10,
    "ms_ssim_downsample_kernel": 5, "ms_ssim_combine_kernel": 1, "ms_ssim_upstream_kernel": 1,
    "ms_ssim_add_quarters_kernel": 1,
    "s2_input_xyb_kernel": 5, "s2_input_half_kernel": 5, "s2_downsample_kernel": 1,
    "s2_row_blur_kernel": 1, "s2_column_maps_kernel": 2, "s2_norms_kernel": 1, "s2_score_kernel": 1,
    "vmaf_vif_kernel": 5, "vmaf_vif_downsample_kernel": 4, "vmaf_adm_dwt0_kernel": 2, "vmaf_adm_dwt_kernel": 2,
    "vmaf_adm_decouple_kernel": 2, "vmaf_adm_mask_kernel": 2, "vmaf_motion_kernel": 2, "vmaf_sum_kernel": 1,
    "s2b_score_slope_kernel": 1, "s2b_map_weights_kernel": 1, "s2b_map_grad_kernel": 1,
    "s2b_column_adjoint_kernel": 1,
    "s2b_row_adjoint_kernel": 1, "s2b_product_grad_kernel": 1, "s2b_colour_adjoint_kernel": 1,
    "s2b_input_colour_adjoint_kernel": 5,
}

# Per-multiprocessor limits of the architectures the library targets.
LIMITS = {
    75: dict(regs=65536, threads=1024, blocks=16, smem=65536, smem_block=49152),
    80: dict(regs=65536, threads=2048, blocks=32, smem=167936, smem_block=49152),
    86: dict(regs=65536, threads=1536, blocks=16, smem=102400, smem_block=49152),
    89: dict(regs=65536, threads=1536, blocks=24, smem=102400, smem_block=49152),
    90: dict(regs=65536, threads=2048, blocks=32, smem=233472, smem_block=49152),
}


def kernel_sources():
    return sorted(os.path.join(folder, f) for folder, _, files in os.walk(KERNEL_DIR) for f in files if f.endswith(".cu"))


def compile_report(arch, sources=None, extra=()):
    """ptxas's report for every kernel source compiled for sm_<arch>, as one text."""
    nvcc = os.environ.get("NVCC", "/usr/local/cuda/bin/nvcc")
    out = []
    for src in sources or kernel_sources():
        cmd = [nvcc, "-cubin", "-arch=sm_%d" % arch, "--resource-usage", *NVCC_FLAGS, *extra]
        cmd += ["-I" + d for d in INCLUDES] + ["-o", os.devnull, src]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("nvcc failed on %s:\n%s" % (src, r.stderr))
        out.append(r.stdout + r.stderr)
    return "".join(out)


def family_ptx(arch, family, names):
    """The PTX of kernels/<family>/<name> for compute_<arch>, every name's in order, as one text."""
    nvcc = os.environ.get("NVCC", "/usr/local/cuda/bin/nvcc")
    out = []
    for name in names:
        src = os.path.join(KERNEL_DIR, family, name)
        cmd = [nvcc, "-ptx", "-arch=compute_%d" % arch, *NVCC_FLAGS] + ["-I" + d for d in INCLUDES] + ["-o", "-", src]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise SystemExit("nvcc -ptx failed on %s:\n%s" % (src, r.stderr))
        out.append(r.stdout)
    return "\n".join(out)


ENTRY = re.compile(r"Compiling entry function '(\w+)' for 'sm_(\d+)'")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers(?:, used \d+ barriers)?(?:, (\d+) bytes smem)?")


def parse(text):
    """One dict per kernel: name, family, arch, regs, smem, stack, spill_stores, spill_loads."""
    kernels, cur = [], None
    for line in text.splitlines():
        m = ENTRY.search(line)
        if m:
            cur = dict(name=m.group(1), arch=int(m.group(2)), family=family_of(m.group(1)),
                       regs=0, smem=0, stack=0, spill_stores=0, spill_loads=0)
            kernels.append(cur)
            continue
        if cur is None:
            continue
        m = FRAME.search(line)
        if m:
            cur["stack"], cur["spill_stores"], cur["spill_loads"] = map(int, m.groups())
        m = USED.search(line)
        if m:
            cur["regs"] = int(m.group(1))
            cur["smem"] = int(m.group(2) or 0)
    return kernels


def family_of(mangled):
    m = re.match(r"_ZN2iq(\d+)", mangled)
    if not m:
        return mangled
    n = int(m.group(1))
    start = m.end()
    return mangled[start:start + n]


def blocks_per_sm(k, threads):
    """Resident blocks of `threads` threads per multiprocessor, and what limits them."""
    lim = LIMITS[k["arch"]]
    warps = -(-threads // 32)
    regs_per_warp = -(-k["regs"] * 32 // 256) * 256  # allocated per warp in units of 256
    by_regs = lim["regs"] // (regs_per_warp * warps) if k["regs"] else lim["blocks"]
    by_threads = lim["threads"] // threads
    by_smem = lim["smem"] // k["smem"] if k["smem"] else lim["blocks"]
    limits = {"threads": by_threads, "registers": by_regs, "shared memory": by_smem, "blocks": lim["blocks"]}
    which = min(limits, key=limits.get)
    return limits[which], which


def occupancy(k, threads=256):
    lim = LIMITS[k["arch"]]
    blocks, which = blocks_per_sm(k, threads)
    return blocks * threads / lim["threads"], which


def fit_problems(k):
    """Why kernel k cannot be launched with its family's block size on its architecture ([] if it can)."""
    threads = FAMILY_THREADS.get(k["family"])
    if threads is None:
        return ["unknown kernel family %s" % k["family"]]
    lim = LIMITS[k["arch"]]
    problems = []
    if k["regs"] > 255:
        problems.append("%d registers" % k["regs"])
    if blocks_per_sm(k, threads)[0] < 1:
        problems.append("%d threads x %d registers exceed the %d registers of a multiprocessor"
                        % (threads, k["regs"], lim["regs"]))
    if k["smem"] > lim["smem_block"]:
        problems.append("%d bytes of static shared memory (at most %d)" % (k["smem"], lim["smem_block"]))
    if k["spill_stores"] or k["spill_loads"]:
        problems.append("spills (%d bytes stored, %d loaded)" % (k["spill_stores"], k["spill_loads"]))
    return problems

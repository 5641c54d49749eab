"""The fused PyTorch SSIM kernels we compare against, compiled from a source tree the user provides.

The peer is the CUDA file ssim.cu of https://github.com/rahul-goel/fused-ssim (11-tap Gaussian,
16 x 16 output tiles, gradient of the first image only). Nothing of it is stored here: give the
directory of a clone with --peer-source DIR. Only its kernels are compiled: the PyTorch includes
and everything from its first host function using torch:: on are left out of a scratch copy, so
neither PyTorch nor a GPU is needed. It is compiled with its own build options (its setup.py).
"""
import os
import re
import subprocess
import tempfile

CLONE_HINT = ("git clone https://github.com/rahul-goel/fused-ssim && "
              "git -C fused-ssim checkout 0f898270c676ee837164896a11e9bd36f9d35ccd")
PEER_FLAGS = ["-O3", "--maxrregcount=32", "--use_fast_math"]
FORWARD, BACKWARD = "fusedssimCUDA", "fusedssim_backwardCUDA"


def require(directory):
    """The peer's ssim.cu in directory, or a clear exit saying how to get it."""
    src = os.path.join(directory, "ssim.cu")
    if not os.path.isfile(src):
        raise SystemExit("peer source: %s not found; get it with:\n  %s\nthen pass --peer-source fused-ssim"
                         % (src, CLONE_HINT))
    return src


def kernel_file(directory):
    """Path of a scratch copy of the peer's ssim.cu holding its kernels only."""
    src = require(directory)
    kept = []
    with open(src) as f:
        for line in f:
            if re.match(r"\s*#\s*include\s*[<\"](torch|c10|ATen)/", line):
                continue
            if "torch::" in line:
                break
            kept.append(line)
    text = "".join(kept)
    for name in (FORWARD, BACKWARD):
        if not re.search(r"__global__\s+void\s+%s\s*\(" % name, text):
            raise SystemExit("peer source: no kernel %s in %s (a different version of the file?)" % (name, src))
    out = tempfile.NamedTemporaryFile("w", suffix=".cu", delete=False)
    out.write(text)
    out.close()
    return out.name


def compile_ptx(directory, arch):
    nvcc = os.environ.get("NVCC", "/usr/local/cuda/bin/nvcc")
    path = kernel_file(directory)
    try:
        r = subprocess.run([nvcc, "-ptx", "-arch=compute_%d" % arch, *PEER_FLAGS, "-o", "-", path],
                           capture_output=True, text=True)
    finally:
        os.unlink(path)
    if r.returncode != 0:
        raise SystemExit("nvcc -ptx failed on the peer's kernels:\n%s" % r.stderr)
    return r.stdout


def compile_report(directory, arch):
    """ptxas's resource report of the peer's kernels for sm_<arch>."""
    nvcc = os.environ.get("NVCC", "/usr/local/cuda/bin/nvcc")
    path = kernel_file(directory)
    try:
        r = subprocess.run([nvcc, "-cubin", "-arch=sm_%d" % arch, "--resource-usage", *PEER_FLAGS,
                            "-o", os.devnull, path], capture_output=True, text=True)
    finally:
        os.unlink(path)
    if r.returncode != 0:
        raise SystemExit("nvcc failed on the peer's kernels:\n%s" % r.stderr)
    return r.stdout + r.stderr


def entry(kernels, name):
    """The PTX entry of kernel `name` (its mangled name starts with the length and the name)."""
    for mangled in kernels:
        if re.match(r"_Z\d+%s[a-zA-Z]" % name, mangled) and re.match(r"_Z(\d+)", mangled).group(1) == str(len(name)):
            return kernels[mangled]
    raise SystemExit("peer PTX: no entry for %s" % name)

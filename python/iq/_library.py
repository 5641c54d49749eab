"""Finding and loading the shared libraries, as every host of iq does: by file name at run time.

The CPU library is loaded on first use: libiq_cpu.so, then the fastest build the processor runs
from the same folder (libiq_cpu_avx512.so when iq_cpu_has_avx512() answers 1, else
libiq_cpu_avx2.so when iq_cpu_has_avx2() answers 1). A faster build whose file is absent is passed
over; one whose file is there but does not load, or is of another interface revision, is an error.
These are the rules of include/iq_loader.h, which the C++ hosts use (a test holds the two to the
same choices). The GPU library (libiq_cuda.so) is loaded only when a CUDA tensor is passed.

Libraries are looked for in the folders of IQ_LIBRARY_PATH (os.pathsep-separated; for running from
a build tree) and then in the package's own folder. IQ_CPU_BUILD=baseline|avx2|avx512 forces one CPU
build. IQ_NUM_THREADS sizes the CPU library's worker pool at its first use (default: the processors
this process may run on, its CPU affinity and cgroup CPU quota, where the library alone would count
every logical processor); iq.set_num_threads before the first measurement does the same, and raises
once the pool exists, which is never resized. IQ_CUDA_SIM_LIBRARY names libiq_cuda_sim.so, the GPU library built on the host execution
layer, whose device pointers are host pointers: with it, iq.torch sends CPU tensors through the GPU
code path (see iq.torch.set_gpu_simulation), which is how that path is tested without a GPU.

ctypes calls foreign functions with the GIL released, so library calls from several Python threads
(or a thread pool of Dask) run at the same time.
"""
import ctypes
import os
import threading
from ctypes import POINTER, c_double, c_float, c_int, c_int64, c_void_p

from ._status import raise_for_status

ABI_VERSION = 1
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

_lock = threading.Lock()
_cpu = None
_cuda = {}


def search_dirs():
    dirs = [os.path.abspath(d) for d in os.environ.get("IQ_LIBRARY_PATH", "").split(os.pathsep) if d]
    return dirs + [_PACKAGE_DIR]


def find_library(file_name):
    """Full path of file_name in the search folders, or None."""
    for d in search_dirs():
        path = os.path.join(d, file_name)
        if os.path.isfile(path):
            return path
    return None


class CpuLoadError(OSError):
    """A CPU build that could not be loaded. reason: "not found", "not opened", "export", "revision"
    or "processor" (include/iq_loader.h's IQ_CPU_LOAD_* failures); path: the file concerned."""

    def __init__(self, message, reason, path):
        super().__init__(message)
        self.reason = reason
        self.path = path


def _declare(lib, name, restype, argtypes, required=True):
    try:
        fn = getattr(lib, name)
    except AttributeError:
        if required:
            raise CpuLoadError(f"{lib._name} does not export {name}", "export", lib._name) from None
        return None
    fn.restype = restype
    fn.argtypes = argtypes
    return fn


_SSIM_BLOCK = [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_int, c_void_p, c_int,
               c_double, c_double, c_double]
_CPU_BACKWARD = [c_void_p, c_void_p, c_void_p, c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_int,
                 c_double, c_double, c_double, c_void_p, c_void_p]


class CpuLibrary:
    """One loaded CPU build and its exports. `build` is "baseline", "avx2" or "avx512"."""

    def __init__(self, path, build):
        self.path = path
        self.build = build
        self.name = os.path.basename(path)
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            raise CpuLoadError(f"{path} cannot be loaded: {e}", "not opened", path) from None
        self._lib = lib
        abi = _declare(lib, "iq_cpu_abi_version", c_int, [])()
        if abi != ABI_VERSION:
            raise CpuLoadError(f"{path} is of interface revision {abi}; this package needs {ABI_VERSION}",
                               "revision", path)
        self.has_avx2 = _declare(lib, "iq_cpu_has_avx2", c_int, [])
        self.has_avx512 = _declare(lib, "iq_cpu_has_avx512", c_int, [], required=False)
        self.num_threads = _declare(lib, "iq_cpu_num_threads", c_int, [])
        self.set_num_threads = _declare(lib, "iq_cpu_set_num_threads", c_int, [c_int])
        self.pixel_reduce = _declare(lib, "iq_cpu_pixel_reduce", c_int,
                                     [c_void_p, c_void_p, c_int, c_int64, c_int64, c_int, c_double,
                                      c_double, c_int, c_void_p])
        self.gmsd = _declare(lib, "iq_cpu_gmsd", c_int,
                             [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_int, c_double, c_double,
                              c_int, c_void_p, c_void_p])
        self.ssim = _declare(lib, "iq_cpu_ssim", c_int, _SSIM_BLOCK + [c_void_p, c_void_p])
        self.ssim_cs = _declare(lib, "iq_cpu_ssim_cs", c_int, _SSIM_BLOCK + [c_void_p, c_void_p])
        self.ms_ssim = _declare(lib, "iq_cpu_ms_ssim", c_int, _SSIM_BLOCK + [c_void_p, c_int, c_void_p])
        self.status_text = _declare(lib, "iq_cpu_status_text", ctypes.c_char_p, [c_int])
        self.vmaf_features = _declare(lib, "iq_cpu_vmaf_features", c_int,
                                      [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_void_p, c_void_p,
                                       c_double, c_double, c_void_p], required=False)
        self.vmaf_predict = _declare(lib, "iq_cpu_vmaf_predict", c_int, [c_void_p, c_int, c_int, c_void_p],
                                     required=False)
        self.vmaf_predict_json = _declare(lib, "iq_cpu_vmaf_predict_json", c_int,
                                          [ctypes.c_char_p, ctypes.c_size_t, c_void_p, c_int, c_void_p, c_void_p,
                                           c_void_p], required=False)
        # Gradients on the CPU arrived in a later build; older builds lack the two symbols.
        self.ssim_backward = _declare(lib, "iq_cpu_ssim_backward", c_int, _CPU_BACKWARD, required=False)
        self.ssim_cs_backward = _declare(lib, "iq_cpu_ssim_cs_backward", c_int, _CPU_BACKWARD,
                                         required=False)
        self.ms_ssim_backward = _declare(lib, "iq_cpu_ms_ssim_backward", c_int,
                                         [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_void_p, c_int,
                                          c_double, c_double, c_double, c_void_p, c_int, c_void_p, c_void_p,
                                          c_void_p], required=False)
        self.ssimulacra2 = _declare(lib, "iq_cpu_ssimulacra2", c_int,
                                    [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_void_p, c_void_p],
                                    required=False)
        self.ssimulacra2_backward = _declare(lib, "iq_cpu_ssimulacra2_backward", c_int,
                                             [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_void_p, c_void_p,
                                              c_void_p], required=False)
        self.ssimulacra2_maps = _declare(lib, "iq_cpu_ssimulacra2_maps", c_int,
                                         [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_void_p], required=False)

    pool_started = False

    def start_pool(self, size):
        """Creates the worker pool with `size` threads unless it exists; returns the size in force."""
        with _lock:
            if not self.pool_started:
                self.pool_started = True
                return self.set_num_threads(int(size))
        return self.num_threads()

    def __repr__(self):
        return f"<iq CPU library {self.name} ({self.build})>"


def _query(lib, name):
    fn = _declare(lib, name, c_int, [], required=False)
    return 0 if fn is None else fn()


def open_cpu(baseline, forced=""):
    """The CPU build to use of the library whose baseline file is `baseline`: `forced` ("baseline",
    "avx2" or "avx512") or, when empty, the fastest the processor runs whose file is beside the
    baseline. Raises CpuLoadError (ValueError for an unknown build name)."""
    if forced and forced not in ("baseline", "avx2", "avx512"):
        raise ValueError(f"IQ_CPU_BUILD={forced!r}: expected baseline, avx2 or avx512")
    probe = CpuLibrary(baseline, "baseline")
    supported = {"avx2": probe.has_avx2() == 1,
                 "avx512": probe.has_avx512 is not None and probe.has_avx512() == 1}
    if forced == "baseline":
        return probe
    if forced and not supported[forced]:
        raise CpuLoadError(f"IQ_CPU_BUILD={forced}: this processor cannot run that build", "processor", baseline)
    # The faster builds come from the folder of the baseline that vouched for them.
    for build in [forced] if forced else [b for b in ("avx512", "avx2") if supported[b]]:
        path = os.path.join(os.path.dirname(baseline), f"libiq_cpu_{build}.so")
        if not os.path.exists(path):
            if forced:
                raise CpuLoadError(f"IQ_CPU_BUILD={forced}: libiq_cpu_{build}.so not found beside {baseline}",
                                   "not found", path)
            continue
        return CpuLibrary(path, build)
    return probe


def _load_cpu():
    base = find_library("libiq_cpu.so")
    if base is None:
        raise OSError("libiq_cpu.so not found in " + ", ".join(search_dirs()) +
                      " (set IQ_LIBRARY_PATH to the folder holding the libraries)")
    return open_cpu(base, os.environ.get("IQ_CPU_BUILD", ""))


def usable_processors():
    """Processors this process may run on: its CPU affinity, bounded by a cgroup v2 CPU quota (the
    library, left to itself, counts every logical processor of the machine)."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1
    try:
        with open("/sys/fs/cgroup/cpu.max") as f:
            quota, period = f.read().split()[:2]
        if quota != "max":
            n = min(n, max(1, -(-int(quota) // int(period))))
    except (OSError, ValueError):
        pass
    return max(1, n)


def default_pool_size():
    threads = os.environ.get("IQ_NUM_THREADS", "")
    return int(threads) if threads else usable_processors()


def cpu(start_pool=True):
    """The CPU library, loaded on first use; its worker pool is started (default_pool_size()) unless
    start_pool is False (iq.set_num_threads sizes it itself)."""
    global _cpu
    lib = _cpu
    if lib is None:
        with _lock:
            if _cpu is None:
                _cpu = _load_cpu()
            lib = _cpu
    if start_pool and not lib.pool_started:
        lib.start_pool(default_pool_size())
    return lib


def call(fn, func, describe, *args):
    """Calls an export; a status other than 0 raises (see _status) with func (the Python function
    the user called) and describe(status), the offending argument in the caller's terms."""
    status = fn(*args)
    if status != 0:
        raise_for_status(status, func, describe(status) if describe else "")


class CudaLibrary:
    """The GPU library (real or on the host execution layer) and its exports."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        lib = ctypes.CDLL(path)
        self._lib = lib
        abi = _declare(lib, "iq_cuda_abi_version", c_int, [])()
        if abi != ABI_VERSION:
            raise OSError(f"{path} is of interface revision {abi}; this package needs {ABI_VERSION}")
        self.error_string = _declare(lib, "iq_cuda_error_string", ctypes.c_char_p, [c_int])
        self.device_count = _declare(lib, "iq_cuda_device_count", c_int, [POINTER(c_int)])
        self.pixel_workspace = _declare(lib, "iq_cuda_pixel_workspace", c_int,
                                        [c_int64, c_int64, c_int, POINTER(c_int)])
        self.gmsd_workspace = _declare(lib, "iq_cuda_gmsd_workspace", c_int,
                                       [c_int, c_int, c_int, POINTER(c_int)])
        self.ssim_workspace = _declare(lib, "iq_cuda_ssim_workspace", c_int,
                                       [c_int, c_int, c_int, POINTER(c_int)])
        tail = [c_int, c_void_p]  # device, stream
        self.pixel_reduce = _declare(lib, "iq_cuda_pixel_reduce", c_int,
                                     [c_void_p, c_void_p, c_int, c_int64, c_int64, c_int, c_double,
                                      c_double, c_void_p, c_int, c_void_p, c_void_p, c_void_p,
                                      c_void_p] + tail)
        self.gmsd = _declare(lib, "iq_cuda_gmsd", c_int,
                             [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_int, c_double, c_double,
                              c_int, c_void_p, c_void_p, c_int, c_void_p, c_void_p] + tail)
        self.ssim = _declare(lib, "iq_cuda_ssim", c_int,
                             _SSIM_BLOCK + [c_void_p, c_void_p, c_int, c_void_p, c_void_p] + tail)
        self.ssim_cs = _declare(lib, "iq_cuda_ssim_cs", c_int,
                                _SSIM_BLOCK + [c_void_p, c_void_p, c_int, c_void_p, c_void_p] + tail)
        backward = [c_void_p, c_void_p, c_void_p, c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_int,
                    c_double, c_double, c_double, c_void_p, c_void_p, c_void_p] + tail
        self.ssim_backward = _declare(lib, "iq_cuda_ssim_backward", c_int, backward)
        self.ssim_cs_backward = _declare(lib, "iq_cuda_ssim_cs_backward", c_int, backward)
        self.ms_ssim_workspace = _declare(lib, "iq_cuda_ms_ssim_workspace", c_int,
                                          [c_int, c_int, c_int, c_int, c_int, c_int, POINTER(c_int64)])
        self.ms_ssim = _declare(lib, "iq_cuda_ms_ssim", c_int,
                                _SSIM_BLOCK + [c_void_p, c_int, c_void_p, c_int64, c_void_p] + tail)
        # Later-revision exports: None in a library that predates them.
        self.ssimulacra2_workspace = _declare(lib, "iq_cuda_ssimulacra2_workspace", c_int,
                                              [c_int, c_int, c_int, POINTER(c_int64)], required=False)
        self.ssimulacra2 = _declare(lib, "iq_cuda_ssimulacra2", c_int,
                                    [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_void_p, c_int64, c_void_p,
                                     c_void_p] + tail, required=False)
        self.ssimulacra2_backward_workspace = _declare(lib, "iq_cuda_ssimulacra2_backward_workspace", c_int,
                                                       [c_int, c_int, c_int, POINTER(c_int64)], required=False)
        self.ssimulacra2_backward = _declare(lib, "iq_cuda_ssimulacra2_backward", c_int,
                                             [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_void_p, c_void_p,
                                              c_int64, c_void_p, c_void_p] + tail, required=False)
        self.ms_ssim_backward_workspace = _declare(lib, "iq_cuda_ms_ssim_backward_workspace", c_int,
                                                   [c_int, c_int, c_int, c_int, c_int, c_int, POINTER(c_int64)],
                                                   required=False)
        self.ms_ssim_backward = _declare(lib, "iq_cuda_ms_ssim_backward", c_int,
                                         [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_void_p, c_int, c_double,
                                          c_double, c_double, c_void_p, c_int, c_void_p, c_void_p, c_int64, c_void_p,
                                          c_void_p] + tail, required=False)
        # VMAF's features: host output, the call waits for its stream.
        self.vmaf_workspace = _declare(lib, "iq_cuda_vmaf_workspace", c_int, [c_int, c_int, c_int, POINTER(c_int64)],
                                       required=False)
        self.vmaf_features = _declare(lib, "iq_cuda_vmaf_features", c_int,
                                      [c_void_p, c_void_p, c_int, c_int, c_int, c_int, c_void_p, c_void_p, c_double,
                                       c_double, c_void_p, c_int64, c_void_p] + tail, required=False)

    def message(self, status):
        return self.error_string(status).decode("utf-8", "replace")

    def call(self, fn, func, describe, *args):
        status = fn(*args)
        if status != 0:
            raise_for_status(status, func, describe(status) if describe else "",
                             self.message(status) if status < 0 else None)

    def workspace(self, fn, func, describe, *args):
        out = c_int(0)
        self.call(fn, func, describe, *args, ctypes.byref(out))
        return out.value

    def __repr__(self):
        return f"<iq GPU library {self.name}>"


def cuda(path=None):
    """The GPU library at path (default: libiq_cuda.so from the search folders), loaded once."""
    if path is None:
        path = find_library("libiq_cuda.so")
        if path is None:
            raise OSError("libiq_cuda.so not found in " + ", ".join(search_dirs()) +
                          " (the package was built without nvcc, or set IQ_LIBRARY_PATH)")
    path = os.path.abspath(path)
    with _lock:
        lib = _cuda.get(path)
        if lib is None:
            lib = _cuda[path] = CudaLibrary(path)
    return lib


# Pointer types the torch and numpy layers hand to ctypes.
c_float_p = POINTER(c_float)
c_double_p = POINTER(c_double)

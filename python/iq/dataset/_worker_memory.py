"""Keeps freed memory in a Dask worker for the next pair instead of handing it back to the kernel.

Dask starts its workers with MALLOC_TRIM_THRESHOLD_=65536 (distributed.nanny.pre-spawn-environ),
so that glibc returns freed memory to the operating system early. Setting that variable also turns
off glibc's adaptive thresholds: every block above 128 KiB is then a fresh mmap and the top of the
heap is trimmed after each free. A pair of 512 x 512 RGB images and the arrays measuring it need
about 30 MB of such blocks, so every pair would start on freshly mapped pages: some 8,000 page faults
per pair, which cost a quarter of the pair's time on one core and, since two processes faulting at
once slow each other down, most of the gain of a second worker on a 2-core machine.

keep_freed_memory() raises both thresholds in the worker process (once): blocks up to 32 MiB come
from the heap and up to 64 MiB of freed heap is kept for reuse. That bounds what a worker holds on to
beyond its live data; the worker still reports and limits its memory as before. Only glibc is
adjusted; elsewhere this does nothing.
"""
import ctypes
import ctypes.util
import platform
import threading

M_TRIM_THRESHOLD = -1  # mallopt parameters of glibc's malloc.h
M_MMAP_THRESHOLD = -3
MMAP_THRESHOLD = 32 << 20  # the largest glibc accepts on 64-bit systems
TRIM_THRESHOLD = 64 << 20

_lock = threading.Lock()
_done = False


def keep_freed_memory():
    """True when glibc's thresholds are set (now or before), False where there is no glibc."""
    global _done
    with _lock:
        if not _done:
            _done = _set_thresholds()
        return _done


def _set_thresholds():
    if platform.system() != "Linux" or platform.libc_ver()[0] != "glibc":
        return False
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        mallopt = libc.mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes, mallopt.restype = [ctypes.c_int, ctypes.c_int], ctypes.c_int
    return mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD) == 1 and mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD) == 1

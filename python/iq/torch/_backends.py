"""Library calls on tensors. Two backends with the same operations:

- CpuBackend: CPU tensors through the CPU library (forward) and its gradient exports (backward).
- GpuBackend: CUDA tensors through iq_cuda on the tensor's device and the current stream, with
  partial-sum, gradient and output buffers from PyTorch's allocator; nothing here synchronises
  the stream. The same backend runs CPU tensors on libiq_cuda_sim.so (device pointers are host
  pointers there) when GPU simulation is switched on, which is how this path is tested.

Every operation takes dense (N, C, H, W) tensors and returns per-plane float64 results.
"""
import ctypes
import os

import numpy as np
import torch

from .. import _library
from .._status import raise_for_status

_DTYPES = {torch.uint8: 0, torch.float16: 1, torch.bfloat16: 2, torch.float32: 3, torch.float64: 4}
_NO_DB = -1e300

_sim_path = os.environ.get("IQ_CUDA_SIM_LIBRARY") or None


def set_gpu_simulation(path):
    """Test hook: with the path of libiq_cuda_sim.so, CPU tensors go through the GPU code path on
    that library (workspaces, stream argument, both-gradient wiring, reductions); None switches it
    off. The environment variable IQ_CUDA_SIM_LIBRARY sets it at import. Returns the previous
    setting."""
    global _sim_path
    previous, _sim_path = _sim_path, (os.fspath(path) if path is not None else None)
    return previous


def gpu_simulation():
    return _sim_path


def alloc(numel, dtype, device):
    """Every buffer the operations hand to a library comes from here (PyTorch's allocator; on a
    CUDA device its caching allocator, ordered on the current stream)."""
    return torch.empty(numel, dtype=dtype, device=device)


def dtype_code(t, name):
    code = _DTYPES.get(t.dtype)
    if code is None:
        raise TypeError(f"{name} has dtype {t.dtype}; iq measures uint8, float16, bfloat16, float32 "
                        f"and float64 tensors")
    return code


class SsimSettings:
    """Window (float32 numpy weights) and constants of one SSIM evaluation."""

    __slots__ = ("window", "win_size", "shift", "c1", "c2", "_key")

    def __init__(self, window, shift, c1, c2):
        self.window = np.ascontiguousarray(window, dtype=np.float32)
        self.win_size = int(self.window.size)
        self.shift, self.c1, self.c2 = float(shift), float(c1), float(c2)
        self._key = self.window.tobytes()


def _shape_detail(func, x, s):
    def describe(status):
        n, c, h, w = x.shape
        if status == 3:
            return f"win_size={s.win_size} is not accepted by this library"
        if status == 2:
            return (f"X and Y of shape {tuple(x.shape)}: planes of {h}x{w} must be at least "
                    f"{s.win_size}x{s.win_size} (win_size={s.win_size})")
        return f"X and Y of shape {tuple(x.shape)}"
    return describe


class CpuBackend:
    name = "cpu"

    def __init__(self):
        self.lib = _library.cpu()

    def ssim_cs(self, func, x, y, s, want_cs):
        n, c, h, w = x.shape
        out = torch.empty((2 if want_cs else 1, n, c), dtype=torch.float64)
        common = (x.data_ptr(), y.data_ptr(), dtype_code(x, "X"), n, c, h, w, s.window.ctypes.data,
                  s.win_size, s.shift, s.c1, s.c2)
        if want_cs:
            _library.call(self.lib.ssim_cs, func, _shape_detail(func, x, s), *common, out[0].data_ptr(),
                          out[1].data_ptr())
            return out[0], out[1]
        _library.call(self.lib.ssim, func, _shape_detail(func, x, s), *common, 0, out[0].data_ptr())
        return out[0], None

    def ssim_cs_backward(self, func, x, y, g_ssim, g_cs, s, need_x, need_y):
        fn = self.lib.ssim_cs_backward
        if fn is None:
            raise NotImplementedError(
                f"{func}: the gradient of SSIM for CPU tensors needs iq_cpu_ssim_cs_backward, which the "
                f"loaded CPU library ({self.lib.path}) does not export: it predates CPU gradients. "
                f"Use a newer build of the library, or CUDA tensors.")
        n, c, h, w = x.shape
        gx = torch.empty((n, c, h, w), dtype=torch.float32) if need_x else None
        gy = torch.empty((n, c, h, w), dtype=torch.float32) if need_y else None
        _library.call(fn, func, _shape_detail(func, x, s), x.data_ptr(), y.data_ptr(), g_ssim.data_ptr(),
                      g_cs.data_ptr(), s.window.ctypes.data, s.win_size, n, c, h, w, s.shift, s.c1, s.c2,
                      0 if gx is None else gx.data_ptr(), 0 if gy is None else gy.data_ptr())
        return gx, gy

    def ms_ssim(self, func, x, y, s, weights):
        n, c, h, w = x.shape
        out = torch.empty((n, c), dtype=torch.float64)
        wts = np.ascontiguousarray(weights, dtype=np.float64)
        _library.call(self.lib.ms_ssim, func, _shape_detail(func, x, s), x.data_ptr(), y.data_ptr(),
                      dtype_code(x, "X"), n, c, h, w, s.window.ctypes.data, s.win_size, s.shift, s.c1, s.c2,
                      wts.ctypes.data, wts.size, out.data_ptr())
        return out

    def ms_ssim_backward(self, func, x, y, grad, s, weights, need_x, need_y):
        """The gradient of sum(grad * per-plane MS-SSIM) for float32 x and y, in one library call."""
        fn = self.lib.ms_ssim_backward
        if fn is None:
            raise NotImplementedError(
                f"{func}: the gradient of MS-SSIM for CPU tensors needs iq_cpu_ms_ssim_backward, which the "
                f"loaded CPU library ({self.lib.path}) does not export: use a newer build of the library.")
        n, c, h, w = x.shape
        gx = torch.empty((n, c, h, w), dtype=torch.float32) if need_x else None
        gy = torch.empty((n, c, h, w), dtype=torch.float32) if need_y else None
        wts = np.ascontiguousarray(weights, dtype=np.float64)
        _library.call(fn, func, _shape_detail(func, x, s), x.data_ptr(), y.data_ptr(), n, c, h, w,
                      s.window.ctypes.data, s.win_size, s.shift, s.c1, s.c2, wts.ctypes.data, wts.size,
                      grad.data_ptr(), 0 if gx is None else gx.data_ptr(), 0 if gy is None else gy.data_ptr())
        return gx, gy

    def psnr(self, func, x, y, offset):
        n = x.shape[0]
        out = torch.empty(n, dtype=torch.float64)
        _library.call(self.lib.pixel_reduce, func, None, x.data_ptr(), y.data_ptr(), dtype_code(x, "X"), n,
                      x.numel() // n, 0, 0.0, offset, 1, out.data_ptr())
        return out


class GpuBackend:
    """iq_cuda on a CUDA tensor's device and current stream, or the execution layer on CPU tensors."""

    def __init__(self, lib, device):
        self.lib = lib
        self.device = device
        self.simulated = device.type != "cuda"
        self.name = "gpu-sim" if self.simulated else "gpu"

    def _target(self):
        """(device ordinal, stream handle) for the calls: the tensor's device and its current stream;
        the current device and the null stream on the execution layer."""
        if self.simulated:
            return -1, None
        return self.device.index, torch.cuda.current_stream(self.device).cuda_stream

    def _window(self, s):
        if self.simulated:
            return s.window.ctypes.data, s.window
        key = (self.device, s._key)
        t = _device_windows.get(key)
        if t is None:
            # Once per device and window: the copy to the device happens here, never per call.
            t = torch.from_numpy(s.window.copy()).to(self.device)
            _device_windows[key] = t
        return t.data_ptr(), t

    def _call(self, fn, func, describe, *args):
        status = fn(*args)
        if status != 0:
            raise_for_status(status, func, describe(status) if describe else "",
                             self.lib.message(status) if status < 0 else None)

    def ssim_cs(self, func, x, y, s, want_cs):
        n, c, h, w = x.shape
        planes = n * c
        describe = _shape_detail(func, x, s)
        blocks = self.lib.workspace(self.lib.ssim_workspace, func, describe, h, w, s.win_size)
        partials = alloc(2 * planes * max(blocks, 1), torch.float64, self.device)
        out = alloc(2 * planes, torch.float64, self.device)
        win_ptr, _keep = self._window(s)
        device, stream = self._target()
        half = planes * max(blocks, 1) * 8
        self._call(self.lib.ssim_cs, func, describe, x.data_ptr(), y.data_ptr(), dtype_code(x, "X"), n, c, h,
                   w, win_ptr, s.win_size, s.shift, s.c1, s.c2, partials.data_ptr(), partials.data_ptr() + half,
                   blocks, out.data_ptr(), out.data_ptr() + planes * 8, device, stream)
        out = out.view(2, n, c)
        return out[0], out[1]

    def ssim_cs_backward(self, func, x, y, g_ssim, g_cs, s, need_x, need_y):
        n, c, h, w = x.shape
        positions = n * c * max(h - s.win_size + 1, 0) * max(w - s.win_size + 1, 0)
        workspace = alloc((4 if need_y else 3) * max(positions, 1), torch.float32, self.device)
        gx = alloc(x.numel(), torch.float32, self.device) if need_x else None
        gy = alloc(x.numel(), torch.float32, self.device) if need_y else None
        win_ptr, _keep = self._window(s)
        device, stream = self._target()
        self._call(self.lib.ssim_cs_backward, func, _shape_detail(func, x, s), x.data_ptr(), y.data_ptr(),
                   g_ssim.data_ptr(), g_cs.data_ptr(), win_ptr, s.win_size, n, c, h, w, s.shift, s.c1, s.c2,
                   workspace.data_ptr(), 0 if gx is None else gx.data_ptr(),
                   0 if gy is None else gy.data_ptr(), device, stream)
        return (None if gx is None else gx.view(n, c, h, w)), (None if gy is None else gy.view(n, c, h, w))

    def ms_ssim(self, func, x, y, s, weights):
        n, c, h, w = x.shape
        describe = _shape_detail(func, x, s)
        wts = np.ascontiguousarray(weights, dtype=np.float64)
        doubles = ctypes.c_int64(0)
        self._call(self.lib.ms_ssim_workspace, func, describe, n, c, h, w, s.win_size, wts.size,
                   ctypes.byref(doubles))
        workspace = alloc(max(doubles.value, 1), torch.float64, self.device)
        out = alloc(n * c, torch.float64, self.device)
        win_ptr, _keep = self._window(s)
        device, stream = self._target()
        self._call(self.lib.ms_ssim, func, describe, x.data_ptr(), y.data_ptr(), dtype_code(x, "X"), n, c, h, w,
                   win_ptr, s.win_size, s.shift, s.c1, s.c2, wts.ctypes.data, wts.size, workspace.data_ptr(),
                   doubles.value, out.data_ptr(), device, stream)
        return out.view(n, c)

    def ms_ssim_backward(self, func, x, y, grad, s, weights, need_x, need_y):
        if self.lib.ms_ssim_backward is None:
            raise NotImplementedError(
                f"{func}: the gradient of MS-SSIM for CUDA tensors needs iq_cuda_ms_ssim_backward, which the "
                f"loaded GPU library ({self.lib.path}) does not export: use a newer build of the library.")
        n, c, h, w = x.shape
        describe = _shape_detail(func, x, s)
        wts = np.ascontiguousarray(weights, dtype=np.float64)
        doubles = ctypes.c_int64(0)
        self._call(self.lib.ms_ssim_backward_workspace, func, describe, n, c, h, w, s.win_size, wts.size,
                   ctypes.byref(doubles))
        workspace = alloc(max(doubles.value, 1), torch.float64, self.device)
        gx = alloc(x.numel(), torch.float32, self.device) if need_x else None
        gy = alloc(x.numel(), torch.float32, self.device) if need_y else None
        win_ptr, _keep = self._window(s)
        device, stream = self._target()
        self._call(self.lib.ms_ssim_backward, func, describe, x.data_ptr(), y.data_ptr(), n, c, h, w, win_ptr,
                   s.win_size, s.shift, s.c1, s.c2, wts.ctypes.data, wts.size, grad.data_ptr(),
                   workspace.data_ptr(), doubles.value, 0 if gx is None else gx.data_ptr(),
                   0 if gy is None else gy.data_ptr(), device, stream)
        return (None if gx is None else gx.view(n, c, h, w)), (None if gy is None else gy.view(n, c, h, w))

    def psnr(self, func, x, y, offset):
        n = x.shape[0]
        elements = x.numel() // n
        device, stream = self._target()
        blocks = self.lib.workspace(self.lib.pixel_workspace, func, None, n, elements, device)
        partials = alloc(n * blocks, torch.float64, self.device)
        out = alloc(n, torch.float64, self.device)
        self._call(self.lib.pixel_reduce, func, None, x.data_ptr(), y.data_ptr(), dtype_code(x, "X"), n,
                   elements, 0, 0.0, offset, partials.data_ptr(), blocks, 0, 0, out.data_ptr(), 0, device,
                   stream)
        return out



    def ssimulacra2(self, func, x, y, describe):
        """(N,) scores of dense (N, 3, H, W) tensors already in the library's scale."""
        if self.lib.ssimulacra2 is None:
            raise RuntimeError(f"{func}: {self.lib.path} has no iq_cuda_ssimulacra2 (an older build)")
        n, _, h, w = x.shape
        doubles = ctypes.c_int64(0)
        self._call(self.lib.ssimulacra2_workspace, func, describe, n, h, w, ctypes.byref(doubles))
        workspace = alloc(doubles.value, torch.float64, self.device)
        out = alloc(n, torch.float64, self.device)
        device, stream = self._target()
        self._call(self.lib.ssimulacra2, func, describe, x.data_ptr(), y.data_ptr(), dtype_code(x, "X"), n, h, w,
                   workspace.data_ptr(), doubles.value, out.data_ptr(), 0, device, stream)
        return out

    def ssimulacra2_backward(self, func, x, y, grad, need_x, need_y, describe):
        """float32 gradients (flat, None when not needed) of sum(grad * scores) for dense
        (N, 3, H, W) tensors in the library's scale; grad: (N,) float64 on the device."""
        if self.lib.ssimulacra2_backward is None:
            raise RuntimeError(f"{func}: {self.lib.path} has no iq_cuda_ssimulacra2_backward (an older build)")
        n, _, h, w = x.shape
        doubles = ctypes.c_int64(0)
        self._call(self.lib.ssimulacra2_backward_workspace, func, describe, n, h, w, ctypes.byref(doubles))
        workspace = alloc(doubles.value, torch.float64, self.device)
        gx = alloc(x.numel(), torch.float32, self.device) if need_x else None
        gy = alloc(x.numel(), torch.float32, self.device) if need_y else None
        device, stream = self._target()
        self._call(self.lib.ssimulacra2_backward, func, describe, x.data_ptr(), y.data_ptr(), dtype_code(x, "X"), n,
                   h, w, grad.data_ptr(), workspace.data_ptr(), doubles.value, 0 if gx is None else gx.data_ptr(),
                   0 if gy is None else gy.data_ptr(), device, stream)
        return gx, gy


_device_windows = {}


def for_tensor(t):
    """The backend that measures tensors on t's device."""
    if t.device.type == "cuda":
        return GpuBackend(_library.cuda(), t.device)
    if t.device.type != "cpu":
        raise TypeError(f"iq measures CPU and CUDA tensors, not {t.device.type} tensors")
    if _sim_path is not None:
        return GpuBackend(_library.cuda(_sim_path), t.device)
    return CpuBackend()

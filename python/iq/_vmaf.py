"""VMAF of frame sequences: the library's integer features of each luma frame and the score of a
built-in libvmaf model from them, with the pools libvmaf reports."""
import ctypes

import numpy as np

from . import _catalog, _checks, _library
from ._layout import pointer

FEATURES = ("integer_adm2", "integer_adm_scale0", "integer_adm_scale1", "integer_adm_scale2",
            "integer_adm_scale3", "integer_motion", "integer_motion2", "integer_vif_scale0",
            "integer_vif_scale1", "integer_vif_scale2", "integer_vif_scale3")
_MODELS = tuple(_catalog.option("vmaf_model")["choices"])  # in the library's model code order


def _gpu_library(a):
    """The GPU library that measures tensor a where it lies: iq_cuda for a CUDA tensor, the execution
    layer for a CPU tensor while GPU simulation is on (iq.torch.set_gpu_simulation); else None."""
    if not type(a).__module__.startswith("torch"):
        return None
    from .torch import _backends
    if a.device.type == "cuda":
        return _library.cuda()
    if a.device.type == "cpu" and _backends.gpu_simulation() is not None:
        return _library.cuda(_backends.gpu_simulation())
    return None


def _frames(a, name, on_gpu):
    """a as (T, H, W) contiguous frames: a numpy array, or the tensor itself when on_gpu."""
    if type(a).__module__.startswith("torch"):
        if a.requires_grad:
            raise ValueError(f"{name}: VMAF has no gradient; pass a tensor without requires_grad (or .detach())")
        if on_gpu:
            import torch
            if a.dim() == 2:
                a = a[None]
            if a.dim() != 3:
                raise ValueError(f"{name} must be luma frames of shape (T, H, W) or one (H, W) frame, got shape "
                                 f"{tuple(a.shape)}")
            if a.dtype not in (torch.uint8, torch.uint16):
                raise TypeError(f"{name} must be uint8 or uint16 luma samples, got {a.dtype}")
            return a.contiguous()
        a = a.detach().cpu().numpy()
    a = np.asarray(a)
    if a.ndim == 2:
        a = a[None]
    if a.ndim != 3:
        raise ValueError(f"{name} must be luma frames of shape (T, H, W) or one (H, W) frame, got shape {a.shape}")
    if a.dtype not in (np.uint8, np.uint16):
        raise TypeError(f"{name} must be uint8 or uint16 luma samples, got {a.dtype}")
    return np.ascontiguousarray(a)


def _largest_sample(a):
    if isinstance(a, np.ndarray):
        return int(a.max(initial=0))
    import torch
    # uint16 has few operations in torch: its bits as int16, widened and masked.
    wide = a.view(torch.int16).to(torch.int32) & 0xFFFF if a.dtype == torch.uint16 else a
    return int(wide.max().item()) if wide.numel() else 0


def _gpu_features(lib, func, describe, x, y, bit_depth, adm, vif, features, prev_ref=None, next_ref=None):
    """features[:] = iq_cuda_vmaf_features of the tensors x, y (prev_ref, next_ref: (H, W) tensors on
    their device, or None) on their device and current stream."""
    if lib.vmaf_features is None:
        raise OSError(f"{lib.name} has no VMAF (iq_cuda_vmaf_features)")
    import torch
    t, h, w = x.shape
    words = ctypes.c_int64(0)
    lib.call(lib.vmaf_workspace, func, describe, t, h, w, ctypes.byref(words))
    workspace = torch.empty(max(words.value, 1), dtype=torch.int64, device=x.device)
    if x.device.type == "cuda":
        device, stream = x.device.index, torch.cuda.current_stream(x.device).cuda_stream
    else:
        device, stream = -1, None
    around = [None if f is None else f.data_ptr() for f in (prev_ref, next_ref)]
    lib.call(lib.vmaf_features, func, describe, x.data_ptr(), y.data_ptr(), bit_depth, t, h, w, *around, adm, vif,
             workspace.data_ptr(), words.value, pointer(features), device, stream)


def _measure(func, ref, dis, bit_depth, model, prev_ref=None, next_ref=None):
    """prev_ref / next_ref: the reference frames before and after the batch ((H, W), the samples'
    type) when it is part of a longer clip, for motion; None where the batch starts or ends it."""
    gpu = _gpu_library(ref)
    if gpu is not None and (_gpu_library(dis) is None or ref.device != dis.device):
        raise ValueError(f"ref and dis must lie on one device, got {ref.device} and "
                         f"{getattr(dis, 'device', 'a numpy array')}")
    x, y = _frames(ref, "ref", gpu is not None), _frames(dis, "dis", gpu is not None)
    if tuple(x.shape) != tuple(y.shape) or x.dtype != y.dtype:
        raise ValueError(f"ref and dis differ: {x.shape} {x.dtype} and {y.shape} {y.dtype}")
    if bit_depth is None:
        bit_depth = 8 if (x.itemsize if gpu is None else x.element_size()) == 1 else 16
    bit_depth = _checks.integer("bit_depth", bit_depth)
    if (x.itemsize if gpu is None else x.element_size()) != (1 if bit_depth == 8 else 2) or not 8 <= bit_depth <= 16:
        raise ValueError(f"bit_depth={bit_depth} does not fit {x.dtype} samples (8 for uint8, 9..16 for uint16)")
    if 8 < bit_depth < 16 and (_largest_sample(x) >> bit_depth or _largest_sample(y) >> bit_depth):
        raise ValueError(f"samples of {bit_depth}-bit frames must be below {1 << bit_depth}")
    t, h, w = x.shape
    lib = _library.cpu()
    if lib.vmaf_features is None:
        raise OSError(f"{lib.name} has no VMAF (iq_cpu_vmaf_features)")
    features = np.empty((t, len(FEATURES)), np.float64)
    scores = np.empty(t, np.float64)
    if model in _MODELS:
        code, text = _MODELS.index(model), None
        adm = vif = 1.0 if model == "vmaf_v0.6.1neg" else 100.0
    else:
        # A model file: its text goes to the library's parser (nothing in it is run).
        with open(model, "rb") as f:
            text = f.read((16 << 20) + 1)
        if len(text) > 16 << 20:
            raise ValueError(f"vmaf_model={model!r} is over 16 MiB: not a VMAF model")
        limits = np.empty(2, np.float64)
        _library.call(lib.vmaf_predict_json, func,
                      lambda status: f"vmaf_model={model!r} is not a VMAF model this library computes (a libvmaf "
                                     "JSON model of an RBF nu-SVR over ADM2, motion2 and VIF scales 0..3)",
                      text, len(text), None, 0, None, pointer(limits[:1]), pointer(limits[1:]))
        adm, vif = float(limits[0]), float(limits[1])

    def describe(status):
        return f"frames of {h}x{w}: VMAF needs sides from 33 to 32768, at least one frame"

    if gpu is None:
        around = [None if f is None else np.ascontiguousarray(f, x.dtype).reshape(h, w) for f in (prev_ref, next_ref)]
        _library.call(lib.vmaf_features, func, describe, pointer(x), pointer(y), bit_depth, t, h, w,
                      *(None if f is None else pointer(f) for f in around), adm, vif, pointer(features))
    else:
        import torch
        around = [None if f is None else torch.as_tensor(f).to(x.device, x.dtype).reshape(h, w).contiguous()
                  for f in (prev_ref, next_ref)]
        _gpu_features(gpu, func, describe, x, y, bit_depth, adm, vif, features, *around)
    if text is None:
        _library.call(lib.vmaf_predict, func, None, pointer(features), t, code, pointer(scores))
    else:
        _library.call(lib.vmaf_predict_json, func, None, text, len(text), pointer(features), t, pointer(scores),
                      None, None)
    return {
        "vmaf": scores,
        "features": {name: features[:, k].copy() for k, name in enumerate(FEATURES)},
        "mean": float(np.mean(scores)),
        # libvmaf's harmonic mean: 1 / mean(1 / (score + 1)) - 1.
        "harmonic_mean": float(t / np.sum(1.0 / (scores + 1.0)) - 1.0),
        "min": float(np.min(scores)),
        "max": float(np.max(scores)),
    }


def vmaf(ref, dis, *, bit_depth=None, vmaf_model="vmaf_v0.6.1"):
    """VMAF of a clip's luma frames as libvmaf computes it: ref and dis are (T, H, W) arrays (numpy
    or torch tensors on any device, without gradient) of uint8 samples (bit_depth 8) or uint16 ones
    (bit_depth 9..16, default 16). CUDA tensors are measured where they lie (iq_cuda on their device
    and current stream, which the call waits for), with the CPU library's features to the last bit;
    the model runs on the host. vmaf_model is one of libvmaf's built-in models: vmaf_v0.6.1,
    vmaf_v0.6.1neg or vmaf_4k_v0.6.1 (their coefficients are Netflix's, BSD-2-Clause-Patent), or
    the path of a libvmaf JSON model file (parsed by the library as data; the features are computed
    with the enhancement-gain limits the model names).
    Motion is measured from the frame before, so frame 0 has motion 0. Returns a dict: "vmaf"
    (per-frame scores), "features" (per-frame arrays by libvmaf's names), and the pools "mean",
    "harmonic_mean" (1 / mean(1 / (score + 1)) - 1), "min", "max"."""
    return _measure("vmaf", ref, dis, bit_depth, _checks.option("vmaf_model", vmaf_model))


def vmaf_neg(ref, dis, *, bit_depth=None):
    """vmaf with vmaf_model="vmaf_v0.6.1neg": no credit for enhancement (features with
    enhancement-gain limits 1)."""
    return _measure("vmaf_neg", ref, dis, bit_depth, "vmaf_v0.6.1neg")


__all__ = [m["key"] for m in _catalog.metrics() if m["key"] in globals()]

"""iq: full-reference image-quality metrics for numpy arrays (iq.metrics() lists them with their
options), with iq.torch for PyTorch tensors (autograd, CUDA). The metrics are computed by the iq
C libraries, loaded at run time from this package's folder.
"""
from ._catalog import metrics
from ._metrics import (charbonnier, gmsd, huber, library_info, mae, ms_ssim, mse, num_threads, psnr,
                       set_num_threads, ssim, ssim_cs, ssimulacra2)
from ._vmaf import vmaf, vmaf_neg

__version__ = "1.0.0"

__all__ = ["charbonnier", "gmsd", "huber", "library_info", "mae", "metrics", "ms_ssim", "mse", "num_threads",
           "psnr", "set_num_threads", "ssim", "ssim_cs", "ssimulacra2", "vmaf", "vmaf_neg"]

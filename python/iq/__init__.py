"""iq: full-reference image-quality metrics for numpy arrays (iq.metrics() lists them with their
options), with iq.torch for PyTorch tensors (autograd, CUDA). The metrics are computed by the iq
C libraries, loaded at run time from this package's folder.
"""
from . import _metrics, _vmaf
from ._catalog import metrics
from ._metrics import *  # noqa: F401,F403 (the catalog's metrics and the library's controls)
from ._vmaf import *  # noqa: F401,F403

__version__ = "1.0.0"

__all__ = sorted(_metrics.__all__ + _vmaf.__all__ + ["metrics"])

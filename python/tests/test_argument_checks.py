"""Bad scalar arguments of the numpy API: each raises a TypeError or ValueError naming the argument,
the same in a fresh process and after the caches have seen good values."""
import json
import os
import subprocess
import sys

import numpy as np

import iq

# Bad scalar arguments: (function, argument, bad value, a good value of the same argument used to
# warm the caches first, exception, words the message must hold). True == 1 and hash(True) ==
# hash(1): a cache keyed on the raw value would answer win_size=True after win_size=1.
NAN, INF = float("nan"), float("inf")
BAD_ARGUMENTS = [
    (iq.ssim, "data_range", 1e300, 1.0, ValueError, ["data_range=1e+300", "float32"]),
    (iq.ssim, "data_range", 7e20, 6e20, ValueError, ["data_range=7e+20", "float32"]),
    (iq.ssim, "data_range", INF, 1.0, ValueError, ["data_range", "finite"]),
    (iq.ssim, "data_range", NAN, 1.0, ValueError, ["data_range", "finite"]),
    (iq.ssim, "data_range", -1.0, 1.0, ValueError, ["data_range", "positive"]),
    (iq.ssim, "data_range", True, 1, TypeError, ["data_range", "True"]),
    (iq.ssim, "data_range", "255", 255, TypeError, ["data_range", "'255'"]),
    (iq.ssim, "data_range", 10**400, 255, ValueError, ["data_range", "too large"]),
    (iq.ssim, "sigma", 1e-300, 1e-150, ValueError, ["sigma=1e-300", "too small"]),
    (iq.ssim, "sigma", INF, 1.5, ValueError, ["sigma", "finite"]),
    (iq.ssim, "sigma", NAN, 1.5, ValueError, ["sigma", "finite"]),
    (iq.ssim, "sigma", 0.0, 1.5, ValueError, ["sigma", "positive"]),
    (iq.ssim, "sigma", True, 1, TypeError, ["sigma"]),
    (iq.ssim, "win_size", True, 1, TypeError, ["win_size", "True"]),
    (iq.ssim, "win_size", np.True_, 1, TypeError, ["win_size"]),
    (iq.ssim, "win_size", 1.0, 1, TypeError, ["win_size", "1.0"]),
    (iq.ssim, "win_size", 2**32 + 7, 7, ValueError, ["unsupported window size", "win_size=4294967303"]),
    (iq.ssim, "K1", -0.01, 0.01, ValueError, ["K1", "negative"]),
    (iq.ssim, "K2", NAN, 0.03, ValueError, ["K2", "finite"]),
    (iq.ssim, "K2", 1e20, 0.03, ValueError, ["K2=1e+20", "float32"]),
    (iq.ssim, "window", [0.25, NAN, 0.25], [0.25, 0.5, 0.25], ValueError, ["window", "finite"]),
    (iq.ssim_cs, "data_range", 1e300, 1.0, ValueError, ["data_range", "float32"]),
    (iq.ssim_cs, "sigma", 1e-300, 1.5, ValueError, ["sigma", "too small"]),
    (iq.ms_ssim, "data_range", 1e300, 1.0, ValueError, ["data_range", "float32"]),
    (iq.ms_ssim, "sigma", INF, 1.5, ValueError, ["sigma", "finite"]),
    (iq.ms_ssim, "weights", [], [1.0], ValueError, ["weights", "at least one"]),
    (iq.ms_ssim, "weights", [0.5, -0.5], [0.5, 0.5], ValueError, ["weights", "negative"]),
    (iq.ms_ssim, "weights", [0.5, NAN], [0.5, 0.5], ValueError, ["weights", "finite"]),
    (iq.ms_ssim, "weights", ["a"], [1.0], TypeError, ["weights"]),
    (iq.gmsd, "data_range", 1e300, 1.0, ValueError, ["data_range", "float32"]),
    (iq.gmsd, "data_range", 1e21, 1e19, ValueError, ["data_range", "float32"]),
    (iq.gmsd, "c", 0.0, 170.0, ValueError, ["c", "positive"]),
    (iq.gmsd, "c", INF, 170.0, ValueError, ["c", "finite"]),
    (iq.gmsd, "c", 1e39, 1e38, ValueError, ["c", "float32"]),
    (iq.gmsd, "c", True, 1, TypeError, ["c"]),
    (iq.psnr, "data_range", INF, 1.0, ValueError, ["data_range", "finite"]),
    (iq.psnr, "data_range", 0, 1.0, ValueError, ["data_range", "positive"]),
    (iq.psnr, "data_range", True, 1, TypeError, ["data_range"]),
    (iq.charbonnier, "eps", NAN, 1e-3, ValueError, ["eps", "finite"]),
    (iq.charbonnier, "eps", -1.0, 1.0, ValueError, ["eps", "negative"]),
    (iq.charbonnier, "eps", 1e20, 1e19, ValueError, ["eps^2", "float32"]),
    (iq.huber, "delta", 0.0, 1.0, ValueError, ["delta", "positive"]),
    (iq.huber, "delta", INF, 1.0, ValueError, ["delta", "finite"]),
    (iq.huber, "delta", 1e39, 1e38, ValueError, ["delta", "float32"]),
]


def _argument_inputs():
    rng = np.random.default_rng(4)
    a = rng.random((180, 180)).astype(np.float32)  # large enough for five MS-SSIM scales
    return a, np.clip(a + rng.normal(0, 0.05, a.shape), 0, 1).astype(np.float32)


def _call(fn, name, value):
    a, b = _argument_inputs()
    kwargs = {name: value}
    if fn in (iq.ssim, iq.ssim_cs, iq.ms_ssim, iq.gmsd, iq.psnr) and name != "data_range":
        kwargs["data_range"] = 1.0
    return fn(a, b, **kwargs)


def bad_argument_outcomes():
    """(exception type name, message) of every BAD_ARGUMENTS call, in order."""
    outcomes = []
    for fn, name, bad, _good, _exc, _words in BAD_ARGUMENTS:
        try:
            _call(fn, name, bad)
            outcomes.append(("no error", ""))
        except Exception as e:  # noqa: BLE001 - the kind is what is checked
            outcomes.append((type(e).__name__, str(e)))
    return outcomes


def test_bad_arguments_raise_the_same_error_fresh_and_after_warm_up():
    """Each bad value raises a TypeError or ValueError naming its argument, the same in a fresh
    process as after every good value of the same argument has been used (and cached) once."""
    here = os.path.dirname(os.path.abspath(__file__))
    code = ("import json, sys; sys.path.insert(0, %r); import test_argument_checks as t; "
            "print(json.dumps(t.bad_argument_outcomes()))" % here)
    fresh = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert fresh.returncode == 0, fresh.stderr
    fresh = [tuple(o) for o in json.loads(fresh.stdout)]
    for fn, name, _bad, good, _exc, _words in BAD_ARGUMENTS:
        value = _call(fn, name, good)
        assert np.all(np.isfinite(value)), (fn.__name__, name, good, value)
    warm = bad_argument_outcomes()
    for case, before, after in zip(BAD_ARGUMENTS, fresh, warm):
        fn, name, bad, _good, exc, words = case
        label = (fn.__name__, name, bad)
        assert before == after, (label, before, after)
        assert after[0] == exc.__name__, (label, after)
        for w in words:
            assert w in after[1], (label, w, after[1])

"""Pooling of per-item values (the pairs of a folder, the frames of a clip) as iqm pools them, in
IEEE double arithmetic as iqm's C++ forms it (a division by zero gives an infinity, not an error)."""
import math


def divide(a, b):
    """a / b in IEEE arithmetic, as iqm's doubles divide: by 0 gives an infinity (or NaN for 0 / 0)."""
    if b != 0:
        return a / b
    return math.nan if a == 0 or math.isnan(a) else math.copysign(math.inf, a) * math.copysign(1.0, b)


def pool(values, plus_one=False):
    """iqm's pooling of a non-empty series: mean, harmonic mean (0 when a value is 0, NaN when one is
    negative, +inf counting 1/inf = 0; with plus_one libvmaf's 1 / mean(1 / (v + 1)) - 1), min and
    max with their first frames, 5th and 95th percentiles interpolated linearly; NaN throughout
    when a value is NaN."""
    n = len(values)
    total = inverse = 0.0
    lo = hi = None
    negative = zero = False
    for i, v in enumerate(values):
        if math.isnan(v):
            nan = math.nan
            return {"mean": nan, "harmonic_mean": nan, "min": nan, "min_frame": -1, "p5": nan, "max": nan,
                    "max_frame": -1, "p95": nan}
        total += v
        negative, zero = negative or v < 0, zero or v == 0
        if v > 0:
            inverse += 1 / v  # v > 0: 1 / inf is 0
        if lo is None or v < values[lo]:
            lo = i
        if hi is None or v > values[hi]:
            hi = i
    harmonic = math.nan if negative else 0.0 if zero else divide(n, inverse)
    if plus_one:
        inverse = 0.0
        for v in values:
            inverse += divide(1.0, v + 1.0)
        harmonic = divide(n, inverse) - 1.0
    return {"mean": total / n, "harmonic_mean": harmonic,
            "min": values[lo], "min_frame": lo, "p5": _percentile(values, 0.05), "max": values[hi],
            "max_frame": hi, "p95": _percentile(values, 0.95)}


def _percentile(values, p):
    values = sorted(values)
    pos = p * (len(values) - 1)
    lo = math.floor(pos)
    hi = min(lo + 1, len(values) - 1)
    frac = pos - lo
    if frac == 0 or values[lo] == values[hi]:
        return values[lo]
    return values[lo] + (values[hi] - values[lo]) * frac

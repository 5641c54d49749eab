"""The CPU library's worker pool as the Python package sizes it: by default the processors this
process may run on (its affinity), IQ_NUM_THREADS or iq.set_num_threads before the first
measurement otherwise, and an error, not a silent no-op, for a size asked once the pool exists.
Each case runs in a fresh process: the pool is sized once per process."""
import os
import subprocess
import sys

import pytest


def run(code, **env):
    full = dict(os.environ)
    full.pop("IQ_NUM_THREADS", None)
    full.update(env)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full, timeout=120)
    return out.returncode, out.stdout.strip(), out.stderr.strip()


def test_the_default_pool_fits_the_processors_the_process_may_use():
    one_cpu = min(os.sched_getaffinity(0))
    code = (f"import os; os.sched_setaffinity(0, {{{one_cpu}}})\n"
            "import numpy as np, iq\n"
            "a = np.zeros((32, 32), np.uint8); iq.ssim(a, a)\n"
            "print(iq.num_threads())")
    rc, out, err = run(code)
    assert rc == 0, err
    assert out == "1"  # the library alone would start one thread per logical processor
    rc, out, err = run("import iq; print(iq.num_threads(), iq._library.usable_processors())")
    assert rc == 0, err
    threads, usable = map(int, out.split())
    assert threads == usable and 1 <= usable <= len(os.sched_getaffinity(0))


def test_iq_num_threads_sizes_the_pool():
    rc, out, err = run("import iq; print(iq.num_threads())", IQ_NUM_THREADS="3")
    assert (rc, out) == (0, "3"), err


def test_set_num_threads_before_use_and_after():
    code = ("import numpy as np, iq\n"
            "print(iq.set_num_threads(3))\n"
            "print(iq.set_num_threads(3))\n"       # the size in force: fine
            "a = np.zeros((32, 32), np.uint8); iq.ssim(a, a)\n"
            "iq.set_num_threads(2)\n")
    rc, out, err = run(code)
    assert rc != 0
    assert out.splitlines() == ["3", "3"]
    last = err.splitlines()[-1]
    assert last.startswith("RuntimeError: set_num_threads(2): the CPU library's worker pool already runs 3 "
                           "threads"), err
    assert "before the first measurement" in last


def test_set_num_threads_after_a_measurement_raises():
    code = ("import numpy as np, iq\n"
            "a = np.zeros((32, 32), np.uint8); iq.ssim(a, a)\n"
            "n = iq.num_threads()\n"
            "try:\n    iq.set_num_threads(n + 1)\nexcept RuntimeError as e:\n    print('refused')\n")
    rc, out, err = run(code)
    assert (rc, out) == (0, "refused"), err


@pytest.mark.parametrize("bad, exc", [("0", "ValueError"), ("2.5", "TypeError"), ("True", "TypeError")])
def test_set_num_threads_checks_its_argument(bad, exc):
    rc, out, err = run(f"import iq; iq.set_num_threads({bad})")
    assert rc != 0 and err.splitlines()[-1].startswith(f"{exc}: set_num_threads: n must"), err


@pytest.mark.parametrize("cpu_max, expected", [("150000 100000\n", 2), ("max 100000\n", None), ("50000 100000\n", 1)])
def test_a_cgroup_cpu_quota_bounds_the_default(monkeypatch, cpu_max, expected):
    import builtins
    import io

    from iq import _library
    real_open = builtins.open

    def fake_open(path, *args, **kwargs):
        if path == "/sys/fs/cgroup/cpu.max":
            return io.StringIO(cpu_max)
        return real_open(path, *args, **kwargs)

    monkeypatch.setattr(builtins, "open", fake_open)
    affinity = len(os.sched_getaffinity(0))
    assert _library.usable_processors() == (affinity if expected is None else min(affinity, expected))

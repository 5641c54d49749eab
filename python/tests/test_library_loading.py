"""Which library the package loads, from where, and that library calls leave the GIL free."""
import ctypes
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import iq
from iq import _library

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cpu_flags():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def run(code, **env):
    """Runs code in a fresh interpreter (the library choice is made once per process)."""
    environment = dict(os.environ, **env)
    out = subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True,
                         timeout=120)
    return out


def loaded_dir():
    return os.path.dirname(iq.library_info()["path"])


def expected_build(lib_dir):
    base = ctypes.CDLL(os.path.join(lib_dir, "libiq_cpu.so"))
    flags = cpu_flags()
    has512 = getattr(base, "iq_cpu_has_avx512", None)
    if (has512 is not None and has512() == 1 and os.path.isfile(os.path.join(lib_dir, "libiq_cpu_avx512.so"))):
        assert {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags
        return "avx512"
    if {"avx2", "fma"} <= flags:
        return "avx2"
    return "baseline"


def test_the_fastest_build_the_processor_runs_is_loaded():
    info = iq.library_info()
    assert info["build"] == expected_build(loaded_dir())
    assert os.path.basename(info["path"]) == {"baseline": "libiq_cpu.so", "avx2": "libiq_cpu_avx2.so",
                                              "avx512": "libiq_cpu_avx512.so"}[info["build"]]


def test_an_avx512_file_is_used_only_when_the_processor_query_says_so(tmp_path):
    # A folder where libiq_cpu_avx512.so exists (here a copy of the AVX2 build): chosen exactly
    # when the baseline library's iq_cpu_has_avx512() answers 1.
    src = loaded_dir()
    for name, target in (("libiq_cpu.so", "libiq_cpu.so"), ("libiq_cpu_avx2.so", "libiq_cpu_avx2.so"),
                         ("libiq_cpu_avx512.so", "libiq_cpu_avx2.so")):
        os.symlink(os.path.join(src, target), tmp_path / name)
    out = run("import iq; print(iq.library_info()['build'])", IQ_LIBRARY_PATH=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected_build(str(tmp_path))


def test_a_build_can_be_forced_and_agrees_with_the_others():
    code = ("import iq, numpy as np; r = np.random.default_rng(0); a = r.integers(0, 256, (64, 80), np.uint8); "
            "b = r.integers(0, 256, (64, 80), np.uint8); i = iq.library_info(); "
            "print(i['build'], repr(iq.ssim(a, b)), repr(iq.gmsd(a, b)))")
    results = {}
    for build in ("baseline", "avx2"):
        out = run(code, IQ_CPU_BUILD=build)
        assert out.returncode == 0, out.stderr
        name, s, g = out.stdout.split()
        assert name == build
        results[build] = (float(s), float(g))
    assert abs(results["baseline"][0] - results["avx2"][0]) <= 1e-7
    assert abs(results["baseline"][1] - results["avx2"][1]) <= 1e-7
    out = run("import iq; iq.ssim", IQ_CPU_BUILD="sse9")
    assert out.returncode == 0  # nothing is loaded until the first measurement
    out = run("import iq, numpy as np; iq.mse(np.zeros(3), np.zeros(3))", IQ_CPU_BUILD="sse9")
    assert out.returncode != 0 and "IQ_CPU_BUILD='sse9'" in out.stderr


def test_a_missing_library_is_reported_with_the_places_searched(tmp_path):
    code = ("import iq, iq._library as L, numpy as np; L._PACKAGE_DIR = %r; "
            "iq.mse(np.zeros(3), np.zeros(3))" % str(tmp_path))
    out = run(code, IQ_LIBRARY_PATH=str(tmp_path / "nothing-here"))
    assert out.returncode != 0
    assert "libiq_cpu.so not found" in out.stderr and "nothing-here" in out.stderr


def loader_choice_tools():
    """The C program that prints include/iq_loader.h's choice, and the stand-in libraries' folders
    (both from the iqm tests' build: IQ_TEST_TOOLS_DIR, default the release build tree)."""
    tools = os.environ.get("IQ_TEST_TOOLS_DIR") or os.path.join(REPO, "build", "release", "tests", "tools")
    program = os.path.join(tools, "iq_loader_choice")
    if not os.access(program, os.X_OK):
        pytest.fail(f"iq_loader_choice not found in {tools}: build it (ninja -C build/release iq_loader_choice) "
                    f"or set IQ_TEST_TOOLS_DIR")
    return program, os.path.join(tools, "fake")


def header_choice(program, baseline, forced):
    out = subprocess.run([program, baseline] + ([forced] if forced else []), capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    status, what, path = out.stdout.rstrip("\n").split("\t")
    return status, what, os.path.realpath(path)


def python_choice(baseline, forced):
    try:
        lib = _library.open_cpu(baseline, forced)
    except _library.CpuLoadError as e:
        return "fail", e.reason, os.path.realpath(e.path)
    return "ok", lib.build, os.path.realpath(lib.path)


def test_the_package_and_iq_loader_h_choose_the_same_build(tmp_path):
    # Every folder of stand-in libraries (each answers the processor queries as it was built to, so
    # the cases do not depend on this processor: faster files present, absent, of another revision,
    # lacking an export), a faster file that is there but is no library, and the real builds; each
    # with the best build and each forced one.
    program, fakes = loader_choice_tools()
    folders = sorted(os.path.join(fakes, d) for d in os.listdir(fakes))
    assert len(folders) >= 10, folders
    broken = tmp_path / "broken"
    broken.mkdir()
    os.symlink(os.path.join(fakes, "avx512_yes", "libiq_cpu.so"), broken / "libiq_cpu.so")
    os.symlink(os.path.join(fakes, "avx512_yes", "libiq_cpu_avx2.so"), broken / "libiq_cpu_avx2.so")
    (broken / "libiq_cpu_avx512.so").write_bytes(b"not a shared library")
    folders += [str(broken), os.path.dirname(_library.find_library("libiq_cpu.so"))]
    seen = set()
    for folder in folders:
        for forced in ("", "baseline", "avx2", "avx512"):
            baseline = os.path.join(folder, "libiq_cpu.so")
            want = header_choice(program, baseline, forced)
            assert python_choice(baseline, forced) == want, (folder, forced)
            seen.add(want[:2])
    # The table reaches every outcome: each build chosen, and each way of failing.
    assert {("ok", "baseline"), ("ok", "avx2"), ("ok", "avx512"), ("fail", "not found"), ("fail", "not opened"),
            ("fail", "export"), ("fail", "revision"), ("fail", "processor")} <= seen, seen


def test_library_calls_release_the_gil():
    # With a switch interval far longer than the test, the interpreter never takes the GIL from the
    # measuring thread by itself: the main thread can only count while the library call has
    # released it. A loaded machine may not run the main thread during one short call, so a few
    # calls are tried; a call that kept the GIL would give no count in any of them.
    rng = np.random.default_rng(0)
    a = rng.integers(0, 256, (1080, 1920), np.uint8)
    b = rng.integers(0, 256, (1080, 1920), np.uint8)
    iq.ssim(a, b)  # loads the library and starts the pool outside the measured part

    def counted_during_one_call():
        state = {"inside": False, "done": False}
        counted = []

        def measure():
            state["inside"] = True
            iq.ssim(a, b)
            state["inside"] = False
            state["done"] = True

        t = threading.Thread(target=measure)
        t.start()
        while not state["done"]:
            if state["inside"]:
                counted.append(1)
        t.join()
        return len(counted)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(5.0)
    try:
        counts = []
        while len(counts) < 20 and not any(counts):
            counts.append(counted_during_one_call())
    finally:
        sys.setswitchinterval(interval)
    assert any(counts), counts


def test_pool_size_queries():
    assert iq.num_threads() >= 1
    assert iq.set_num_threads(iq.num_threads()) == iq.num_threads()  # the pool exists: unchanged
    assert _library.cpu() is _library.cpu()


def _ssim_in_child(a, b):
    return iq.ssim(a, b)


def test_a_forked_child_measures_after_the_parent_used_the_pool():
    # Dask's process workers and multiprocessing may fork a process whose library pool is running.
    import multiprocessing
    rng = np.random.default_rng(5)
    a = rng.integers(0, 256, (300, 400), np.uint8)
    b = rng.integers(0, 256, (300, 400), np.uint8)
    expected = iq.ssim(a, b)  # the parent's pool exists now
    with multiprocessing.get_context("fork").Pool(1) as pool:
        got = pool.apply_async(_ssim_in_child, (a, b)).get(timeout=60)  # a pool that is not fork-safe hangs here
    assert got == expected


def test_every_cpu_build_exports_what_the_package_uses(cpu_build):
    """The exports the package declares optional (the CPU gradients, absent from early builds) are
    there in every build shipped here, under the names the package looks for."""
    lib = _library.cpu()
    assert lib.build == cpu_build
    for name in ("ssim_backward", "ssim_cs_backward"):
        assert getattr(lib, name) is not None, f"{lib.name} lacks the export behind {name}"
    assert iq.library_info()["ssim_backward"]

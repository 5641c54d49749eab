"""The metric catalog: iqm and the package describe the same metrics the same way, and the
package's keyword checks follow the catalog's types and bounds as iqm's option checks do."""
import inspect
import json
import subprocess
import sys

import numpy as np
import pytest

import iq
from conftest import REPO, iqm_path


def run_iqm(*args):
    return subprocess.run([iqm_path(), *args], capture_output=True, text=True)


def test_iqm_and_python_list_the_same_metrics():
    listed = run_iqm("--list-metrics", "--json")
    assert listed.returncode == 0, listed.stderr
    assert json.loads(listed.stdout) == iq.metrics()
    table = run_iqm("--list-metrics")
    python = subprocess.run([sys.executable, "-m", "iq", "metrics"], capture_output=True, text=True,
                            env={"PYTHONPATH": f"{REPO}/python"})
    assert python.returncode == 0, python.stderr
    assert table.stdout == python.stdout
    # What people read names every metric, with the headings the tables use.
    for m in iq.metrics():
        assert m["key"] in table.stdout and m["title"] in table.stdout


def test_iq_metrics_returns_a_fresh_copy():
    first = iq.metrics()
    first[0]["options"].clear()
    first[0]["aliases"].append("changed")
    assert iq.metrics()[0]["options"] == iq.metrics()[0]["options"] != []
    assert "changed" not in iq.metrics()[0]["aliases"]


@pytest.mark.parametrize("m", iq.metrics(), ids=lambda m: m["key"])
def test_every_metric_is_a_function_with_its_options_as_keywords(m):
    params = inspect.signature(getattr(iq, m["key"])).parameters
    for o in m["options"]:
        assert o["name"] in params, f"iq.{m['key']} lacks the keyword {o['name']}"
    for spelling in [m["key"], m["name"], *m["aliases"], m["name"].upper()]:
        r = run_iqm("--list-metrics", "-m", spelling)
        assert r.returncode == 0, f"iqm -m {spelling}: {r.stderr}"


def bound_cases():
    """(metric, option, a value just outside the catalog's lower bound, the bound when accepted)."""
    for m in iq.metrics():
        for o in m["options"]:
            if o["type"] == "number" and o["min"] is not None:
                lo = float(o["min"])
                yield m["key"], o, (lo if not o["min_inclusive"] else lo - 0.5), (lo if o["min_inclusive"] else None)


@pytest.mark.parametrize("key,o,outside,inside", list(bound_cases()),
                         ids=lambda v: v if isinstance(v, str) else v["name"] if isinstance(v, dict) else None)
def test_python_and_iqm_refuse_the_same_values(key, o, outside, inside, tmp_path):
    rng = np.random.default_rng(1)
    x = rng.integers(0, 256, (200, 200), dtype=np.uint8)
    y = np.clip(x.astype(int) + 9, 0, 255).astype(np.uint8)
    f = getattr(iq, key)
    with pytest.raises(ValueError, match=o["name"]):
        f(x, y, **{o["name"]: outside})
    from PIL import Image
    Image.fromarray(x).save(tmp_path / "x.png")
    Image.fromarray(y).save(tmp_path / "y.png")
    flag = f"{o['flag']}={outside:g}"
    r = run_iqm("-m", key, flag, str(tmp_path / "x.png"), str(tmp_path / "y.png"))
    assert r.returncode == 2 and o["flag"] in r.stderr, (flag, r.stderr)
    if inside is not None:
        assert np.isfinite(f(x, y, **{o["name"]: inside})) or key == "gmsd"
        r = run_iqm("-m", key, f"{o['flag']}={inside:g}", str(tmp_path / "x.png"), str(tmp_path / "y.png"))
        assert r.returncode == 0, r.stderr


def test_integer_options_take_only_integers():
    x = np.zeros((32, 32), np.uint8)
    for m in iq.metrics():
        for o in m["options"]:
            if o["type"] == "integer":
                with pytest.raises(TypeError, match=o["name"]):
                    getattr(iq, m["key"])(x, x, **{o["name"]: float(o["default"])})
                assert run_iqm("-m", m["key"], o["flag"], "1.5", "a.png", "b.png").returncode == 2


def test_readme_shows_the_catalog_as_iqm_prints_it():
    readme = open(f"{REPO}/README.md", encoding="utf-8").read()
    start = readme.index("$ iqm --list-metrics\n") + len("$ iqm --list-metrics\n")
    shown = readme[start:readme.index("```", start)]
    assert shown == run_iqm("--list-metrics").stdout


@pytest.mark.parametrize("identical", [False, True])
def test_folder_summaries_agree_with_iqm(tmp_path, identical):
    """python -m iq compare ends a folder table with the summary iqm prints: the same figures, also
    where every pair is identical (PSNR inf throughout, errors 0)."""
    from PIL import Image
    rng = np.random.default_rng(4)
    for d in ("ref", "dist"):
        (tmp_path / d).mkdir()
    for k, name in enumerate(["a.png", "b.png", "c.png", "d.png"]):
        x = rng.integers(0, 256, (40, 48), dtype=np.uint8)
        y = np.clip(x.astype(int) + rng.integers(-4 * (k + 1), 4 * (k + 1) + 1, x.shape), 0, 255).astype(np.uint8)
        y = x if identical else y
        Image.fromarray(x).save(tmp_path / "ref" / name)
        Image.fromarray(y).save(tmp_path / "dist" / name)
    folders = [str(tmp_path / "ref"), str(tmp_path / "dist")]
    tool = run_iqm("--no-progress", "-m", "psnr,mae,ssim,gmsd", *folders)
    assert tool.returncode == 0, tool.stderr
    package = subprocess.run([sys.executable, "-m", "iq", "compare", "--no-progress", "--threads", "2", "-m",
                              "psnr,mae,ssim,gmsd", *folders], capture_output=True, text=True,
                             env={"PYTHONPATH": f"{REPO}/python", **{k: v for k, v in __import__("os").environ.items()
                                                                      if k.startswith("IQ_")}})
    assert package.returncode == 0, package.stderr

    def summary(text):
        lines = text.split("\n\n")[1].splitlines()
        return [line.split()[:-1] for line in lines], text.split("\n\n")[2]
    ours, legend = summary(package.stdout)
    theirs, their_legend = summary(tool.stdout)
    assert ours == theirs and legend == their_legend
    assert [row[0] for row in ours[1:]] == ["PSNR", "MAE", "SSIM", "GMSD"]

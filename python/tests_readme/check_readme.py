"""Checks run by scripts/readme_examples.sh inside a fresh virtual environment.

  --missing-extras   the package without extras: the numpy API works; iq.torch, iq.dataset and
                     python -m iq compare stop with one line naming the extra (the CLI writes nothing)
  --examples FILE    every ```python block of FILE runs as written (in a folder holding demo/,
                     originals/ and encoded/ images), each in a fresh interpreter

Prints a line per check and 'N passed, N failed'; exits 1 if any failed.
"""
import os
import re
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
results = []


def check(name, ok, detail=""):
    results.append(ok)
    print(f"{'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f": {detail}"), flush=True)


def python(code, cwd, *args):
    return subprocess.run([sys.executable, *(["-c", code] if code else []), *args], cwd=cwd,
                          capture_output=True, text=True, timeout=600)


def missing_extras(tmp):
    out = python("import numpy as np, iq; a = np.zeros((16, 16), np.uint8); print(iq.ssim(a, a))", tmp)
    check("numpy API without extras", out.returncode == 0 and out.stdout.strip() == "1.0", out.stderr)
    for code, extra in (("import iq.torch", "torch"),
                        ("import iq.dataset; iq.dataset.compare('a', 'b')", "dataset")):
        out = python(code, tmp)
        lines = out.stderr.strip().splitlines()
        ok = out.returncode != 0 and lines and f"pip install 'iq[{extra}]'" in lines[-1] \
            and lines[-1].startswith("iq._extras.MissingExtra: ")
        check(f"{code!r} names iq[{extra}]", bool(ok), out.stderr[-500:])
    os.makedirs(os.path.join(tmp, "a"))
    os.makedirs(os.path.join(tmp, "b"))
    out = python(None, tmp, "-m", "iq", "compare", "a", "b", "--csv", "scores.csv")
    lines = out.stderr.strip().splitlines()
    ok = (out.returncode == 2 and len(lines) == 1 and "pip install 'iq[dataset]'" in lines[0]
          and not os.path.exists(os.path.join(tmp, "scores.csv")))
    check("python -m iq compare without pandas: one line, status 2, no CSV", ok,
          f"status {out.returncode}, stderr {out.stderr[-500:]!r}")


def prepare(tmp):
    """demo/ as iqm writes it when iqm is built, else stand-ins; originals/ and encoded/ pairs."""
    import numpy as np
    from PIL import Image
    iqm = os.path.join(REPO, "build", "release", "tools", "iqm")
    demo = os.path.join(tmp, "demo")
    if os.path.isfile(iqm):
        subprocess.run([iqm, "--demo-out", demo], check=True, capture_output=True)
    else:
        os.makedirs(demo)
        rng = np.random.default_rng(0)
        ref = (np.add.outer(np.arange(384), np.arange(384))[..., None] * [1, 2, 3] % 256).astype(np.uint8)
        ref = np.clip(ref + rng.normal(0, 5, ref.shape), 0, 255).astype(np.uint8)
        Image.fromarray(ref).save(os.path.join(demo, "reference.png"))
        Image.fromarray(ref).save(os.path.join(demo, "jpeg-q10.jpg"), quality=10)
    for d in ("originals", "encoded"):
        os.makedirs(os.path.join(tmp, d))
    ref = np.asarray(Image.open(os.path.join(demo, "reference.png")).convert("RGB"))
    for i, q in enumerate((20, 60)):
        Image.fromarray(ref).save(os.path.join(tmp, "originals", f"img{i}.png"))
        Image.fromarray(ref).save(os.path.join(tmp, "encoded", f"img{i}.png.jpg"), quality=q)
        os.replace(os.path.join(tmp, "encoded", f"img{i}.png.jpg"), os.path.join(tmp, "encoded", f"img{i}.png"))


def examples(tmp, readme):
    text = open(readme, encoding="utf-8").read()
    blocks = re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)
    check(f"{readme} has Python examples", len(blocks) >= 4, f"{len(blocks)} found")
    prepare(tmp)
    for i, code in enumerate(blocks):
        out = python(code, tmp)
        first = code.strip().splitlines()[0]
        check(f"example {i + 1} ({first[:60]})", out.returncode == 0, out.stderr[-1500:])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        if sys.argv[1] == "--missing-extras":
            missing_extras(tmp)
        else:
            examples(tmp, os.path.abspath(sys.argv[2]))
    failed = results.count(False)
    print(f"{len(results) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

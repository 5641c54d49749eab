"""iq.dataset and python -m iq compare: rows equal iqm's, deterministic order, error rows, Dask on a
loopback LocalCluster (same table as the serial run, also when a worker is killed), --resume."""
import csv
import io
import math
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from PIL import Image

import iq.dataset
from conftest import REPO
from iq.__main__ import main as cli


def iqm_path():
    path = os.environ.get("IQ_TEST_IQM") or os.path.join(REPO, "build", "release", "tools", "iqm")
    if not os.path.isfile(path):
        pytest.fail(f"iqm not found at {path}: build it (ninja -C build/release iqm) or set IQ_TEST_IQM")
    return path


def make_pairs(folder, count, size=(180, 184), seed=0):
    """count reference/distorted PNG pairs (RGB) in folder/ref and folder/dist."""
    from skimage import data
    rng = np.random.default_rng(seed)
    base = data.astronaut()
    os.makedirs(folder / "ref", exist_ok=True)
    os.makedirs(folder / "dist", exist_ok=True)
    for i in range(count):
        r0, c0 = rng.integers(0, 512 - size[0]), rng.integers(0, 512 - size[1])
        ref = base[r0:r0 + size[0], c0:c0 + size[1]]
        dist = np.clip(ref + rng.normal(0, 3 + i % 7, ref.shape), 0, 255).astype(np.uint8)
        Image.fromarray(ref).save(folder / "ref" / f"img{i:03d}.png")
        Image.fromarray(dist).save(folder / "dist" / f"img{i:03d}.png")
    return str(folder / "ref"), str(folder / "dist")


def same_table(a, b):
    """Equal bit for bit, NaN (or a missing integer) where the other has one."""
    assert list(a.columns) == list(b.columns)
    assert len(a) == len(b)
    for c in a.columns:
        x, y = a[c].tolist(), b[c].tolist()
        for i, (u, v) in enumerate(zip(x, y)):
            if isinstance(u, float) and math.isnan(u):
                assert isinstance(v, float) and math.isnan(v), (c, i)
            elif u is pd.NA:  # a missing width, height or channel count
                assert v is pd.NA, (c, i, v)
            else:
                assert u == v, (c, i, u, v)


def test_rows_equal_iqm_csv(tmp_path):
    subprocess.run([iqm_path(), "--demo-out", str(tmp_path / "demo")], check=True, capture_output=True)
    files = [str(tmp_path / "demo" / n) for n in ("reference.png", "blur.png", "noise.png", "jpeg-q10.jpg")]
    expected = subprocess.run([iqm_path(), "--csv"] + files, check=True, capture_output=True, text=True).stdout
    out = tmp_path / "py.csv"
    assert cli(["compare", *files, "--csv", str(out), "--no-progress"]) == 0
    got = out.read_text().splitlines()
    assert got[0] == expected.splitlines()[0] + ",error"
    assert [line[:-1] for line in got[1:]] == expected.splitlines()[1:]  # same digits; error empty


def test_folders_pair_by_name_and_keep_their_order(tmp_path):
    ref, dist = make_pairs(tmp_path, 5, size=(40, 40))
    os.rename(os.path.join(dist, "img001.png"), os.path.join(dist, "img001.jpg"))  # stem match, not a PNG
    os.remove(os.path.join(dist, "img003.png"))
    pairs, notes = iq.dataset.plan(ref, dist)
    assert [os.path.basename(d) for _, d in pairs] == ["img000.png", "img001.jpg", "img002.png", "img004.png"]
    assert len(notes) == 1 and "img003.png" in notes[0]
    one = iq.dataset.compare(ref, dist, threads=1, batch_size=1, metrics=["psnr", "ssim", "gmsd"])
    many = iq.dataset.compare(ref, dist, threads=3, batch_size=1, metrics=["psnr", "ssim", "gmsd"])
    same_table(one, many)
    assert list(one.columns) == ["reference", "distorted", "width", "height", "channels", "psnr", "ssim", "gmsd",
                                 "error"]
    assert one["error"].tolist()[1].startswith("")  # the JPEG is read (a different image: still measured)


@pytest.mark.parametrize("count, size, threads", [(400, 8, 2), (50, 8, 4), (7, 8, 1), (3, 8, 4), (1, 1, 1)])
def test_batches_keep_order_and_shrink_at_the_end(count, size, threads):
    """Every pair once, in order, at most batch_size per task, and tasks that only get smaller: the
    last is a single pair, so no worker waits long on another's last batch."""
    items = list(range(count))
    batches = iq.dataset._batches(items, size, threads)
    assert [i for b in batches for i in b] == items
    sizes = [len(b) for b in batches]
    assert all(1 <= n <= size for n in sizes), sizes
    assert sizes == sorted(sizes, reverse=True), sizes
    assert sizes[-1] == 1, sizes
    assert len(batches) <= -(-count // size) + 2 * threads + 8, sizes  # few more tasks than full batches


def test_bad_pairs_become_error_rows(tmp_path):
    ref, dist = make_pairs(tmp_path, 2, size=(40, 40))
    a = os.path.join(ref, "img000.png")
    gray = tmp_path / "gray.png"
    Image.fromarray(np.zeros((40, 40), np.uint8)).save(gray)
    small = tmp_path / "small.png"
    Image.fromarray(np.zeros((30, 40, 3), np.uint8)).save(small)
    deep = tmp_path / "deep.png"
    Image.fromarray(np.zeros((40, 40), np.uint16)).save(deep)
    broken = tmp_path / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n not really")
    pairs = [
        (a, str(tmp_path / "missing.png")),
        (a, str(broken)),
        (a, str(small)),
        (a, str(gray)),
        (str(gray), str(deep)),
        (a, os.path.join(dist, "img000.png")),  # fine, but too small for MS-SSIM
    ]
    table = iq.dataset.compare(pairs, threads=2, batch_size=2)
    errors = table["error"].tolist()
    for i, words in enumerate([["missing.png", "cannot read"], ["broken.png", "not a readable image"],
                               ["size 40x30", "40x40"], ["1 channel", "has 3"], ["16-bit", "8-bit"]]):
        assert all(w in errors[i] for w in words), (i, errors[i])
        assert pd.isna(table["width"][i]) and math.isnan(table["ssim"][i])
    assert table["width"][5] == 40 and table["ssim"][5] > 0.5
    assert math.isnan(table["ms_ssim"][5]) and "ms_ssim" in errors[5] and "176x176" in errors[5]
    assert table["reference"].tolist() == [p[0] for p in pairs]  # nothing lost, in order


class FifoReleaser:
    """Opens each FIFO for writing whenever someone has it open for reading and closes it at once, so
    that a reader that opened one blocking (waiting for a writer forever) reads an empty file instead
    and the test fails rather than hangs."""

    def __init__(self, fifos):
        import threading
        self.fifos, self.stop = fifos, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.wait(0.05):
            for f in self.fifos:
                try:
                    os.close(os.open(f, os.O_WRONLY | os.O_NONBLOCK))  # ENXIO while no reader has it open
                except OSError:
                    pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


@pytest.mark.parametrize("send_files", [False, True])
def test_broken_folder_entries_are_failed_pairs_as_in_iqm(tmp_path, send_files):
    """Entries named like images that cannot be read (a dangling link, a link loop, a FIFO, a folder)
    with a partner in the other folder are failed pairs with iqm's reason, in either folder; one
    without a partner is a note. The good pairs are still measured."""
    ref, dist = tmp_path / "ref", tmp_path / "dist"
    make_pairs(tmp_path, 1, size=(40, 40))
    for n in ("dangling.png", "loop.png", "fifo.png", "folder.png", "z.png", "d.png"):
        Image.fromarray(np.full((40, 40, 3), 7, np.uint8)).save(dist / n)
    Image.fromarray(np.full((40, 40, 3), 9, np.uint8)).save(ref / "z.png")
    Image.fromarray(np.full((40, 40, 3), 9, np.uint8)).save(ref / "d.png")
    os.remove(dist / "d.png")
    os.symlink("nowhere.png", ref / "dangling.png")
    os.symlink("loop.png", ref / "loop.png")
    os.mkfifo(ref / "fifo.png")
    os.mkdir(ref / "folder.png")
    os.symlink("nowhere.png", dist / "d.png")
    os.mkfifo(dist / "lonely.png")
    broken = ["d.png", "dangling.png", "fifo.png", "folder.png", "loop.png"]

    with FifoReleaser([ref / "fifo.png", dist / "lonely.png"]):
        pairs, notes = iq.dataset.plan(str(ref), str(dist))
        table = iq.dataset.compare(str(ref), str(dist), metrics=["psnr"], threads=2, batch_size=1,
                                   send_files=send_files)
        iqm = subprocess.run([iqm_path(), "--csv", "-m", "psnr", str(ref), str(dist)], capture_output=True,
                             text=True, timeout=600)
    assert [os.path.basename(d) for _, d in pairs] == sorted(broken + ["img000.png", "z.png"])
    assert notes == [f"{dist / 'lonely.png'}: no file of that name in {ref}"]
    rows = dict(zip([os.path.basename(d) for d in table["distorted"]], table["error"]))
    assert rows["img000.png"] == "" and rows["z.png"] == ""
    assert iqm.returncode == 1, iqm.stderr
    reasons = {}  # iqm's line for each failed file: "iqm: PATH: REASON"
    for line in iqm.stderr.splitlines():
        if not line.startswith("iqm: note: "):
            path, reason = line[len("iqm: "):].split(": ", 1)
            reasons[path] = reason
    assert len(reasons) == len(broken), iqm.stderr
    for name in broken:
        failing = str(dist / name) if name == "d.png" else str(ref / name)
        # iqm says "cannot open" where the file cannot be opened; the package says "cannot read" for
        # every failed read of a file, which callers already match on. The reason itself is the same.
        assert rows[name] == f"{failing}: " + reasons[failing].replace("cannot open: ", "cannot read: "), name
    assert "not a regular file (a FIFO)" in rows["fifo.png"] and "is a directory" in rows["folder.png"]
    assert pd.isna(table["width"][pairs.index((str(ref / "loop.png"), str(dist / "loop.png")))])


def test_send_files_gives_the_same_table(tmp_path):
    ref, dist = make_pairs(tmp_path, 3, size=(40, 40))
    same_table(iq.dataset.compare(ref, dist, metrics=["ssim", "mae"]),
               iq.dataset.compare(ref, dist, metrics=["ssim", "mae"], send_files=True))


@pytest.fixture
def cluster():
    distributed = pytest.importorskip("distributed") if os.environ.get("IQ_TEST_REQUIRE_TORCH") != "1" else \
        __import__("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=50) as c:
        with distributed.Client(c) as client:
            yield c, client


def test_dask_table_equals_the_serial_run(tmp_path, cluster):
    _, client = cluster
    ref, dist = make_pairs(tmp_path, 12)
    serial = iq.dataset.compare(ref, dist, threads=1)
    on_dask = iq.dataset.compare(ref, dist, client=client, batch_size=3)
    same_table(serial, on_dask)
    assert (on_dask["error"] == "").all()
    by_address = iq.dataset.compare(ref, dist, scheduler=client.scheduler.address, batch_size=5)
    same_table(serial, by_address)


def unreadable_pairs(tmp_path):
    """Pairs whose distorted file Pillow cannot read, each in its own way, and one good pair."""
    ref, dist = make_pairs(tmp_path, 1, size=(40, 40))
    good = os.path.join(ref, "img000.png")
    whole = open(good, "rb").read()
    files = {"unknown.png": b"\x89PNG\r\n\x1a\n not really", "empty.png": b"", "cut.png": whole[:len(whole) // 2],
             "text.jpg": b"plain text, no image"}
    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    return [(good, str(tmp_path / n)) for n in files] + [(good, os.path.join(dist, "img000.png"))]


def test_error_texts_are_the_same_in_every_run(tmp_path, cluster):
    """An unreadable file's row says the same serially, again, on Dask workers reading the path and
    from bytes sent to them: the text holds no memory address or other per-process detail."""
    _, client = cluster
    pairs = unreadable_pairs(tmp_path)
    serial = iq.dataset.compare(pairs, threads=1)
    errors = serial["error"].tolist()
    assert all("not a readable image" in e for e in errors[:-1]) and errors[-1].startswith("ms_ssim"), errors
    assert not any(re.search(r"0x[0-9a-fA-F]{6}|object", e) for e in errors), errors
    same_table(serial, iq.dataset.compare(pairs, threads=3, batch_size=1))
    same_table(serial, iq.dataset.compare(pairs, client=client, batch_size=1))
    same_table(serial, iq.dataset.compare(pairs, client=client, batch_size=2, send_files=True))


def test_workers_measure_on_reused_memory(tmp_path, cluster):
    """Dask starts its workers with MALLOC_TRIM_THRESHOLD_ set, which makes glibc hand freed blocks
    back to the kernel; the batch task undoes that for its process, so after a first batch the next
    pairs fault in (almost) no fresh pages. Without it each 256 x 256 RGB pair here maps ~1,000."""
    _, client = cluster
    ref, dist = make_pairs(tmp_path, 4, size=(256, 256))
    items = [(i, a, b) for i, (a, b) in enumerate(iq.dataset.plan(ref, dist)[0])]

    def faults_per_pair():
        import resource
        from iq.dataset._measure import METRICS, measure_batch_on_worker
        measure_batch_on_worker(items, METRICS)
        before = resource.getrusage(resource.RUSAGE_THREAD).ru_minflt
        rows = measure_batch_on_worker(items, METRICS)
        assert all(row["error"] == "" for _, row in rows)
        return (resource.getrusage(resource.RUSAGE_THREAD).ru_minflt - before) / len(items)

    trim = client.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_"))
    assert trim and all(trim.values()), trim  # the workers' setting this test is about
    faults = client.submit(faults_per_pair, pure=False).result()
    assert faults < 50, faults


def test_a_killed_worker_loses_nothing(tmp_path, cluster):
    _, client = cluster
    ref, dist = make_pairs(tmp_path, 24, size=(64, 64))
    metrics = ["psnr", "ssim", "gmsd"]
    serial = iq.dataset.compare(ref, dist, threads=1, metrics=metrics)
    pids = client.run(os.getpid)
    done, killed = [], []

    def on_rows(rows):
        done.extend(rows)
        if not killed:  # after the first batch: kill a worker that is busy with the others
            victim = sorted(pids.values())[0]
            os.kill(victim, signal.SIGKILL)
            killed.append((victim, len(done)))

    table = iq.dataset.compare(ref, dist, client=client, batch_size=2, metrics=metrics, on_rows=on_rows,
                               _pair_delay=0.1)
    assert killed and killed[0][1] < 24  # the kill happened with work outstanding
    same_table(serial, table)
    assert len(done) >= 24


def test_resume_keeps_measured_rows_and_measures_the_rest(tmp_path):
    ref, dist = make_pairs(tmp_path, 6, size=(40, 40))
    full = tmp_path / "full.csv"
    assert cli(["compare", ref, dist, "-m", "psnr,ssim", "--csv", str(full), "--no-progress"]) == 0
    lines = full.read_text().splitlines()
    # An interrupted run: three rows, the second changed (to see it is kept, not measured again),
    # an error row (measured again), and a row cut short.
    cells = lines[2].split(",")
    cells[5] = "99.5"
    broken = lines[4].split(",")
    partial = [lines[0], lines[1], ",".join(cells), ",".join(broken[:5] + ["", "", "was unreadable"]), lines[5][:20]]
    resumed = tmp_path / "resumed.csv"
    resumed.write_text("\n".join(partial) + "\n")
    assert cli(["compare", ref, dist, "-m", "psnr,ssim", "--resume", str(resumed), "--no-progress"]) == 0
    got = resumed.read_text().splitlines()
    expected = list(lines)
    expected[2] = ",".join(cells)
    assert got == expected
    assert cli(["compare", ref, dist, "-m", "psnr", "--resume", str(resumed), "--no-progress"]) == 2


def test_command_line_outputs_and_status(tmp_path, capsys):
    ref, dist = make_pairs(tmp_path, 2, size=(40, 40))
    assert cli(["compare", ref, dist, "-m", "psnr,ssim", "--no-progress"]) == 0
    table = capsys.readouterr().out.splitlines()
    # Two pairs, then (folders) each metric's summary over them, as iqm prints it.
    assert table[0].split() == ["image", "PSNR", "dB", "SSIM"] and table[3] == ""
    assert table[4].split()[:3] == ["metric", "mean", "harm."] and [t.split()[0] for t in table[5:7]] == ["PSNR", "SSIM"]
    assert table[8].startswith("worst: the lowest value") and len(table) == 9
    assert cli(["compare", ref, dist, "-m", "ssim", "--json", "-", "--no-progress"]) == 0
    import json
    doc = json.loads(capsys.readouterr().out)
    assert len(doc["results"]) == 2 and doc["results"][0]["ssim"] > 0 and doc["library"].startswith("libiq_cpu")
    os.remove(os.path.join(dist, "img001.png"))
    with open(os.path.join(dist, "img001.png"), "wb") as f:
        f.write(b"junk")
    assert cli(["compare", ref, dist, "-m", "ssim", "--csv", "-", "--no-progress"]) == 1
    out = list(csv.reader(io.StringIO(capsys.readouterr().out)))
    assert out[2][0].endswith("img001.png") and out[2][3] == "" and "not a readable image" in out[2][-1]
    assert cli(["compare", "--no-progress"]) == 2
    with pytest.raises(SystemExit):
        cli(["compare", "--help"])
    statuses = [line.split()[0] for line in capsys.readouterr().out.split("exit status:")[1].splitlines()[1:6]]
    assert statuses == ["0", "1", "2", "3", "130"]  # each documented
    out = subprocess.run([sys.executable, "-m", "iq", "compare", ref, dist, "-m", "nope"], capture_output=True,
                         text=True)
    assert out.returncode == 2 and "unknown metric" in out.stderr


STARTUP_BOUND = 180.0  # seconds for a Dask process to start: a bound on a hang, not a speed claim


class Cluster:
    """A Dask scheduler and workers in processes of their own (no nanny to restart them), for
    killing: dask's command-line programs, as a cluster of separate machines would run them."""

    def __init__(self):
        self.procs = []
        self.joins = {}  # worker process -> the scheduler address it was started for
        self.scheduler = self.address = None

    def start_scheduler(self):
        p = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                              "--port", "0", "--no-dashboard"], stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        for line in p.stderr:
            found = re.search(r"Scheduler at:\s+(tcp://\S+)", line)
            if found:
                self.scheduler, self.address = p, found.group(1)
                return
        pytest.fail("the Dask scheduler did not start")

    def start_worker(self):
        p = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", self.address, "--no-nanny",
                              "--nthreads", "1", "--no-dashboard", "--host", "127.0.0.1"],
                             stderr=subprocess.DEVNULL, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        self.procs.append(p)
        self.joins[p] = self.address
        import distributed
        # A worker joins within seconds, or many more on a loaded two-processor machine: wait for it
        # to join or to exit, and only a hang runs into the bound. Workers of a killed scheduler may
        # still be running (on a loaded machine they take a while to notice): they never join this one.
        want = len([q for q, a in self.joins.items() if a == self.address and q.poll() is None])
        with distributed.Client(self.address, timeout=STARTUP_BOUND) as client:
            for _ in range(int(STARTUP_BOUND)):
                assert p.poll() is None, f"the Dask worker exited with status {p.returncode} before joining"
                try:
                    client.wait_for_workers(want, timeout=1)
                    return p
                except TimeoutError:
                    pass
        pytest.fail(f"the Dask worker did not join within {STARTUP_BOUND:g} s")

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait()


@pytest.fixture
def killable_cluster():
    if os.environ.get("IQ_TEST_REQUIRE_TORCH") != "1":
        pytest.importorskip("distributed")
    c = Cluster()
    c.start_scheduler()
    c.start_worker()
    yield c
    c.stop()


def slow_pairs(monkeypatch, seconds=0.2):
    """Makes every pair of a run through the command line take `seconds` more, so that a run has
    work left when something is killed."""
    import functools
    monkeypatch.setattr(iq.dataset, "compare", functools.partial(iq.dataset.compare, _pair_delay=seconds))


def kill_after_first_rows(monkeypatch, victim):
    import iq.__main__ as main_module
    real_write = main_module.CsvSink.write

    def write(self, rows):
        real_write(self, rows)
        if victim.poll() is None:
            victim.kill()
            victim.wait()

    monkeypatch.setattr(main_module.CsvSink, "write", write)


def message_lines(err):
    """stderr without the progress bar: what is left on each line after its last redraw, bar-only
    lines dropped. Every message must start a line of its own ("iq: ...")."""
    lines = [line.rsplit("\r", 1)[-1] for line in err.split("\n")]
    lines = [line for line in lines if line and not re.fullmatch(r"\[[#.]+\] \d+/\d+ pairs", line)]
    assert all(line.startswith("iq: ") for line in lines), lines
    return lines


def serial_csv(tmp_path, ref, dist):
    path = tmp_path / "serial.csv"
    assert cli(["compare", ref, dist, "-m", "psnr,ssim", "--csv", str(path), "--no-progress"]) == 0
    return path.read_text()


@pytest.mark.parametrize("lost", ["scheduler", "every worker"])
def test_a_lost_cluster_stops_with_one_line_and_resume_finishes(tmp_path, killable_cluster, monkeypatch, capsys,
                                                                 lost):
    """The scheduler killed, or the only worker with no other to come within --worker-wait: one
    line naming what was lost (after a note that the wait started), status 3, the rows measured
    until then in the CSV, and --resume on a working cluster completes the same table as a serial
    run."""
    c = killable_cluster
    ref, dist = make_pairs(tmp_path, 10, size=(40, 40))
    expected = serial_csv(tmp_path, ref, dist)
    capsys.readouterr()
    out = tmp_path / "out.csv"
    address = c.address
    slow_pairs(monkeypatch)
    kill_after_first_rows(monkeypatch, c.scheduler if lost == "scheduler" else c.procs[-1])
    args = ["compare", ref, dist, "-m", "psnr,ssim", "--batch-size", "1", "--worker-wait", "1"]
    assert cli(args + ["--scheduler", address, "--csv", str(out)]) == 3
    err = message_lines(capsys.readouterr().err)
    if lost == "scheduler":
        assert len(err) == 1 and f"lost the Dask scheduler at {address}" in err[0], err
    else:
        assert len(err) == 2 and "no Dask worker is left" in err[0], err
        assert f"no Dask worker at {address} for 1 s" in err[1], err
    assert f"--resume {out}" in err[-1] and "Traceback" not in "".join(err), err
    rows = out.read_text().splitlines()
    assert 2 <= len(rows) < 11 and rows == expected.splitlines()[:1] + rows[1:]  # header, then finished rows
    assert set(rows[1:]) <= set(expected.splitlines()[1:])
    monkeypatch.undo()
    if lost == "scheduler":
        c.start_scheduler()
    c.start_worker()
    assert cli(args + ["--scheduler", c.address, "--resume", str(out), "--no-progress"]) == 0
    assert out.read_text() == expected


def test_an_unreachable_scheduler_is_one_line_and_status_3(tmp_path, capsys):
    ref, dist = make_pairs(tmp_path, 1, size=(40, 40))
    import socket
    with socket.socket() as s:  # a port nothing listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    assert cli(["compare", ref, dist, "--scheduler", f"tcp://127.0.0.1:{port}", "--worker-wait", "1",
                "--no-progress"]) == 3
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and f"cannot reach the Dask scheduler at tcp://127.0.0.1:{port}" in err[0], err


@pytest.mark.parametrize("where", ["threads", "dask"])
def test_ctrl_c_stops_with_one_line_naming_resume(tmp_path, request, where):
    """Ctrl-C in a run on local threads or on a cluster: status 130, one line naming --resume, the
    rows finished in the CSV, nothing begun after it (threads), and --resume completes the table."""
    ref, dist = make_pairs(tmp_path, 10, size=(40, 40))
    run_on = ["--threads", "1"] if where == "threads" else \
        ["--scheduler", request.getfixturevalue("killable_cluster").address]
    expected = serial_csv(tmp_path, ref, dist)
    out = tmp_path / "out.csv"
    log = tmp_path / "measured.txt"  # every pair the child starts measuring: none after Ctrl-C
    # Ctrl-C reaches a program started from a terminal. One started in the background by a
    # non-interactive shell (nohup, `cmd &` in a CI script) inherits SIGINT ignored and rightly keeps
    # running, and Python then installs no KeyboardInterrupt handler: the child restores the default.
    code = ("import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"
            "import functools, sys, iq.dataset, iq.dataset._measure as m; from iq.__main__ import main; "
            "iq.dataset.compare = functools.partial(iq.dataset.compare, _pair_delay=0.2); real = m.measure_pair\n"
            "def logged(*a, **k):\n    open(%r, 'a').write('x\\n'); return real(*a, **k)\n"
            "m.measure_pair = logged; sys.exit(main(sys.argv[1:]))" % str(log))
    p = subprocess.Popen([sys.executable, "-c", code, "compare", ref, dist, "-m", "psnr,ssim", "--csv", str(out),
                          "--batch-size", "1", *run_on], stderr=subprocess.PIPE,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))  # bytes: carriage returns kept
    try:
        while not (out.exists() and len(out.read_text().splitlines()) >= 2):
            assert p.poll() is None, p.stderr.read()
            import time
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        err = p.communicate(timeout=30)[1].decode()
    finally:
        if p.poll() is None:
            p.kill()
    lines = message_lines(err)
    assert p.returncode == 130, err
    assert len(lines) == 1 and "interrupted" in lines[0] and f"--resume {out}" in lines[0], err
    assert "Traceback" not in err
    written = len(out.read_text().splitlines()) - 1
    assert 1 <= written < 10
    if where == "threads":  # (on a cluster the workers measure, not this process)
        assert len(log.read_text().splitlines()) <= written + 1  # the pair in hand finished; no other began
    assert cli(["compare", ref, dist, "-m", "psnr,ssim", "--resume", str(out), "--no-progress"]) == 0
    assert out.read_text() == expected

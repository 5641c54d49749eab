"""Measuring whole datasets: every pair of files with the chosen metrics, one row per pair, in the
order of the pairs whatever the scheduling.

Without a Dask client the pairs run in a local thread pool (the library calls release the GIL).
With client= (a distributed.Client) or scheduler="tcp://host:port", batches of pairs go to the
cluster's workers: each worker reads its own files and measures with its own loaded library build.
Only file names and result rows cross the network, unless send_files=True, which ships the files'
bytes from here (for files only this machine can read). A worker that dies has its batches
recomputed elsewhere by the scheduler; since every row depends only on its pair, the table is the
same as a serial run's. A lost cluster stops the run with ClusterLost: the scheduler gone
(its tasks are gone with it), or no worker left for worker_wait seconds; the rows measured until
then have reached on_rows, so a later run can skip them.

    import iq.dataset
    table = iq.dataset.compare("originals/", "encoded/", metrics=["psnr", "ssim"])
    table = iq.dataset.compare(pairs, scheduler="tcp://10.0.0.5:8786")
    clips = iq.dataset.compare_clips("originals/", "encoded/", metrics=["psnr", "vmaf"])

compare_clips measures clip pairs (Y4M, or raw planar Y'CbCr given size= and pix_fmt=) as iqm
measures a clip, one Dask task (or local thread) per pair: one row per pair with each series' mean
over the frames, and the pooled summary of every series beside it.
"""
import concurrent.futures
import itertools
import os
import sys
import time
import uuid

from .._catalog import default_set, metrics as catalog_metrics
from ._measure import (COLUMNS, METRICS, ImageError, measure_batch, measure_batch_on_worker, measure_pair, read_file,
                       read_image)
from ._clip_reader import ClipError
from ._clips import (clip_columns, measure_clip, measure_clip_batch, measure_clip_pair,
                     parse_size, series_keys)
from ._pairs import plan
from .._extras import MissingExtra, require  # noqa: F401 (MissingExtra: for callers)

__all__ = ["compare", "compare_clips", "plan", "measure_pair", "measure_clip", "measure_clip_pair", "read_image",
           "METRICS", "CLIP_METRICS", "columns", "clip_columns", "series_keys", "ProgressBar", "ClusterLost",
           "ClipError"]

# What a clip pair is measured with unless told: the catalog's "clips" set, as iqm measures clips.
CLIP_METRICS = default_set("clips")

# Seconds a run waits for a worker when the cluster has none left, before giving up.
WORKER_WAIT = 60.0
# How often the Dask loop looks at the cluster while no batch finishes.
_POLL = 0.5


class ClusterLost(RuntimeError):
    """The Dask cluster stopped measuring: its scheduler is gone, or it had no worker for the
    whole of the wait. Rows finished before reached on_rows; the others were not measured."""


def columns(metrics):
    """The table's columns: those of iqm --csv, then the error text."""
    return list(COLUMNS) + list(metrics) + ["error"]


class ProgressBar:
    """A one-line progress bar on a stream (stderr by default)."""

    def __init__(self, total, stream=None, width=30):
        self.total, self.done, self.width = total, 0, width
        self.stream = stream or sys.stderr
        self.line_open = False  # the bar drawn and its line not ended yet

    def end_line(self):
        """Ends the bar's line, so that what is written next starts a line of its own."""
        if self.line_open:
            self.stream.write("\n")
            self.stream.flush()
            self.line_open = False

    def update(self, n):
        self.done += n
        filled = self.width * self.done // max(self.total, 1)
        self.stream.write(f"\r[{'#' * filled}{'.' * (self.width - filled)}] {self.done}/{self.total} pairs")
        self.line_open = self.done < self.total
        if not self.line_open:
            self.stream.write("\n")
        self.stream.flush()


def _check_metrics(metrics, default=None):
    """The default set (METRICS) unless told; any metric of the catalog can be asked for."""
    metrics = list((METRICS if default is None else default) if metrics is None else metrics)
    known = [m["key"] for m in catalog_metrics()]
    for m in metrics:
        if m not in known:
            raise ValueError(f"unknown metric {m!r}; choose from {', '.join(known)}")
    return metrics


def _file_bytes(path):
    """The file's bytes, or None when it cannot be read here (the worker then tries the path, and
    the row tells why it failed)."""
    try:
        return read_file(path, path)
    except ImageError:
        return None


def _batches(items, size, threads=1):
    """Batches of `size` pairs that shrink towards the end (to the remaining pairs over twice the
    threads measuring them, at least one), so that the threads finish together instead of all but
    one waiting for the last full batch."""
    batches, start = [], 0
    while start < len(items):
        n = max(1, min(size, -(-(len(items) - start) // (2 * max(threads, 1)))))
        batches.append(items[start:start + n])
        start += n
    return batches


def _run_local(batches, metrics, threads, on_rows, pair_delay, work=measure_batch):
    pool = concurrent.futures.ThreadPoolExecutor(threads)
    try:
        futures = [pool.submit(work, b, metrics, pair_delay) for b in batches]
        for f in concurrent.futures.as_completed(futures):
            on_rows(f.result())
    except BaseException:
        # Interrupted (Ctrl-C) or on_rows failed: batches not started are dropped, not waited for.
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown()


def _scheduler_lost(client):
    return ClusterLost(f"lost the Dask scheduler at {client.scheduler.address}")


def _say(text):
    print(text, file=sys.stderr, flush=True)


def _run_dask(batches, metrics, client, on_rows, pair_delay, work=measure_batch_on_worker,
              worker_wait=WORKER_WAIT, note=_say):
    """Keeps a bounded number of batches in flight (four per worker thread), submitting the next as
    each finishes, so that millions of pairs do not become millions of futures at once. While no
    batch finishes it looks at the cluster every _POLL seconds: a scheduler that is gone, or no
    worker for worker_wait seconds, raises ClusterLost (with note(text) when the wait starts);
    Ctrl-C cancels the batches in flight."""
    from distributed import wait
    from distributed.comm import CommClosedError
    token = uuid.uuid4().hex[:12]
    window = max(4 * sum(client.nthreads().values()), 8)
    pending = iter(enumerate(batches))

    def submit(i, batch):
        return client.submit(work, batch, metrics, pair_delay, key=f"iq-pairs-{token}-{i}", pure=False)

    running = {submit(i, b) for i, b in itertools.islice(pending, window)}
    no_worker_since = None
    try:
        while running:
            try:
                done, _ = wait(running, timeout=_POLL, return_when="FIRST_COMPLETED")
            except TimeoutError:
                done = ()
            except (CommClosedError, OSError, concurrent.futures.CancelledError):
                raise _scheduler_lost(client) from None
            for f in done:
                running.discard(f)
                if client.status != "running" or f.status == "cancelled":
                    raise _scheduler_lost(client)  # its futures were cancelled when it went
                on_rows(f.result())
                f.release()
                following = next(pending, None)
                if following is not None:
                    running.add(submit(*following))
            if done:
                no_worker_since = None
                continue
            if client.status != "running":
                raise _scheduler_lost(client)
            try:
                workers = len(client.nthreads())
            except (CommClosedError, OSError):
                raise _scheduler_lost(client) from None
            if workers:
                no_worker_since = None
            elif no_worker_since is None:
                no_worker_since = time.monotonic()
                note(f"iq: no Dask worker is left at {client.scheduler.address}; waiting up to "
                     f"{worker_wait:g} s for one")
            elif time.monotonic() - no_worker_since >= worker_wait:
                raise ClusterLost(f"no Dask worker at {client.scheduler.address} for {worker_wait:g} s")
    except BaseException:
        if running and client.status == "running":
            try:
                client.cancel(list(running))
            except Exception:  # the scheduler may be going too: nothing more to cancel
                pass
        raise


def _close_quietly(client):
    """Closes a client of our own; after a lost scheduler without the reconnection tracebacks
    that distributed logs when its reconnecting is cut short."""
    import logging
    if client.status == "running":
        client.close()
        return
    log = logging.getLogger("distributed")
    level = log.level
    log.setLevel(logging.CRITICAL + 1)
    try:
        client.close(timeout=2)
    except Exception:  # closing a client whose scheduler is gone may time out: it is gone anyway
        pass
    finally:
        log.setLevel(level)


def require_extras(cluster=False):
    """pandas and Pillow (and Dask's distributed for a cluster) or one MissingExtra naming
    iq[dataset]: checked before anything is measured or written. Returns pandas."""
    pd = require("pandas", "iq.dataset", "dataset")
    require("PIL", "iq.dataset", "dataset")
    if cluster:
        require("distributed", "iq.dataset on a Dask cluster", "dataset")
    return pd


def compare(reference, distorted=None, *, metrics=None, client=None, scheduler=None, batch_size=8,
            threads=None, progress=False, skip=(), on_rows=None, send_files=False, worker_wait=WORKER_WAIT,
            _pair_delay=0.0):
    """A pandas DataFrame with one row per pair: reference, distorted, width, height, channels, the
    metrics (the catalog's "datasets" set by default, see iq.metrics(); NaN where there is no value) and error
    (the reason a pair could not be measured, "" when it was).

    reference/distorted: two folders (paired by name as iqm pairs them), a reference file and
    distorted files, a list of (reference, distorted) pairs, or a CSV of pairs.
    client / scheduler: run on a Dask cluster; otherwise a local pool of `threads` threads. A
    scheduler that cannot be reached or is lost, or no worker for worker_wait seconds, raises
    ClusterLost (the rows measured until then have reached on_rows).
    batch_size: pairs per task (the last tasks take fewer, so that the workers finish together).
    skip: (reference, distorted) pairs to leave out (already measured).
    on_rows(rows): called with each finished batch's rows, in completion order (for writing them out
    as they come). progress: a progress bar on stderr (True) or a ProgressBar.
    """
    pd = require_extras(scheduler is not None or client is not None)
    metrics = _check_metrics(metrics)
    pairs, _notes = plan(reference, distorted)
    skip = set(skip)
    items = []
    for index, (ref, dist) in enumerate(pairs):
        if (ref, dist) in skip:
            continue
        if send_files:
            items.append((index, ref, dist, _file_bytes(ref), _file_bytes(dist)))
        else:
            items.append((index, ref, dist))
    results = _measure_items(items, metrics, measure_batch, measure_batch_on_worker, client, scheduler, batch_size,
                             threads, progress, on_rows, worker_wait, _pair_delay)
    rows = [results[i] for i in sorted(results)]
    frame = pd.DataFrame(rows, columns=columns(metrics))
    for c in ("width", "height", "channels"):
        frame[c] = frame[c].astype("Int64")
    for m in metrics:
        frame[m] = frame[m].astype("float64")
    return frame


def _measure_items(items, spec, work, work_on_worker, client, scheduler, batch_size, threads, progress, on_rows,
                   worker_wait, _pair_delay):
    """{index: row} of items measured in batches by work(batch, spec, delay): locally on threads, or
    with work_on_worker on the Dask cluster of client / scheduler."""
    bar = progress if isinstance(progress, ProgressBar) else (ProgressBar(len(items)) if progress else None)
    results = {}

    def collect(rows):
        for index, row in rows:
            results[index] = row
        if on_rows is not None:
            on_rows([row for _, row in rows])
        if bar is not None:
            bar.update(len(rows))

    def note(text):
        if bar is not None:
            bar.end_line()
        _say(text)

    batch_size = max(int(batch_size), 1)
    own_client = None
    if client is None and scheduler is not None:
        from distributed import Client
        try:
            client = own_client = Client(scheduler, timeout=min(worker_wait, 30.0))
        except OSError as e:
            raise ClusterLost(f"cannot reach the Dask scheduler at {scheduler}: {e}") from None
    try:
        if client is not None:
            try:
                threads = sum(client.nthreads().values())
            except OSError:
                raise _scheduler_lost(client) from None
            batches = _batches(items, batch_size, threads)
            _run_dask(batches, spec, client, collect, _pair_delay, work=work_on_worker, worker_wait=worker_wait,
                      note=note)
        else:
            threads = threads or os.cpu_count() or 1
            _run_local(_batches(items, batch_size, threads), spec, threads, collect, _pair_delay, work=work)
    except BaseException:
        if bar is not None:
            bar.end_line()  # what the caller says next starts on a line of its own
        raise
    finally:
        if own_client is not None:
            _close_quietly(own_client)
    return results


def measure_clip_batch_on_worker(items, spec, pair_delay=0.0):
    """measure_clip_batch as a Dask task (the worker keeps freed memory for the next clip)."""
    from ._worker_memory import keep_freed_memory
    keep_freed_memory()
    return measure_clip_batch(items, spec, pair_delay)


def compare_clips(reference, distorted=None, *, metrics=None, size=None, pix_fmt=None, all_planes=False,
                  matrix=None, color_range=None, client=None, scheduler=None, threads=None, progress=False, skip=(),
                  on_rows=None, worker_wait=WORKER_WAIT, _pair_delay=0.0):
    """A pandas DataFrame with one row per clip pair: reference, distorted, width, height, chroma,
    bits, frames, the mean over the frames of every series iqm gives the clip (psnr_y, psnr_u,
    psnr_v, psnr_avg, ssim_y, ..., vmaf; see series_keys; NaN where the clip has none), error (why
    the pair could not be measured, or the metrics left out; "" when none), then "summary" (per
    series: mean, harmonic_mean, min, min_frame, p5, max, max_frame, p95, as iqm --json's
    "summary") and "sequence" (the whole clip's PSNR per plane from the MSE of all frames).

    reference/distorted as compare() takes them; two folders pair their .y4m and .yuv files by
    name. metrics: the catalog's "clips" set by default (CLIP_METRICS), as iqm; every metric is
    measured frame by frame through the library calls iqm makes, so the numbers are iqm's.
    size=(width, height) or "WxH" and pix_fmt (yuv420p, yuv420p10le, gray, ...) describe raw .yuv
    clips, as iqm --size and --pix-fmt: by default a raw clip takes its partner's Y4M header.
    all_planes: luma metrics of U and V too (iqm --all-planes). matrix (bt601, bt709, bt2020) and
    color_range (limited, full): SSIMULACRA2's Y'CbCr to R'G'B', as iqm --matrix and --range (by
    default the matrix by frame size and the range of the clip's XCOLORRANGE tag, else limited).
    Each clip pair is one task: its frames are read and measured in order on the worker (or local
    thread), which holds a few frames at a time (VMAF: a batch of VMAF_BATCH luma frames). Other
    arguments as compare()."""
    pd = require("pandas", "iq.dataset", "dataset")
    if scheduler is not None or client is not None:
        require("distributed", "iq.dataset on a Dask cluster", "dataset")
    metrics = _check_metrics(metrics, CLIP_METRICS)
    if isinstance(size, str):
        size = parse_size(size)
    if pix_fmt is not None:
        from ._clip_reader import parse_pix_fmt
        if parse_pix_fmt(pix_fmt) is None:
            raise ValueError(f"pix_fmt={pix_fmt!r} is not a raw pixel format iqm reads (yuv420p, yuv420p10le, "
                             "yuv422p, yuv444p, gray, gray16le, ...)")
    pairs, _notes = plan(reference, distorted, clips=True)
    skip = set(skip)
    items = [(index, ref, dist) for index, (ref, dist) in enumerate(pairs) if (ref, dist) not in skip]
    if matrix is not None and matrix not in ("bt601", "bt709", "bt2020"):
        raise ValueError(f"matrix={matrix!r}: expected bt601, bt709 or bt2020")
    if color_range is not None and color_range not in ("limited", "full"):
        raise ValueError(f"color_range={color_range!r}: expected limited or full")
    spec = (metrics, size, pix_fmt, bool(all_planes), matrix, color_range)
    results = _measure_items(items, spec, measure_clip_batch, measure_clip_batch_on_worker, client, scheduler, 1,
                             threads, progress, on_rows, worker_wait, _pair_delay)
    rows = [results[i] for i in sorted(results)]
    frame = pd.DataFrame(rows, columns=clip_columns(metrics, all_planes) + ["summary", "sequence"])
    for c in ("width", "height", "bits", "frames"):
        frame[c] = frame[c].astype("Int64")
    for k, _, _, _ in series_keys(metrics, all_planes):
        frame[k] = frame[k].astype("float64")
    return frame

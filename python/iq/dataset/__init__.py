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
"""
import concurrent.futures
import itertools
import os
import sys
import time
import uuid

from .._catalog import metrics as catalog_metrics
from ._measure import (COLUMNS, METRICS, ImageError, measure_batch, measure_batch_on_worker, measure_pair, read_file,
                       read_image)
from ._pairs import plan
from .._extras import MissingExtra, require  # noqa: F401 (MissingExtra: for callers)

__all__ = ["compare", "plan", "measure_pair", "read_image", "METRICS", "columns", "ProgressBar", "ClusterLost"]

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


def _check_metrics(metrics):
    """The default set (METRICS) unless told; any metric of the catalog can be asked for."""
    metrics = list(METRICS if metrics is None else metrics)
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


def _run_local(batches, metrics, threads, on_rows, pair_delay):
    pool = concurrent.futures.ThreadPoolExecutor(threads)
    try:
        futures = [pool.submit(measure_batch, b, metrics, pair_delay) for b in batches]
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
            _run_dask(batches, metrics, client, collect, _pair_delay, worker_wait=worker_wait, note=note)
        else:
            threads = threads or os.cpu_count() or 1
            _run_local(_batches(items, batch_size, threads), metrics, threads, collect, _pair_delay)
    except BaseException:
        if bar is not None:
            bar.end_line()  # what the caller says next starts on a line of its own
        raise
    finally:
        if own_client is not None:
            _close_quietly(own_client)
    rows = [results[i] for i in sorted(results)]
    frame = pd.DataFrame(rows, columns=columns(metrics))
    for c in ("width", "height", "channels"):
        frame[c] = frame[c].astype("Int64")
    for m in metrics:
        frame[m] = frame[m].astype("float64")
    return frame


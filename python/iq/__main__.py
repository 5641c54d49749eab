"""python -m iq compare REF DIST [options]: measure image pairs or clip pairs, locally or on a Dask cluster.
python -m iq metrics: the metrics and their options (the table iqm --list-metrics prints).

Same outputs as iqm: a table on stdout (for two folders ending with each metric's summary over
the pairs), --csv FILE (the columns of iqm --csv, then error) or --json FILE ('-' for stdout). With --csv FILE the rows are written as they finish, so an
interrupted run can go on with --resume FILE, which keeps the rows measured without error.
Exit status: 0 when every pair was measured, 1 when some could not be (their rows tell why), 2 for
a usage error, 3 when the Dask cluster was lost (its scheduler could not be reached or went away,
or no worker was left for --worker-wait seconds), 130 when interrupted (Ctrl-C). After 3 and 130
the rows finished so far are in the --csv FILE, and --resume FILE measures the rest.
Clips (.y4m, .yuv; raw ones with --size and --pix-fmt; two folders of clips with --clips) are
measured as iqm measures a clip, one task per pair: a row per pair with each series' mean over the
frames (the columns reference,distorted,width,height,chroma,bits,frames,<series>,error), and in
--json the pooled summary of every series and the whole-clip PSNR.
"""
import argparse
import csv
import json
import math
import os
import sys

from . import _catalog, dataset
from .dataset import _pool


def _cell(v):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        return ""
    if isinstance(v, float):
        return "inf" if v == math.inf else "-inf" if v == -math.inf else "%.17g" % v
    return str(v)


_WHOLE_COLUMNS = ("width", "height", "channels", "bits", "frames")


def _parse_cell(column, text, metrics):
    if column in metrics:
        return math.nan if text == "" else float(text)
    if column in _WHOLE_COLUMNS:
        return None if text == "" else int(text)
    return text


class CsvSink:
    """Rows appended to FILE as batches finish (flushed), so that nothing measured is lost."""

    def __init__(self, path, header, append):
        self.header = header
        exists = append and os.path.exists(path) and os.path.getsize(path) > 0
        self.file = open(path, "a" if exists else "w", newline="")
        self.writer = csv.writer(self.file, lineterminator="\n")
        if not exists:
            self.writer.writerow(header)
            self.file.flush()

    def write(self, rows):
        for row in rows:
            self.writer.writerow([_cell(row[c]) for c in self.header])
        self.file.flush()

    def close(self):
        self.file.close()


def read_measured(path, metrics, header=None, values=None):
    """Rows of an earlier run's CSV that were measured without error, by (reference, distorted).
    header: the run's columns (an image run's by default); values: its columns of numbers."""
    header = header or dataset.columns(metrics)
    metrics = values or metrics
    kept = {}
    with open(path, newline="") as f:
        reader = csv.reader(f)
        first = next(reader, None)
        if first is None:
            return kept
        if first != header:
            raise ValueError(f"{path}: its columns ({','.join(first)}) are not those of this run "
                             f"({','.join(header)}); choose the same --metrics")
        for cells in reader:
            if len(cells) != len(header):
                continue  # a row cut short when the earlier run stopped
            row = {c: _parse_cell(c, t, metrics) for c, t in zip(header, cells)}
            if row["error"] == "" and row["width"] is not None:
                kept[(row["reference"], row["distorted"])] = row
    return kept


def write_csv(stream, frame_rows, header):
    w = csv.writer(stream, lineterminator="\n")
    w.writerow(header)
    for row in frame_rows:
        w.writerow([_cell(row[c]) for c in header])


def pool(values, higher_is_better):
    """(mean, harmonic mean, worst, worst 5%, index of the worst) of a non-empty list, as iqm pools
    the pairs of a folder and the frames of a clip (iq.dataset._pool): the harmonic mean is 0 when a
    value is 0 and NaN when one is negative, and +inf counts as 1/inf = 0 (all +inf: +inf); the
    worst is the first extreme."""
    p = _pool.pool(values)
    if higher_is_better:
        return p["mean"], p["harmonic_mean"], p["min"], p["p5"], p["min_frame"]
    return p["mean"], p["harmonic_mean"], p["max"], p["p95"], p["max_frame"]


def _aligned(stream, rows):
    widths = [max(len(r[k]) for r in rows) for k in range(len(rows[0]))]
    for r in rows:
        stream.write(r[0].ljust(widths[0]) + "".join("  " + c.rjust(w) for c, w in zip(r[1:], widths[1:])) + "\n")


def write_summary(stream, rows, metrics):
    """Each metric pooled over the pairs that have it, as iqm ends the table of a folder run."""
    out = [["metric", "mean", "harm. mean", "worst", "worst 5%", "worst pair"]]
    for m in metrics:
        measured = [r for r in rows if not math.isnan(r[m])]
        if not measured:
            continue
        title, digits = _catalog.title(m)
        up = _catalog.higher_is_better(m)
        mean, harmonic, worst, worst5, index = pool([r[m] for r in measured], up)
        out.append([title] + [f"{v:.{digits}f}" for v in (mean, harmonic, worst, worst5)] +
                   [measured[index]["distorted"]])
    if len(out) == 1:
        return
    stream.write("\n")
    _aligned(stream, out)
    stream.write(f"\nworst: the lowest value; the highest for {_catalog.titles_with_direction('lower')}. "
                 "worst 5%: the 5th percentile (95th).\n")


def _write_rows(stream, head, rows, columns):
    """A row per pair: the distorted file under head, then each column (key, title, digits) at its
    digits ("" where the row has no value), then the row's error text when it has one."""
    head = [head] + [title for _, title, _ in columns]
    body = []
    for r in rows:
        cells = [r["distorted"]] + ["" if math.isnan(r[k]) else f"{r[k]:.{digits}f}" for k, _, digits in columns]
        body.append((cells, r["error"]))
    widths = [max(len(head[k]), *(len(c[k]) for c, _ in body)) if body else len(head[k]) for k in range(len(head))]
    stream.write(head[0].ljust(widths[0]) + "".join("  " + h.rjust(w) for h, w in zip(head[1:], widths[1:])) + "\n")
    for cells, error in body:
        line = cells[0].ljust(widths[0]) + "".join("  " + c.rjust(w) for c, w in zip(cells[1:], widths[1:]))
        stream.write(line + (f"  {error}" if error else "") + "\n")


def write_table(stream, rows, metrics, summary=False):
    _write_rows(stream, "image", rows, [(m,) + _catalog.title(m) for m in metrics])
    if summary and sum(1 for r in rows if r["width"] is not None) >= 2:
        write_summary(stream, rows, metrics)


def write_clip_table(stream, rows, keys):
    """A row per clip pair: the distorted clip, then each series' mean over the frames."""
    _write_rows(stream, "clip", rows, [(key, title, digits) for key, title, _, digits in keys])


def _is_clip_run(args):
    if args.clips or args.size or args.pix_fmt:
        return True
    if args.pairs:
        pairs, _ = dataset.plan(args.pairs)
        return bool(pairs) and dataset._clip_reader.is_clip_name(pairs[0][0])
    return any(dataset._clip_reader.is_clip_name(p) for p in args.inputs)


def write_json(stream, rows, metrics):
    from . import library_info
    results = []
    for r in rows:
        item = {k: (None if isinstance(v, float) and math.isnan(v) else v) for k, v in r.items()}
        results.append(item)
    json.dump({"library": library_info()["path"].rsplit("/", 1)[-1], "results": results}, stream, indent=2,
              allow_nan=True)
    stream.write("\n")


def _open_out(path):
    return (sys.stdout, False) if path == "-" else (open(path, "w", newline=""), True)


EXIT_CLUSTER_LOST = 3
EXIT_INTERRUPTED = 130  # 128 + SIGINT, as shells report it


EXIT_STATUS_HELP = f"""exit status:
  0    every pair measured
  1    some pairs could not be measured (their rows' error column says why)
  2    usage error
  {EXIT_CLUSTER_LOST}    the Dask cluster was lost: scheduler unreachable or gone, or no worker for --worker-wait
  {EXIT_INTERRUPTED}  interrupted (Ctrl-C)
after {EXIT_CLUSTER_LOST} and {EXIT_INTERRUPTED} the --csv FILE holds the rows finished; --resume FILE measures the rest"""


class Stopped(Exception):
    """A run that stopped before the end: the one line to print and the exit status."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def _kept_note(sink, kept, total):
    if sink is None:
        return (f"{kept} of {total} pairs measured, none kept (--csv FILE writes rows as they finish; "
                f"--resume FILE then measures the rest)")
    path = sink.file.name
    return f"{kept} of {total} pairs are in {path}; run again with --resume {path} to measure the rest"


def compare_command(args):
    metrics = [m.strip().replace("-", "_").lower() for m in args.metrics.split(",")] if args.metrics else None
    clips = _is_clip_run(args)
    metrics = dataset._check_metrics(metrics, dataset.CLIP_METRICS if clips else None)
    dataset.require_extras(args.scheduler is not None)  # before a CSV header is written
    keys = dataset.series_keys(metrics, args.all_planes) if clips else None
    header = dataset.clip_columns(metrics, args.all_planes) if clips else dataset.columns(metrics)
    values = [k for k, _, _, _ in keys] if clips else metrics
    size = dataset.parse_size(args.size) if args.size else None
    if clips and args.send_files:
        raise ValueError("--send-files sends image files; clip pairs are read by the workers from their paths")
    csv_path = args.csv or args.resume
    kept = read_measured(args.resume, metrics, header, values) if args.resume and os.path.exists(args.resume) else {}
    if args.pairs:
        reference, distorted = args.pairs, None
    elif len(args.inputs) >= 2:
        reference, distorted = args.inputs[0], (args.inputs[1] if len(args.inputs) == 2 else args.inputs[1:])
    else:
        raise ValueError("compare: name REF and DIST (folders or files), or --pairs FILE.csv")
    pairs, notes = dataset.plan(reference, distorted, clips=clips)
    for n in notes:
        print(f"iq: {n}", file=sys.stderr)
    sink = CsvSink(csv_path, header, append=bool(kept)) if csv_path and csv_path != "-" else None
    written = []

    def on_rows(rows):
        sink.write(rows)
        written.append(len(rows))

    try:
        if clips:
            frame = dataset.compare_clips(pairs, metrics=metrics, size=size, pix_fmt=args.pix_fmt,
                                          all_planes=args.all_planes, matrix=args.matrix, color_range=args.range,
                                          scheduler=args.scheduler, threads=args.threads,
                                          progress=not args.no_progress, skip=kept.keys(),
                                          on_rows=on_rows if sink else None, worker_wait=args.worker_wait)
        else:
            frame = dataset.compare(pairs, metrics=metrics, scheduler=args.scheduler, batch_size=args.batch_size,
                                    threads=args.threads, progress=not args.no_progress, skip=kept.keys(),
                                    on_rows=on_rows if sink else None, send_files=args.send_files,
                                    worker_wait=args.worker_wait)
    except (dataset.ClusterLost, KeyboardInterrupt) as e:
        lost = isinstance(e, dataset.ClusterLost)
        raise Stopped(f"{e if lost else 'interrupted'}: {_kept_note(sink, len(kept) + sum(written), len(pairs))}",
                      EXIT_CLUSTER_LOST if lost else EXIT_INTERRUPTED) from None
    finally:
        if sink:
            sink.close()
    fresh = {(r["reference"], r["distorted"]): r for r in frame.to_dict("records")}
    rows = []
    for key in pairs:
        row = fresh.get(key) or kept.get(key)
        if row is not None:
            for c in _WHOLE_COLUMNS:  # pandas' missing integers back to None
                if c in row:
                    row[c] = None if row[c] is None or str(row[c]) == "<NA>" else int(row[c])
            rows.append(row)
    if csv_path:
        if csv_path == "-":
            write_csv(sys.stdout, rows, header)
        else:  # the whole table again, in the order of the pairs, replacing the file at once
            tmp = csv_path + ".tmp"
            with open(tmp, "w", newline="") as f:
                write_csv(f, rows, header)
            os.replace(tmp, csv_path)
    if args.json:
        out, close = _open_out(args.json)
        write_json(out, rows, metrics)
        if close:
            out.close()
    if not csv_path and not args.json and clips:
        write_clip_table(sys.stdout, rows, keys)
    elif not csv_path and not args.json:
        write_table(sys.stdout, rows, metrics, summary=distorted is not None and os.path.isdir(reference))
    failed = sum(1 for r in rows if r["width"] is None)
    if failed:
        print(f"iq: {failed} of {len(rows)} pairs could not be measured (see their error column)", file=sys.stderr)
    return 1 if failed else 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m iq", description="Image-quality metrics of image and clip pairs.")
    sub = parser.add_subparsers(dest="command", required=True)
    c = sub.add_parser("compare", help="measure pairs of images or clips (folders paired by name, or files)",
                       epilog=EXIT_STATUS_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    c.add_argument("inputs", nargs="*", help="REF DIST: two folders, or a reference and distorted files")
    c.add_argument("--pairs", help="CSV of pairs (columns reference,distorted) instead of REF DIST")
    c.add_argument("--metrics", "-m", help=f"comma-separated, from {','.join(dataset.METRICS)} (default all) or "
                   f"any metric of python -m iq metrics; clips: default {','.join(dataset.CLIP_METRICS)}")
    c.add_argument("--scheduler", help="Dask scheduler address (tcp://host:8786); default: local threads")
    c.add_argument("--csv", help="write CSV to FILE ('-' for stdout), row by row as pairs finish")
    c.add_argument("--json", help="write JSON to FILE ('-' for stdout)")
    c.add_argument("--resume", metavar="FILE", help="keep the rows FILE already has and measure the rest "
                   "(FILE is also the CSV output unless --csv names another)")
    c.add_argument("--batch-size", type=int, default=8, help="pairs per task (default 8)")
    c.add_argument("--threads", type=int, help="local threads (default: logical processors)")
    c.add_argument("--send-files", action="store_true", help="send the files' bytes to the workers "
                   "(for files only this machine can read); by default workers read the paths")
    c.add_argument("--worker-wait", type=float, default=dataset.WORKER_WAIT, metavar="SECONDS",
                   help="with --scheduler: how long to wait for a worker when the cluster has none left "
                   f"before stopping with status 3 (default {dataset.WORKER_WAIT:g})")
    c.add_argument("--no-progress", action="store_true", help="no progress bar on stderr")
    c.add_argument("--clips", action="store_true", help="pair two folders' clips (.y4m, .yuv) rather than images "
                   "(files named .y4m or .yuv, --size and --pix-fmt mean clips anyway)")
    c.add_argument("--size", "-s", metavar="WxH", help="frame size of raw .yuv clips (default: the other clip's "
                   "Y4M header), as iqm --size")
    c.add_argument("--pix-fmt", help="sample layout of raw clips: yuv420p (default), yuv420p10le, yuv422p, "
                   "yuv444p, gray, gray16le, ... as iqm --pix-fmt")
    c.add_argument("--all-planes", action="store_true", help=f"clips: {_catalog.titles_where('clip_planes', 'luma')} of U and V too "
                   "(PSNR, MSE and MAE always cover every plane), as iqm --all-planes")
    c.add_argument("--matrix", choices=("bt601", "bt709", "bt2020"), help="clips: SSIMULACRA2's Y'CbCr to R'G'B' "
                   "matrix (default: bt709 above 576 rows or 1024 columns, else bt601), as iqm --matrix")
    c.add_argument("--range", choices=("limited", "full"), help="clips: limited or full range (default: the Y4M "
                   "XCOLORRANGE tag, else limited), as iqm --range")
    sub.add_parser("metrics", help="list the metrics, their options and defaults")
    args = parser.parse_args(argv)
    if args.command == "metrics":
        sys.stdout.write(_catalog.metrics_table())
        return 0
    try:
        return compare_command(args)
    except Stopped as e:
        print(f"iq: {e}", file=sys.stderr)
        return e.status
    except KeyboardInterrupt:  # before or after the measuring: nothing new was written
        print("iq: interrupted (with --csv FILE, --resume FILE measures what is missing)", file=sys.stderr)
        return EXIT_INTERRUPTED
    except (ValueError, OSError, dataset.MissingExtra) as e:
        print(f"iq: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())

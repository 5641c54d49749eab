"""Speed of SSIM and MS-SSIM losses, forward + backward, on (8, 3, 256, 256) float32 CPU tensors in
[0, 1]: iq.torch beside pytorch-msssim and piq in one run, eager and under torch.compile, over a grid
of PyTorch intra-op threads x iq library threads ("default" = what each gets untold).

  PYTHONPATH=python IQ_LIBRARY_PATH=build/release/cpu build/venv/bin/python bench/python/torch_loss_bench.py
  ... --torch-threads default,1,2 --iq-threads default,1,2 --peers        (taskset -c 0,1 for 2 cores)

Each grid cell runs in its own process: the library's pool is sized once, at its first use. Peers
(scripts/python_env.sh --peers) are measured with torch's threads only. Times are the median of
--repeat timed steps after --warmup untimed ones (the first touches every buffer and compiles).
Every row ends with the machine's 1-minute load average when its cell finished (other work on
the machine takes processors from every pool of one thread per processor).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

SHAPE = (8, 3, 256, 256)


def losses(names):
    import torch
    out = {}
    if "iq" in names:
        import iq.torch as iqt
        out["iq ssim"] = iqt.SSIMLoss(data_range=1.0)
        out["iq ms-ssim"] = iqt.MSSSIMLoss(data_range=1.0)
    if "pytorch-msssim" in names:
        import pytorch_msssim as pm
        ssim, ms = pm.SSIM(data_range=1.0, channel=3), pm.MS_SSIM(data_range=1.0, channel=3)
        out["pytorch-msssim ssim"] = lambda x, y: 1 - ssim(x, y)
        out["pytorch-msssim ms-ssim"] = lambda x, y: 1 - ms(x, y)
    if "piq" in names:
        import piq
        out["piq ssim"] = piq.SSIMLoss(data_range=1.0)
        out["piq ms-ssim"] = piq.MultiScaleSSIMLoss(data_range=1.0)
    del torch
    return out


def step_time(fn, x, y, warmup, repeat):
    times = []
    for i in range(warmup + repeat):
        x.grad = None
        t0 = time.perf_counter()
        fn(x, y).backward()
        t1 = time.perf_counter()
        if i >= warmup:
            times.append(t1 - t0)
    return statistics.median(times)


def child(args):
    import torch
    if args.torch_threads != "default":
        torch.set_num_threads(int(args.torch_threads))
    g = torch.Generator().manual_seed(0)
    y = torch.rand(SHAPE, generator=g)
    x = (y + 0.05 * torch.randn(SHAPE, generator=g)).clamp(0, 1).requires_grad_(True)
    rows = []
    for name, fn in losses(args.libs.split(",")).items():
        for mode in args.modes.split(","):
            f = torch.compile(fn, fullgraph=name.startswith("iq")) if mode == "compiled" else fn
            try:
                t = step_time(f, x, y, args.warmup, args.repeat)
            except Exception as e:  # a peer that does not compile is reported, not fatal
                rows.append({"loss": name, "mode": mode, "error": f"{type(e).__name__}: {str(e)[:80]}"})
                continue
            rows.append({"loss": name, "mode": mode, "ms": t * 1e3})
    info = {"torch": torch.get_num_threads()}
    if "iq" in args.libs:
        import iq
        info["iq"] = iq.num_threads()
    print(json.dumps({"threads": info, "rows": rows}))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--torch-threads", default="default")
    p.add_argument("--iq-threads", default="default")
    p.add_argument("--modes", default="eager,compiled")
    p.add_argument("--peers", action="store_true", help="also pytorch-msssim and piq (torch threads only)")
    p.add_argument("--warmup", type=int, default=3)
    p.add_argument("--repeat", type=int, default=15)
    p.add_argument("--libs", default="iq", help=argparse.SUPPRESS)
    p.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        return child(args)
    print(f"{SHAPE} float32, forward + backward, median of {args.repeat}; processors available: "
          f"{len(os.sched_getaffinity(0))}")
    peers = {}
    header = f"{'torch threads':>13} {'iq threads':>10}  {'loss':<24}{'mode':<9}{'ms':>9}  {'load':>5}"
    print(header)
    for tt in args.torch_threads.split(","):
        cells = [(it, "iq") for it in args.iq_threads.split(",")]
        if args.peers:
            cells.append(("-", "pytorch-msssim,piq"))
        for it, libs in cells:
            env = dict(os.environ)
            env.pop("IQ_NUM_THREADS", None)
            if it not in ("default", "-"):
                env["IQ_NUM_THREADS"] = it
            cmd = [sys.executable, __file__, "--child", "--torch-threads", tt, "--modes", args.modes,
                   "--libs", libs, "--warmup", str(args.warmup), "--repeat", str(args.repeat)]
            out = subprocess.run(cmd, env=env, capture_output=True, text=True)
            if out.returncode != 0:
                print(out.stderr[-2000:])
                continue
            result = json.loads(out.stdout.strip().splitlines()[-1])
            load = os.getloadavg()[0]
            th = result["threads"]
            for r in result["rows"]:
                label_it = f"{it}={th['iq']}" if "iq" in th and it == "default" else it
                label_tt = f"{tt}={th['torch']}" if tt == "default" else tt
                value = f"{r['ms']:9.2f}" if "ms" in r else "  " + r["error"]
                print(f"{label_tt:>13} {label_it:>10}  {r['loss']:<24}{r['mode']:<9}{value}  {load:5.1f}", flush=True)
                if "ms" in r:
                    peers.setdefault((tt, r["loss"], r["mode"]), []).append(r["ms"])
    if args.iq_threads.split(",")[0] == "default":
        print("iq's default library threads against its best cell, per torch threads, loss and mode:")
        for (tt, loss, mode), ms in sorted(peers.items()):
            if loss.startswith("iq"):
                print(f"  torch {tt:>7} {mode:<9} {loss:<12} default {ms[0]:8.2f} ms, best {min(ms):8.2f} ms: "
                      f"{ms[0] / min(ms):5.2f}x the best")
    if args.peers:
        print("speed-up of iq (its best cell and its default cell) over each peer, per torch threads and mode:")
        for (tt, loss, mode), ms in sorted(peers.items()):
            if not loss.startswith("iq"):
                continue
            metric = loss.split()[-1]
            for peer in ("pytorch-msssim", "piq"):
                other = peers.get((tt, f"{peer} {metric}", mode)) or peers.get((tt, f"{peer} {metric}", "eager"))
                if other:
                    print(f"  torch {tt:>7} {mode:<9} {metric:<8} over {peer:<15} "
                          f"default {other[0] / ms[0]:6.1f}x  best {other[0] / min(ms):6.1f}x")


if __name__ == "__main__":
    main()

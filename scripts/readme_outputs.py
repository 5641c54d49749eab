#!/usr/bin/env python3
"""Reruns the iqm commands the README quotes and rewrites (or, with --check, checks) the output
printed under each of them.

    scripts/readme_outputs.py [--check] [--iqm PATH] [--readme README.md]

Every ```text block of the README that holds a "$ build/release/tools/iqm ..." line is replayed
in one scratch folder, block after block: the other "$" lines of such a block (ffmpeg making a
clip) run as shell commands and print nothing; each iqm line runs with "--backend cpu -t 2"
added, so that the library line and every digit are those of the baseline build on two threads
on any machine, and what it prints (standard error, then standard output) replaces the lines up
to the next "$" line or the end of the block. --check changes nothing and exits 1, showing the
difference, when the README no longer says what the commands print.
"""
import argparse
import difflib
import os
import shlex
import subprocess
import sys
import tempfile

IQM = "build/release/tools/iqm"
PINNED = ["--backend", "cpu", "-t", "2"]


def blocks(lines):
    """(start, end) line indexes of the ```text blocks' contents."""
    out, start = [], None
    for i, line in enumerate(lines):
        if start is None and line.rstrip() == "```text":
            start = i + 1
        elif start is not None and line.rstrip() == "```":
            out.append((start, i))
            start = None
    return out


def run(command, iqm, work):
    """What one "$" line prints; iqm commands run pinned, others through the shell."""
    words = shlex.split(command)
    if words[0] != IQM:
        subprocess.run(command, shell=True, cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        return None
    done = subprocess.run([iqm] + PINNED + words[1:], cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise SystemExit(f"readme_outputs: '{command}' exited with status {done.returncode}:\n{done.stderr}")
    return (done.stderr + done.stdout).rstrip("\n").split("\n")


def replay(lines, iqm, work):
    out = list(lines)
    for start, end in reversed(blocks(lines)):
        body = lines[start:end]
        if not any(line.startswith("$ " + IQM) for line in body):
            continue
        new = []
        i = 0
        while i < len(body):
            line = body[i]
            i += 1
            if not line.startswith("$ "):
                continue  # output of an earlier run, replaced below
            printed = run(line[2:], iqm, work)
            new.append(line)
            if printed is not None:
                new.extend(printed)
                # A blank line parts one command's output from the next command.
                if any(later.startswith("$ ") for later in body[i:]):
                    new.append("")
        out[start:end] = new
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true", help="change nothing; exit 1 when the README drifted")
    parser.add_argument("--iqm", default=os.path.join(here, "..", IQM), help="the iqm binary to run")
    parser.add_argument("--readme", default=os.path.join(here, "..", "README.md"))
    a = parser.parse_args()
    with open(a.readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    with tempfile.TemporaryDirectory(prefix="readme_outputs_") as work:
        new = replay(lines, os.path.abspath(a.iqm), work)
    if new == lines:
        return 0
    if a.check:
        sys.stdout.writelines(difflib.unified_diff([l + "\n" for l in lines], [l + "\n" for l in new],
                                                   "README.md", "what the commands print now"))
        print("readme_outputs: the README's quoted iqm output differs from what the commands print; "
              "rerun scripts/readme_outputs.py to rewrite it", file=sys.stderr)
        return 1
    with open(a.readme, "w", encoding="utf-8") as f:
        f.write("\n".join(new))
    print(f"readme_outputs: rewrote {a.readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Fails unless every kernel of the real library fits its launch on the given architecture:
threads per block times registers, static shared memory, and no register spills, from ptxas's
report of a compile for that architecture (written by the build, or made here with --compile).

usage: check_fits.py ARCH REPORT_FILE      check a report
       check_fits.py ARCH --compile          compile for ARCH and check
       check_fits.py ARCH --write FILE       compile for ARCH and write the report (build step)
"""
import sys

import resources


def main(argv):
    arch = int(argv[1])
    if argv[2] == "--write":
        with open(argv[3], "w") as f:
            f.write(resources.compile_report(arch))
        return 0
    text = resources.compile_report(arch) if argv[2] == "--compile" else open(argv[2]).read()
    kernels = [k for k in resources.parse(text) if k["arch"] == arch]
    failures = []
    counts = {}
    for k in kernels:
        counts[k["family"]] = counts.get(k["family"], 0) + 1
        for p in resources.fit_problems(k):
            failures.append("%s (sm_%d): %s" % (k["name"], arch, p))
    for family, n in resources.FAMILY_COUNTS.items():
        if counts.get(family, 0) != n:
            failures.append("%s: %d kernels in the report, the library has %d" % (family, counts.get(family, 0), n))
    worst = max(kernels, key=lambda k: k["regs"]) if kernels else None
    if worst:
        occ, which = resources.occupancy(worst)
        print("sm_%d: %d kernels; most registers %d (%s, occupancy %.0f%%, limited by %s); most shared memory %d bytes"
              % (arch, len(kernels), worst["regs"], worst["family"], 100 * occ, which,
                 max(k["smem"] for k in kernels)))
    for f in failures:
        print("DOES NOT FIT: " + f)
    return 1 if failures or not kernels else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

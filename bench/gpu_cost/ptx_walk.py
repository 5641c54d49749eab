"""Walks one PTX kernel thread by thread and counts the instructions each thread executes.

Integer and predicate arithmetic is evaluated (indices, bounds, loop counters, launch geometry);
floating-point values and loaded data stay unknown. A branch on an unknown predicate (a test of a
computed value, such as a clamp) is taken as not taken, the common path, and counted in
`unknown_branches`. Counts are thread instructions: every PTX instruction a thread executes counts
once, guarded ones included; labels, declarations and comments do not count.
"""
import re
from collections import namedtuple

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF

Instr = namedtuple("Instr", "guard neg op dsts srcs")
Counts = namedtuple("Counts", "instructions shared_loads global_loads global_load_bytes global_store_bytes unknown_branches")


def parse_kernels(ptx):
    """{entry name: (param names, instruction list, label -> index)} of every kernel in a PTX text."""
    kernels = {}
    lines = ptx.splitlines()
    i = 0
    while i < len(lines):
        m = re.match(r"\s*\.visible \.entry (\w+)\(", lines[i])
        if not m:
            i += 1
            continue
        name, params = m.group(1), []
        i += 1
        while not lines[i].strip().startswith(")"):
            pm = re.search(r"\.param\s+(?:\.align \d+ )?\.\w+\s+(\w+)", lines[i])
            if pm:
                params.append(pm.group(1))
            i += 1
        body, labels, depth = [], {}, 0
        i += 1
        while i < len(lines):
            line = lines[i].split("//")[0].strip()
            i += 1
            if not line:
                continue
            if line == "{":
                depth += 1
                continue
            if line == "}":
                depth -= 1
                if depth == 0:
                    break
                continue
            lm = re.match(r"(\$\w+):$", line)
            if lm:
                labels[lm.group(1)] = len(body)
                continue
            if line.startswith(".") or not line.endswith(";"):
                continue
            body.append(parse_instruction(line[:-1]))
        kernels[name] = (params, body, labels)
    return kernels


def find_kernel(kernels, pattern):
    """The one kernel of parse_kernels' result whose mangled name matches pattern."""
    names = [n for n in kernels if re.match(pattern, n)]
    if len(names) != 1:
        raise SystemExit("PTX: expected one kernel matching %s, found %s" % (pattern, names))
    return kernels[names[0]]


def parse_instruction(text):
    guard, neg = None, False
    m = re.match(r"@(!?)(%\w+)\s+(.*)", text)
    if m:
        neg, guard, text = m.group(1) == "!", m.group(2), m.group(3)
    parts = text.split(None, 1)
    op = parts[0]
    operands = split_operands(parts[1]) if len(parts) > 1 else []
    if op.startswith(("st.", "bra", "bar", "barrier", "ret", "exit", "red.", "membar", "fence", "call")):
        return Instr(guard, neg, op, [], operands)
    return Instr(guard, neg, op, operands[:1], operands[1:])


def split_operands(text):
    out, depth, cur = [], 0, ""
    for ch in text:
        if ch in "{[":
            depth += 1
        elif ch in "}]":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def signed(v, bits):
    v &= (1 << bits) - 1
    return v - (1 << bits) if v >> (bits - 1) else v


class Walker:
    """Executes one kernel for chosen threads. params: values by position (int, None if unknown, or for
    a structure parameter a dict of its members' values by byte offset)."""

    def __init__(self, kernel, params, block, grid, symbols=None):
        self.names, self.body, self.labels = kernel
        self.param_values = dict(zip(self.names, params))
        self.block, self.grid = block, grid
        self.symbols = symbols or {}

    def value(self, regs, operand):
        if operand.startswith("%"):
            return regs.get(operand)
        if operand.startswith(("{", "[")):
            return None
        if re.match(r"-?0[xX][0-9a-fA-F]+$", operand):
            return int(operand, 16)
        if re.match(r"-?\d+$", operand):
            return int(operand)
        if re.match(r"0[fFdD][0-9a-fA-F]+$", operand):
            return None
        return self.symbols.get(operand, 0)  # shared-memory symbols: a base address

    def run(self, tid, ctaid, limit=10_000_000):
        regs = {"%tid.x": tid[0], "%tid.y": tid[1], "%tid.z": tid[2],
                "%ctaid.x": ctaid[0], "%ctaid.y": ctaid[1], "%ctaid.z": ctaid[2],
                "%ntid.x": self.block[0], "%ntid.y": self.block[1], "%ntid.z": self.block[2],
                "%nctaid.x": self.grid[0], "%nctaid.y": self.grid[1], "%nctaid.z": self.grid[2],
                "%laneid": (tid[0] + self.block[0] * (tid[1] + self.block[1] * tid[2])) % 32}
        n = sh = gl = glb = gsb = unknown = 0
        pc, body = 0, self.body
        while pc < len(body):
            ins = body[pc]
            pc += 1
            n += 1
            if n > limit:
                raise RuntimeError("thread %s of block %s runs past %d instructions" % (tid, ctaid, limit))
            active = True
            if ins.guard is not None:
                g = regs.get(ins.guard)
                if g is None:
                    active = False
                    if ins.op.startswith("bra"):
                        unknown += 1
                else:
                    active = bool(g) != ins.neg
            if not active:
                continue
            op = ins.op
            if op.startswith("ld.shared"):
                sh += 1
            elif op.startswith("ld.global"):
                gl += 1
                glb += access_bytes(op)
            elif op.startswith("st.global"):
                gsb += access_bytes(op)
            if op.startswith("bra"):
                pc = self.labels[ins.srcs[0]]
                continue
            if op in ("ret", "exit"):
                break
            if ins.dsts:
                self.execute(regs, op, ins.dsts[0], ins.srcs)
        return Counts(n, sh, gl, glb, gsb, unknown)

    def execute(self, regs, op, dst, srcs):
        parts = op.split(".")
        if parts[0] == "ld" and parts[1] == "param":
            self.load_param(regs, parts, dst, srcs[0])
            return
        if dst.startswith("{"):
            for d in dst.strip("{}").split(","):
                regs[d.strip()] = None
            return
        parts = op.split(".")
        base = parts[0]
        typ = parts[-1]
        bits = int(re.sub(r"\D", "", typ) or 32) if typ[0] in "subp" and typ != "pred" else 32
        is_int = typ[0] in "sub" or base in ("setp", "selp", "cvta", "mov") and typ[0] != "f"
        if base == "cvt" and not typ.startswith("f") and not parts[-2].startswith("f"):
            src = self.value(regs, srcs[0])
            if src is None:
                regs[dst] = None
                return
            src_bits = int(re.sub(r"\D", "", typ))
            dst_bits = int(re.sub(r"\D", "", parts[-2]))
            src = signed(src, src_bits) if typ[0] == "s" else src & ((1 << src_bits) - 1)
            regs[dst] = src & ((1 << dst_bits) - 1)
            return
        if base == "ld":
            regs[dst] = None
            return
        if typ.startswith("f") or (base == "setp" and parts[-1].startswith("f")):
            regs[dst] = None
            return
        v = [self.value(regs, s) for s in srcs]
        if base in ("and", "or", "xor", "not") and typ == "pred":
            if base == "not":
                regs[dst] = None if v[0] is None else not v[0]
            elif None in v:
                regs[dst] = None
            else:
                regs[dst] = {"and": v[0] and v[1], "or": v[0] or v[1], "xor": v[0] != v[1]}[base]
            return
        if None in v or not is_int:
            regs[dst] = None
            return
        wide = "wide" in parts
        out_bits = 2 * bits if wide else bits
        if typ[0] == "s":
            v = [signed(x, bits) for x in v]
        else:
            v = [x & ((1 << bits) - 1) for x in v]
        r = None
        if base in ("mov", "cvta", "cvt"):
            r = v[0]
        elif base == "add":
            r = v[0] + v[1]
        elif base == "sub":
            r = v[0] - v[1]
        elif base == "mul":
            r = v[0] * v[1]
            if "hi" in parts:
                r >>= bits
        elif base == "mad":
            r = v[0] * v[1] + v[2]
        elif base == "shl":
            r = v[0] << v[1]
        elif base == "shr":
            r = v[0] >> v[1]
        elif base in ("and", "or", "xor"):
            r = {"and": v[0] & v[1], "or": v[0] | v[1], "xor": v[0] ^ v[1]}[base]
        elif base == "not":
            r = ~v[0]
        elif base == "neg":
            r = -v[0]
        elif base in ("min", "max"):
            r = min(v[0], v[1]) if base == "min" else max(v[0], v[1])
        elif base == "div":
            r = int(v[0] / v[1]) if v[1] else None
        elif base == "rem":
            r = (abs(v[0]) % abs(v[1])) * (1 if v[0] >= 0 else -1) if v[1] else None
        elif base == "selp":
            c = regs.get(srcs[2])
            r = None if c is None else (v[0] if c else v[1])
        elif base == "setp":
            cmp = parts[1]
            a, b = v[0], v[1]
            r = {"eq": a == b, "ne": a != b, "lt": a < b, "le": a <= b, "gt": a > b, "ge": a >= b,
                 "lo": a < b, "ls": a <= b, "hi": a > b, "hs": a >= b}.get(cmp)
            if len(srcs) > 2:  # setp.cmp.bop: combine with a predicate
                c = regs.get(srcs[2])
                r = None if c is None or r is None else (r and c if "and" in parts else r or c)
            regs[dst] = r
            return
        regs[dst] = None if r is None else r & ((1 << out_bits) - 1)


    def load_param(self, regs, parts, dst, src):
        """A parameter load: a scalar parameter's value, or members of a structure parameter given as
        {byte offset: value} (a vector load reads consecutive members of the load's width)."""
        name, _, offset = src.strip("[]").partition("+")
        offset = int(offset or 0)
        value = self.param_values.get(name)
        targets = [d.strip() for d in dst.strip("{}").split(",")] if dst.startswith("{") else [dst]
        width = int(re.sub(r"\D", "", parts[-1]) or 32) // 8
        for i, d in enumerate(targets):
            if isinstance(value, dict):
                regs[d] = value.get(offset + i * width)
            else:
                regs[d] = value if offset == 0 and len(targets) == 1 else None


def access_bytes(op):
    parts = op.split(".")
    width = int(re.sub(r"\D", "", parts[-1]) or 32) // 8
    vec = next((int(p[1:]) for p in parts if re.match(r"v\d$", p)), 1)
    return width * vec


def run_block(walker, block, ctaid):
    """Sum of the counts of every thread of one block."""
    total = [0] * 6
    for tz in range(block[2]):
        for ty in range(block[1]):
            for tx in range(block[0]):
                c = walker.run((tx, ty, tz), ctaid)
                total = [a + b for a, b in zip(total, c)]
    return Counts(*total)


def run_grid_classes(walker, block, grid_xy, planes_z, classes):
    """Sum over a whole grid, walking one block per class of identical blocks.

    classes: list of ((cx, cy), number of blocks of that class per plane); cz is 0.
    """
    total = [0] * 6
    for (cx, cy), count in classes:
        c = run_block(walker, block, (cx, cy, 0))
        total = [a + count * planes_z * b for a, b in zip(total, c)]
    return Counts(*total)


def edge_classes(nx, ny):
    """Blocks of a 2-D grid grouped as first / interior / last along each axis."""
    def axis(n):
        if n == 1:
            return [(0, 1)]
        if n == 2:
            return [(0, 1), (1, 1)]
        return [(0, 1), (1, n - 2), (n - 1, 1)]
    return [((x, y), cx * cy) for x, cx in axis(nx) for y, cy in axis(ny)]

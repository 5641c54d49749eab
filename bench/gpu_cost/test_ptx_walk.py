"""The PTX walker against small kernels whose executed instructions are counted by hand."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ptx_walk as pw  # noqa: E402


def kernel(body, params=("k_param_0",)):
    decl = ",\n".join("\t.param .u32 %s" % p for p in params)
    return ".visible .entry k(\n%s\n)\n{\n\t.reg .pred %%p<4>;\n%s\n}\n" % (decl, body)


def walk(body, tid=(0, 0, 0), params=(0,), block=(32, 1, 1), ctaid=(0, 0, 0)):
    k = pw.parse_kernels(kernel(body))["k"]
    return pw.Walker(k, list(params), block, (1, 1, 1)).run(tid, ctaid)


LOOP = """
\tld.param.u32 \t%r1, [k_param_0];
\tmov.u32 \t%r2, 0;
$L__BB0_1:
\tadd.s32 \t%r2, %r2, 1;
\tsetp.lt.s32 \t%p1, %r2, %r1;
\t@%p1 bra \t$L__BB0_1;
\tret;
"""

GUARDED_LOADS = """
\tmov.u32 \t%r1, %tid.x;
\tsetp.gt.u32 \t%p1, %r1, 9;
\t@%p1 bra \t$L__BB0_2;
\tld.global.f32 \t%f1, [%rd1];
\tld.global.v4.f32 \t{%f2, %f3, %f4, %f5}, [%rd1+16];
\tld.shared.f32 \t%f6, [%r1];
$L__BB0_2:
\tst.global.f32 \t[%rd1], %f1;
\tret;
"""

SIGNED = """
\tmov.u32 \t%r1, %tid.x;
\tadd.s32 \t%r2, %r1, -5;
\tsetp.lt.s32 \t%p1, %r2, 0;
\t@%p1 bra \t$L__BB0_2;
\tadd.s32 \t%r3, %r2, 1;
\tadd.s32 \t%r3, %r3, 1;
$L__BB0_2:
\tret;
"""

WIDENED = """
\tmov.u32 \t%r1, %tid.x;
\tadd.s32 \t%r2, %r1, -1;
\tcvt.s64.s32 \t%rd1, %r2;
\tsetp.lt.s64 \t%p1, %rd1, 0;
\t@%p1 bra \t$L__BB0_2;
\tmul.wide.s32 \t%rd2, %r2, 4;
$L__BB0_2:
\tret;
"""

PRODUCT = """
\tmov.u32 \t%r1, %tid.x;
\tmul.wide.u32 \t%rd1, %r1, 1073741824;
\tsetp.gt.u64 \t%p1, %rd1, 4294967295;
\t@%p1 bra \t$L__BB0_2;
\tadd.s32 \t%r2, %r1, 1;
$L__BB0_2:
\tret;
"""

COMPUTED = """
\tsetp.gt.f32 \t%p1, %f1, 0f3F800000;
\t@%p1 bra \t$L__BB0_2;
\tmul.f32 \t%f2, %f1, %f1;
$L__BB0_2:
\tret;
"""

PREDICATED = """
\tmov.u32 \t%r1, %tid.x;
\tsetp.ne.s32 \t%p1, %r1, 3;
\t@%p1 ld.shared.f32 \t%f1, [%r1];
\tret;
"""


@pytest.mark.parametrize("body, tid, params, expected", [
    # 2 + 3 per trip + ret
    (LOOP, 0, (7,), dict(instructions=2 + 3 * 7 + 1)),
    (LOOP, 0, (1,), dict(instructions=2 + 3 + 1)),
    # threads 0..9 load 4 + 16 bytes and one shared value; everyone stores 4
    (GUARDED_LOADS, 9, (0,), dict(instructions=8, global_loads=2, global_load_bytes=20, shared_loads=1,
                                  global_store_bytes=4)),
    (GUARDED_LOADS, 10, (0,), dict(instructions=5, global_loads=0, global_load_bytes=0, shared_loads=0,
                                   global_store_bytes=4)),
    # tid - 5 < 0 as a signed comparison
    (SIGNED, 4, (0,), dict(instructions=5)),
    (SIGNED, 5, (0,), dict(instructions=7)),
    # sign extension of a 32-bit -1 into 64 bits
    (WIDENED, 0, (0,), dict(instructions=6)),
    (WIDENED, 1, (0,), dict(instructions=7)),
    # a widening multiply keeps its 64-bit product: tid * 2^30 passes 2^32 - 1 from tid 4 on
    (PRODUCT, 3, (0,), dict(instructions=6)),
    (PRODUCT, 4, (0,), dict(instructions=5)),
    # a branch on a computed value falls through and is reported
    (COMPUTED, 0, (0,), dict(instructions=4, unknown_branches=1)),
    # a predicated-off load is issued but loads nothing
    (PREDICATED, 3, (0,), dict(instructions=4, shared_loads=0)),
    (PREDICATED, 2, (0,), dict(instructions=4, shared_loads=1)),
])
def test_counts(body, tid, params, expected):
    c = walk(body, tid=(tid, 0, 0), params=params)._asdict()
    assert {k: c[k] for k in expected} == expected


def test_block_sums_threads_and_grid_classes_cover_every_block():
    k = pw.parse_kernels(kernel(GUARDED_LOADS))["k"]
    w = pw.Walker(k, [0], (32, 1, 1), (5, 4, 2))
    block = pw.run_block(w, (32, 1, 1), (0, 0, 0))
    assert block.instructions == 10 * 8 + 22 * 5
    assert block.global_load_bytes == 10 * 20
    classes = pw.edge_classes(5, 4)
    assert sum(n for _, n in classes) == 20
    assert sorted(c for c, _ in classes) == sorted((x, y) for x in (0, 1, 4) for y in (0, 1, 3))
    grid = pw.run_grid_classes(w, (32, 1, 1), (5, 4), 2, classes)
    assert grid.instructions == 40 * block.instructions


def test_parameters_by_position():
    body = "\tld.param.u32 \t%r1, [k_param_1];\n" + LOOP.replace("ld.param.u32 \t%r1, [k_param_0];", "")
    k = pw.parse_kernels(kernel(body, params=("k_param_0", "k_param_1")))["k"]
    assert pw.Walker(k, [100, 3], (1, 1, 1), (1, 1, 1)).run((0, 0, 0), (0, 0, 0)).instructions == 2 + 3 * 3 + 1


STRUCT = """.visible .entry k(
\t.param .align 8 .b8 k_param_0[16]
)
{
\t.reg .pred %p<4>;
\tld.param.v2.u32 \t{%r1, %r3}, [k_param_0+8];
\tmov.u32 \t%r2, 0;
$L__BB0_1:
\tadd.s32 \t%r2, %r2, 1;
\tsetp.lt.s32 \t%p1, %r2, %r3;
\t@%p1 bra \t$L__BB0_1;
\tret;
}
"""


def test_structure_parameters_by_member_offset():
    k = pw.parse_kernels(STRUCT)["k"]
    # The loop runs to the member at byte 12 (the second lane of the vector load from byte 8).
    assert pw.Walker(k, [{8: 1, 12: 5}], (1, 1, 1), (1, 1, 1)).run((0, 0, 0), (0, 0, 0)).instructions == 2 + 3 * 5 + 1
    # A member not given is unknown: the loop's branch falls through after one trip.
    c = pw.Walker(k, [{8: 1}], (1, 1, 1), (1, 1, 1)).run((0, 0, 0), (0, 0, 0))
    assert c.instructions == 2 + 3 + 1 and c.unknown_branches == 1

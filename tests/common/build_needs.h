// What the CPU build a kernel-test executable links needs of the processor (build_guard.cpp):
// 0 nothing, 2 AVX2 and FMA, 3 AVX-512. Lets a test know which of a build's vector paths must exist.
#pragma once

int iq_test_build_needs();

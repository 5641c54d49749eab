// The processor's vector intrinsics, for every file of the library that uses them. GCC 12's
// AVX-512 headers fill the unused source of unmasked operations with a self-initialised
// "undefined" vector, which its own uninitialised-value analysis then reports at every use; the
// reports point into the header and say nothing about our code, so they are silenced there only.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#else
#include <immintrin.h>
#endif

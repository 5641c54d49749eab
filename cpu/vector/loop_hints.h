// Loop hints GCC reads. Other compilers (the fuzz targets build the library with clang) would
// warn about a pragma they do not know, so they get nothing.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define IQ_IVDEP _Pragma("GCC ivdep")
#else
#define IQ_IVDEP
#endif

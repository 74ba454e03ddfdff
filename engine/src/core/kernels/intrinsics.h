// <immintrin.h>, as the kernels include it. GCC 12's AVX-512 headers fill
// some results from their _mm512_undefined_* helpers, which it then reports
// as "may be used uninitialized" at every use inlined into a kernel (a
// fault of those headers, which later GCC releases mend): the reports are
// kept out of the header's own lines alone, so that the kernels' own code
// is still checked.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

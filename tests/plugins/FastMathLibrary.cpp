// A library built with -ffast-math, as a plug-in's node may open one at build-up
// (ModesPlugin.cpp's "opensFastMath"). On x86, linking with -ffast-math adds an initialiser that
// sets flush-to-zero and denormals-are-zero for the thread that loads the library; since GCC 13 no
// longer links it into shared libraries, the library carries its own, which does the same.
#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>

__attribute__((constructor)) static void FlushDenormalsToZero() { _mm_setcsr(_mm_getcsr() | 0x8040); }
#endif

extern "C" __attribute__((visibility("default"))) float CorvaneFastMathScale(float x) { return x * 0.5f; }

#pragma once

#include <cstdint>

namespace kemra::dsp {

// out[i] = powf(bases[i], exponent) for i < count, bit for bit what the C library's powf returns,
// except that a NaN base gives a NaN (the dynamics laws mark idle samples with NaN and never use
// those results). `out` may be `bases`.
//
// The power function is most of the dynamics effects' time, and the library evaluates it one
// argument at a time. On x86-64 with AVX2 and FMA, GNU libc's powf is a short double-precision
// computation over two small tables; the same operations on four arguments at once give the same
// bits. That path is taken only after it has reproduced the library on a set of hard and random
// arguments in this process (so a different C library, or one whose variant differs, falls back
// to calling powf), and only for ordinary arguments: zero, subnormal, negative, infinite bases,
// special exponents and results near overflow or underflow go to the library itself.
void library_powf_many(const float* bases, float exponent, float* out, std::uint64_t count);

// Whether library_powf_many runs four arguments at a time here (for tests and benchmarks).
bool library_powf_is_vectorised();

}  // namespace kemra::dsp

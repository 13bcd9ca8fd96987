#pragma once

#include <cstdint>

// The C library's powf, sinf, sincosf, tanf and tanhf over arrays, bit for bit what the library
// returns.
//
// They are most of the time of the effects that call them on every sample (the dynamics' gain
// laws, the modulation effects' sweeps and pan laws, the distortion's curve), and the library
// evaluates them one argument at a time. On x86-64, GNU libc's versions are short computations
// over small tables and polynomials: in double precision with fused multiply-adds where the
// processor has FMA (powf, sinf, sincosf), or in plain single precision (tanf, tanhf). The same
// operations on four or eight arguments at once in AVX2 registers give the same bits. That path
// is taken only on a processor with AVX2 and FMA, and only after it has reproduced the library on
// a set of hard and random arguments in this process (so a different C library, or a variant
// that differs, falls back to calling the library), and only for ordinary arguments: everything
// else goes to the library itself.
namespace kemra::dsp {

// out[i] = powf(bases[i], exponent) for i < count, except that a NaN base gives a NaN (the
// dynamics laws mark idle samples with NaN and never use those results). `out` may be `bases`.
void library_powf_many(const float* bases, float exponent, float* out, std::uint64_t count);

// out[i] = sinf(angles[i]) for i < count. `out` may be `angles`.
void library_sinf_many(const float* angles, float* out, std::uint64_t count);

// sincosf(angles[i], &sines[i], &cosines[i]) for i < count. Either output may be `angles`.
void library_sincosf_many(const float* angles, float* sines, float* cosines, std::uint64_t count);

// out[i] = tanhf(values[i]) for i < count. `out` may be `values`.
void library_tanhf_many(const float* values, float* out, std::uint64_t count);

// out[i] = tanf(angles[i]) for i < count. `out` may be `angles`.
void library_tanf_many(const float* angles, float* out, std::uint64_t count);

// Whether each runs lane-wise here (for tests and benchmarks).
bool library_powf_is_vectorised();
bool library_sinf_is_vectorised();
bool library_sincosf_is_vectorised();
bool library_tanhf_is_vectorised();
bool library_tanf_is_vectorised();

}  // namespace kemra::dsp

// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>

#include "api.hpp"

// The C library's powf, sinf, sincosf, tanf and tanhf over arrays, bit for bit what the library
// returns.
//
// They are most of the time of the effects that call them on every sample (the dynamics' gain
// laws, the modulation effects' sweeps and pan laws, the distortion's curve), and the library
// evaluates them one argument at a time. On x86-64, GNU libc's versions are short computations
// over small tables and polynomials: in double precision (powf, sinf, sincosf; with fused
// multiply-adds or without, see LibraryVariant) or in plain single precision (tanf, tanhf). The
// same operations on four or eight arguments at once in AVX2 registers give the same bits. That
// path is taken only on a processor with AVX2 and FMA, only for the variant the library uses
// here, and only after it has reproduced the library in this process on a set of hard and random
// arguments that includes every angle where the two variants differ and such bases for the
// exponents the effects use by default (so a different C library, or a variant that differs,
// falls back to calling the library). Special arguments (zero,
// infinities, NaN, results near overflow, ...) go to the library itself, chosen by their value
// alone: an argument's result never depends on its position in a batch, so results do not depend
// on how a stream is cut into calls.
namespace kemra::dsp {

// out[i] = powf(bases[i], exponent) for i < count, except that a NaN base gives a NaN (the
// dynamics laws mark idle samples with NaN and never use those results). `out` may be `bases`.
KEMRA_API void library_powf_many(const float* bases, float exponent, float* out, std::uint64_t count);

// out[i] = sinf(angles[i]) for i < count. `out` may be `angles`.
KEMRA_API void library_sinf_many(const float* angles, float* out, std::uint64_t count);

// sincosf(angles[i], &sines[i], &cosines[i]) for i < count. Either output may be `angles`.
KEMRA_API void library_sincosf_many(const float* angles, float* sines, float* cosines, std::uint64_t count);

// out[i] = tanhf(values[i]) for i < count. `out` may be `values`.
KEMRA_API void library_tanhf_many(const float* values, float* out, std::uint64_t count);

// out[i] = tanf(angles[i]) for i < count. `out` may be `angles`.
KEMRA_API void library_tanf_many(const float* angles, float* out, std::uint64_t count);

// GNU libc has two variants of powf, sinf and sincosf, picked when it is loaded by what the
// processor offers and what the glibc.cpu.hwcaps tunable leaves active: one computes a * b + c
// with one rounding (fused multiply-adds), the other with two. Their results differ for a few
// arguments, so the lane-wise path reproduces the one the library in this process uses, and
// falls back to the library where that is unknown (another C library, or a GNU libc before 2.33,
// which cannot say).
enum class LibraryVariant { kFused, kUnfused, kUnknown };
KEMRA_API LibraryVariant library_variant();

// The C library in this process: "glibc" and its version ("2.36"), or "unknown" and "".
KEMRA_API const char* c_library_name();
KEMRA_API const char* c_library_version();

// For the exhaustive checker (scripts/check_library_math.sh): the lane-wise reproductions of
// both variants (`fused` or not), whichever one the library here uses, with no start-up check;
// special arguments still go to the library. False, with nothing written, where this processor
// cannot run them.
KEMRA_API bool lane_wise_powf_many(bool fused, const float* bases, float exponent, float* out,
                                   std::uint64_t count);
KEMRA_API bool lane_wise_sinf_many(bool fused, const float* angles, float* out, std::uint64_t count);
KEMRA_API bool lane_wise_sincosf_many(bool fused, const float* angles, float* sines, float* cosines,
                                      std::uint64_t count);

// Whether each runs lane-wise here (for tests and benchmarks).
KEMRA_API bool library_powf_is_vectorised();
KEMRA_API bool library_sinf_is_vectorised();
KEMRA_API bool library_sincosf_is_vectorised();
KEMRA_API bool library_tanhf_is_vectorised();
KEMRA_API bool library_tanf_is_vectorised();

}  // namespace kemra::dsp

// SPDX-License-Identifier: BSD-3-Clause
// The part of the lane-wise library functions (library_math.hpp) chosen once per process: which of
// GNU libc's two variants of powf, sinf and sincosf is bound here, whether this processor runs
// the lane-wise code, and the arguments of the start-up checks that must reproduce the library
// before a lane-wise path is taken. The functions themselves are one file each:
// library_math_pow.cpp (powf), library_math_sin.cpp (sinf and sincosf, which share the
// reduction), library_math_tan.cpp (tanf) and library_math_tanh.cpp (tanhf with its expm1f); each
// names the public source of its algorithm and tables.
#include "dsp/library_math.hpp"

#include <cstring>
#include <vector>

#include "dsp/library_math_lanes.hpp"

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#if __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define KEMRA_LIBRARY_FEATURES 1
#endif
#endif

namespace kemra::dsp {
namespace library_math_detail {

std::vector<float> check_arguments(std::size_t count, const std::vector<BitRange>& ranges) {
    std::vector<float> values(count);
    std::uint32_t state = 0x2545f491u;
    for (std::size_t n = 0; n < count; ++n) {
        state = state * 1664525u + 1013904223u;
        const BitRange& range = ranges[n % ranges.size()];
        const std::uint32_t bits = range.first + state % range.span;
        std::memcpy(&values[n], &bits, sizeof bits);
    }
    return values;
}

// Every angle where the library's two variants of sincosf give different results, a sine or a
// cosine (found by scripts/check_library_math.sh over all 2^32 floats; those of sinf are among
// them), so that the wrong variant never passes the checks below.
constexpr std::uint32_t kVariantAngles[] = {
    0x418a3adbu, 0x418a3adcu, 0x418a3addu, 0x418a3adeu, 0x41bc76d9u, 0x4202eb4bu, 0x4255b0a9u,
    0x42687a55u, 0x4280ce28u, 0x42870e40u, 0x42a35c07u, 0x42a35d44u, 0x42a97360u, 0x42c55faau,
    0x42cf5854u, 0x42d8d23eu, 0x42e87a55u, 0xc18a3adbu, 0xc18a3adcu, 0xc18a3addu, 0xc18a3adeu,
    0xc1bc76d9u, 0xc202eb4bu, 0xc255b0a9u, 0xc2687a55u, 0xc280ce28u, 0xc2870e40u, 0xc2a35c07u,
    0xc2a35d44u, 0xc2a97360u, 0xc2c55faau, 0xc2cf5854u, 0xc2d8d23eu, 0xc2e87a55u,
};

std::vector<float> check_angles() {
    std::vector<float> angles = check_arguments(24576, {{0x3c000000u, 0x05000000u},
                                                        {0xbc000000u, 0x05000000u},
                                                        {0x38000000u, 0x0af00000u},
                                                        {0x00000000u, 0x7f800000u},
                                                        {0x80000000u, 0x7f800000u},
                                                        {0x3f490fd0u, 0x40u}});
    for (const std::uint32_t bits : kVariantAngles) {
        float angle = 0.0f;
        std::memcpy(&angle, &bits, sizeof angle);
        angles.push_back(angle);
    }
    return angles;
}

bool processor_runs_lane_wise() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace library_math_detail

LibraryVariant library_variant() {
#if defined(KEMRA_LIBRARY_FEATURES)
    // GNU libc binds powf, sinf, cosf and sincosf once, when the library is loaded, to its fused
    // variant where the processor's FMA and AVX2 are both active, otherwise to the plain SSE2
    // one. Active means present and not masked by the glibc.cpu.hwcaps tunable, and these are
    // the bits its selection tests.
    return CPU_FEATURE_ACTIVE(FMA) && CPU_FEATURE_ACTIVE(AVX2) ? LibraryVariant::kFused
                                                               : LibraryVariant::kUnfused;
#else
    return LibraryVariant::kUnknown;
#endif
}

const char* c_library_name() {
#if defined(__GLIBC__)
    return "glibc";
#else
    return "unknown";
#endif
}

const char* c_library_version() {
#if defined(__GLIBC__)
    return gnu_get_libc_version();
#else
    return "";
#endif
}

}  // namespace kemra::dsp

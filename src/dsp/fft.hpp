// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>

#include "api.hpp"
#include "memory/allocation.hpp"

// Real discrete Fourier transforms of power-of-two sizes from 64 to 65,536 in single precision.
//
// Forward: spectrum[k] = sum over t of x[t] e^(-2 pi i k t / N) for k = 0 .. N/2, unnormalised;
// N/2 + 1 complex bins, interleaved re, im (N + 2 floats), the layout of numpy.fft.rfft.
// Inverse: x[t] = (1/N) sum over all N bins (the upper half the conjugates of the lower), the
// scaling of numpy.fft.irfft, so inverse(forward(x)) is x up to rounding. The imaginary parts of
// bins 0 and N/2 are ignored, as a real signal's are zero.
//
// The work is a complex transform of N/2 points on the even and odd samples taken as real and
// imaginary parts (radix-4 Stockham stages, one radix-2 stage when log2(N/2) is odd), and one
// pass that separates the two spectra (its reverse before the inverse transform).
//
// Two paths give the same bits: AVX2 (eight lanes, taken where the processor has it) and SSE2
// (four lanes). Each value goes through the same IEEE operations in the same order whichever lanes
// carry it, products are rounded before they are added (the core compiles with no contraction), and
// the twiddle factors come from plain double arithmetic at plan time, not from the C library, so
// the tables are the same on every machine. A NaN or an infinity in the input makes non-finite
// every bin whose sum takes its sample with a factor other than exactly 0 (all of them, but for
// the real part of bin N/4, which takes only the even samples, and its imaginary part only the
// odd ones, and the imaginary parts of bins 0 and N/2, which are always 0); a NaN in a bin makes every sample
// of the inverse NaN. Which NaN payload comes out is not part of the contract.
namespace kemra::dsp {

// kAuto is AVX2 where the processor has it; kAvx2 where it has not runs the baseline.
enum class FftPath { kAuto, kAvx2, kBaseline };

// Whether this processor runs the AVX2 path (what kAuto takes).
KEMRA_API bool fft_avx2_available();

class KEMRA_API FftPlan {
public:
    static constexpr std::uint32_t kMinSize = 64;
    static constexpr std::uint32_t kMaxSize = 65536;
    static bool valid_size(std::uint64_t n);

    // The tables for size `n` (throws std::invalid_argument for a size outside the list above),
    // in one allocation checked against the memory budget like any state (a refusal names
    // `request` where one is given). A plan is only read by the transforms, so one plan serves
    // any number of threads, each with its own scratch.
    explicit FftPlan(std::uint32_t n, const StateRequest* request = nullptr);

    std::uint32_t size() const { return n_; }
    // Floats of scratch a transform needs (2N + 96), and of a spectrum (N + 2).
    std::uint64_t scratch_floats() const { return 2 * std::uint64_t{n_} + 96; }
    std::uint64_t spectrum_floats() const { return std::uint64_t{n_} + 2; }

    // `in` holds N samples, `spectrum` receives N + 2 floats. No two of the buffers may overlap.
    void forward(const float* in, float* spectrum, float* scratch, FftPath path = FftPath::kAuto) const;
    // `spectrum` holds N + 2 floats (it is only read), `out` receives N samples.
    void inverse(const float* spectrum, float* out, float* scratch, FftPath path = FftPath::kAuto) const;

    // The layout of the tables, for the two paths' code.
    struct Stage {
        std::uint32_t n;       // the length of the sub-transforms this stage splits
        std::uint32_t stride;  // the distance of their elements
        std::uint64_t table;   // offset of its twiddles: w1 re, w1 im, w2 re, w2 im, w3 re, w3 im, n/4 each
    };

private:
    void run(bool inverse, const float* in, float* out, float* scratch, FftPath path) const;

    std::uint32_t n_;
    std::uint32_t stage_count_ = 0;
    Stage stages_[8] = {};
    std::uint64_t real_table_ = 0;  // N/4 values of cos, then of -sin, of 2 pi k / N
    ZeroedArray<float> tables_;
};

// The one plan of size `n` the process keeps, made on first use and never freed (a plan of
// every size together is under a megabyte): building a plan costs more than transforming a short
// clip, and effects built call after call would otherwise pay it every time. Plans are only read,
// so any number of effects and threads share one. Taken without a lock, so a forked child can
// take it whatever the parent's threads were doing.
KEMRA_API const FftPlan& shared_fft_plan(std::uint32_t n, const StateRequest* request = nullptr);

}  // namespace kemra::dsp

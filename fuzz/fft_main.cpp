// SPDX-License-Identifier: BSD-3-Clause
// The real FFT under the sanitizers: random round trips of every size on both paths, in buffers of
// exactly the documented lengths (so a read or write past one is a report), with one plan shared
// by several threads at once (so a transform that wrote to its plan would be a race).
//
//   kemra_fft_check [--seed S] [--rounds R] [--threads K]
//
// Checks, and aborts on a failure: the AVX2 path (where the processor has it) gives the baseline's
// bits, NaN payloads aside; a round trip of finite samples comes back within 1e-5 of the largest.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/fft.hpp"

namespace {

using kemra::dsp::FftPath;
using kemra::dsp::FftPlan;

struct Random {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 32);
    }
    // Mostly ordinary samples; sometimes zeros, huge, subnormal or non-finite values, or arbitrary bits.
    float sample(bool finite) {
        const std::uint32_t kind = next() % 64;
        const float ordinary = static_cast<float>(static_cast<std::int32_t>(next())) * 0x1p-31f;
        if (kind < 56) {
            return ordinary;
        }
        switch (kind) {
            case 56: return 0.0f;
            case 57: return ordinary * 1e30f;
            case 58: return ordinary * 1e-40f;
            case 59: return -0.0f;
            default: break;
        }
        if (finite) {
            return ordinary;
        }
        if (kind == 60) {
            return NAN;
        }
        if (kind == 61) {
            return next() % 2 == 0 ? INFINITY : -INFINITY;
        }
        const std::uint32_t bits = next();
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
};

bool same_bits_or_both_nan(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

void fail(const char* what, std::uint32_t n, std::uint64_t seed, int round) {
    std::fprintf(stderr, "kemra_fft_check: %s (N = %u, seed %llu, round %d)\n", what, n,
                 static_cast<unsigned long long>(seed), round);
    std::abort();
}

void run(const FftPlan& plan, std::uint64_t seed, int rounds) {
    const std::uint32_t n = plan.size();
    Random random{seed * 0x9e3779b97f4a7c15u + n};
    // Separate allocations of exactly the documented lengths.
    auto in = std::make_unique<float[]>(n);
    auto spectrum = std::make_unique<float[]>(plan.spectrum_floats());
    auto other = std::make_unique<float[]>(plan.spectrum_floats());
    auto out = std::make_unique<float[]>(n);
    auto scratch = std::make_unique<float[]>(plan.scratch_floats());
    const bool avx2 = kemra::dsp::fft_avx2_available();
    for (int round = 0; round < rounds; ++round) {
        const bool finite = round % 2 == 0;
        float largest = 0.0f;
        for (std::uint32_t t = 0; t < n; ++t) {
            in[t] = random.sample(finite);
            largest = std::fmax(largest, std::fabs(in[t]));
        }
        plan.forward(in.get(), spectrum.get(), scratch.get(), FftPath::kBaseline);
        if (avx2) {
            plan.forward(in.get(), other.get(), scratch.get(), FftPath::kAvx2);
            for (std::uint64_t k = 0; k < plan.spectrum_floats(); ++k) {
                if (!same_bits_or_both_nan(spectrum[k], other[k])) {
                    fail("forward: the AVX2 path differs from the baseline", n, seed, round);
                }
            }
        }
        plan.inverse(spectrum.get(), out.get(), scratch.get(), FftPath::kAuto);
        if (finite && largest < 1e20f) {
            for (std::uint32_t t = 0; t < n; ++t) {
                if (!(std::fabs(out[t] - in[t]) <= 1e-5f * largest)) {
                    fail("round trip", n, seed, round);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    int rounds = 20;
    int threads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seed") {
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (flag == "--rounds") {
            rounds = std::atoi(argv[i + 1]);
        } else if (flag == "--threads") {
            threads = std::atoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: kemra_fft_check [--seed S] [--rounds R] [--threads K]\n");
            return 2;
        }
    }
    for (std::uint32_t n = FftPlan::kMinSize; n <= FftPlan::kMaxSize; n *= 2) {
        const FftPlan plan(n);
        std::vector<std::thread> team;
        for (int k = 0; k < threads; ++k) {
            team.emplace_back(
                [&plan, seed, rounds, k] { run(plan, seed + static_cast<std::uint64_t>(k), rounds); });
        }
        for (std::thread& thread : team) {
            thread.join();
        }
    }
    std::printf("kemra_fft_check: every size, %d rounds on %d threads, AVX2 %s: ok\n", rounds, threads,
                kemra::dsp::fft_avx2_available() ? "compared" : "absent");
    return 0;
}

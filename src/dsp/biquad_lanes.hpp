// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>

#include "dsp/biquad.hpp"
#include "dsp/lanes.hpp"

namespace kemra::dsp {

// The states of up to four sections side by side, one per lane.
struct BiquadStateLanes {
    Float4 z1 = {0.0f, 0.0f, 0.0f, 0.0f};
    Float4 z2 = {0.0f, 0.0f, 0.0f, 0.0f};

    // Lane l from states[l * spacing], for kLanes lanes.
    template <int kLanes>
    static BiquadStateLanes gather(const BiquadState* states, std::uint64_t spacing = 1) {
        BiquadStateLanes s;
        for (int l = 0; l < kLanes; ++l) {
            s.z1[l] = states[static_cast<std::uint64_t>(l) * spacing].z1;
            s.z2[l] = states[static_cast<std::uint64_t>(l) * spacing].z2;
        }
        return s;
    }

    template <int kLanes>
    void scatter(BiquadState* states, std::uint64_t spacing = 1) const {
        for (int l = 0; l < kLanes; ++l) {
            states[static_cast<std::uint64_t>(l) * spacing] = {z1[l], z2[l]};
        }
    }
};

// Coefficients per lane (the same in every lane, or one section's per lane) and biquad_step
// lane-wise: every lane performs the scalar step's operations in its order.
struct BiquadLanes {
    Float4 b0 = {0.0f, 0.0f, 0.0f, 0.0f};
    Float4 b1 = b0;
    Float4 b2 = b0;
    Float4 a1 = b0;
    Float4 a2 = b0;

    BiquadLanes() = default;
    explicit BiquadLanes(const BiquadCoefficients& k)
        : b0(broadcast4(k.b0)),
          b1(broadcast4(k.b1)),
          b2(broadcast4(k.b2)),
          a1(broadcast4(k.a1)),
          a2(broadcast4(k.a2)) {}

    void set_lane(int lane, const BiquadCoefficients& k) {
        b0[lane] = k.b0;
        b1[lane] = k.b1;
        b2[lane] = k.b2;
        a1[lane] = k.a1;
        a2[lane] = k.a2;
    }

    Float4 step(BiquadStateLanes& s, const Float4& x) const {
        const Float4 y = b0 * x + s.z1;
        s.z1 = (b1 * x - a1 * y) + s.z2;
        s.z2 = b2 * x - a2 * y;
        return y;
    }
};

}  // namespace kemra::dsp

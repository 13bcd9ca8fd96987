// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>

#include "api.hpp"

namespace kemra {

// The state and increment of numpy.random.PCG64(numpy.random.SeedSequence([a, b])), each as its
// (high, low) 64-bit words.
struct Pcg64State {
    std::uint64_t state_high;
    std::uint64_t state_low;
    std::uint64_t inc_high;
    std::uint64_t inc_low;
};

KEMRA_API Pcg64State pcg64_seeded(std::uint64_t a, std::uint64_t b);

}  // namespace kemra

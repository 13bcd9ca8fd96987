// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>

#include "api.hpp"

namespace kemra {

// y = a + n x g over `count` samples, with g setting the noise snr_db below the audio by RMS (both
// mean squares summed in double, g rounded to float); false, with nothing written, when either
// has no level to set it by. y may be a.
KEMRA_API bool mix_at_snr(const float* a, const float* n, float* y, std::size_t count, double snr_db);

}  // namespace kemra

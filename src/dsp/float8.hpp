// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstring>

namespace kemra::dsp {

// Eight floats handled as one value; the compiler maps it onto the widest vector unit it may use.
// Lane-wise arithmetic rounds exactly as the scalar operations do.
using Float8 = float __attribute__((vector_size(32)));

// p[0..8) *= factors, lane by lane. The vector is passed by reference: passing it by value would
// depend on whether the build enables AVX.
inline void multiply8(float* p, const Float8& factors) {
    Float8 v;
    std::memcpy(&v, p, sizeof v);
    v *= factors;
    std::memcpy(p, &v, sizeof v);
}

}  // namespace kemra::dsp

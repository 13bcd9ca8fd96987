// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <cstring>

#include <emmintrin.h>

namespace kemra::dsp {

// Four floats handled as one SSE value, one lane per channel. Lane-wise arithmetic performs, in
// every lane, exactly the IEEE operation the scalar code performs, so a loop that runs channels
// side by side in lanes gives each channel the bits it would get alone.
using Float4 = float __attribute__((vector_size(16)));
// What a lane-wise comparison of two Float4 gives: all ones where it holds, else 0.
using Int4 = std::int32_t __attribute__((vector_size(16)));

inline Float4 broadcast4(float value) {
    return Float4{value, value, value, value};
}

// Whether a comparison held in any lane (or, for a scalar comparison, held).
inline bool any_set(const Int4& mask) {
    return _mm_movemask_ps(_mm_castsi128_ps(__m128i(mask))) != 0;
}
inline bool any_set(bool holds) {
    return holds;
}

// |v| lane by lane: the sign bit cleared, as fabs does.
inline Float4 abs4(const Float4& v) {
    return Float4(Int4(v) & 0x7fffffff);
}

// The first kLanes floats at `p` into the low lanes; the other lanes are 0, so they never hold a
// NaN or a denormal that could slow the arithmetic down.
template <int kLanes>
inline Float4 load_lanes(const float* p) {
    static_assert(kLanes >= 1 && kLanes <= 4);
    if constexpr (kLanes == 4) {
        return Float4(_mm_loadu_ps(p));
    } else if constexpr (kLanes == 2) {
        return Float4(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
    } else if constexpr (kLanes == 1) {
        return Float4(_mm_load_ss(p));
    } else {
        return Float4(_mm_movelh_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))),
                                    _mm_load_ss(p + 2)));
    }
}

template <int kLanes>
inline void store_lanes(float* p, const Float4& v) {
    static_assert(kLanes >= 1 && kLanes <= 4);
    if constexpr (kLanes == 4) {
        _mm_storeu_ps(p, __m128(v));
    } else if constexpr (kLanes == 2) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_castps_si128(__m128(v)));
    } else {
        std::memcpy(p, &v, kLanes * sizeof(float));
    }
}

// Calls body.template operator()<kLanes>(c) for the channels [first, end) of a channel-group
// step: four at a time, then the remaining one to three together.
template <class Body>
inline void for_lane_groups(std::int32_t first, std::int32_t end, Body&& body) {
    std::int32_t c = first;
    for (; end - c >= 4; c += 4) {
        body.template operator()<4>(c);
    }
    switch (end - c) {
        case 3: body.template operator()<3>(c); break;
        case 2: body.template operator()<2>(c); break;
        case 1: body.template operator()<1>(c); break;
        default: break;
    }
}

// The value lane-wise: an envelope, or a gain, of kLanes channels from `first` on, as read by
// `load(channel)`; the other lanes are 0.
template <int kLanes, class Load>
inline Float4 gather_lanes(std::int32_t first, Load&& load) {
    Float4 v = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int l = 0; l < kLanes; ++l) {
        v[l] = load(first + l);
    }
    return v;
}

template <int kLanes, class Store>
inline void scatter_lanes(std::int32_t first, const Float4& v, Store&& store) {
    for (int l = 0; l < kLanes; ++l) {
        store(first + l, v[l]);
    }
}

}  // namespace kemra::dsp

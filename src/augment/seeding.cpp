// SPDX-License-Identifier: BSD-3-Clause
//
// NumPy's seeding of PCG64 from SeedSequence([a, b]), worked out here because the interpreter
// spends several times longer on it than on the rest of drawing a clip's augmentation. The
// algorithm and its constants are NumPy's (numpy/random/bit_generator.pyx, SeedSequence, after
// Melissa E. O'Neill's seed_seq alternative; numpy/random/src/pcg64: pcg64_set_seed), under the
// MIT License: see NOTICE. The tests compare the result with NumPy's for many seeds.
#include "augment/seeding.hpp"

#include <cstdint>
#include <vector>

namespace kemra {
namespace {

constexpr std::uint32_t kInitA = 0x43b0d7e5u;
constexpr std::uint32_t kMultA = 0x931e8875u;
constexpr std::uint32_t kInitB = 0x8b51f9ddu;
constexpr std::uint32_t kMultB = 0x58f38dedu;
constexpr std::uint32_t kMixMultL = 0xca01f9ddu;
constexpr std::uint32_t kMixMultR = 0x4973f715u;
constexpr int kXShift = 16;
constexpr std::size_t kPoolSize = 4;

std::uint32_t hashmix(std::uint32_t value, std::uint32_t& hash_const) {
    value ^= hash_const;
    hash_const *= kMultA;
    value *= hash_const;
    value ^= value >> kXShift;
    return value;
}

std::uint32_t mix(std::uint32_t x, std::uint32_t y) {
    std::uint32_t result = kMixMultL * x - kMixMultR * y;
    result ^= result >> kXShift;
    return result;
}

// A whole number as SeedSequence takes it: its 32-bit words, least significant first, and one
// word for 0.
void append_words(std::vector<std::uint32_t>& words, std::uint64_t n) {
    words.push_back(static_cast<std::uint32_t>(n));
    if (n >> 32 != 0) {
        words.push_back(static_cast<std::uint32_t>(n >> 32));
    }
}

__extension__ typedef unsigned __int128 Pcg128;

constexpr Pcg128 kPcgMultiplier =
    (static_cast<Pcg128>(2549297995355413924ULL) << 64) | 4865540595714422341ULL;

}  // namespace

Pcg64State pcg64_seeded(std::uint64_t a, std::uint64_t b) {
    std::vector<std::uint32_t> entropy;
    append_words(entropy, a);
    append_words(entropy, b);

    std::uint32_t pool[kPoolSize];
    std::uint32_t hash_const = kInitA;
    for (std::size_t i = 0; i < kPoolSize; ++i) {
        pool[i] = hashmix(i < entropy.size() ? entropy[i] : 0u, hash_const);
    }
    for (std::size_t src = 0; src < kPoolSize; ++src) {
        for (std::size_t dst = 0; dst < kPoolSize; ++dst) {
            if (src != dst) {
                pool[dst] = mix(pool[dst], hashmix(pool[src], hash_const));
            }
        }
    }
    for (std::size_t src = kPoolSize; src < entropy.size(); ++src) {
        for (std::size_t dst = 0; dst < kPoolSize; ++dst) {
            pool[dst] = mix(pool[dst], hashmix(entropy[src], hash_const));
        }
    }

    // generate_state(4, uint64): eight words from the pool in turn, read as four little-endian
    // 64-bit values.
    std::uint64_t values[4];
    std::uint32_t state_const = kInitB;
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint32_t word = pool[i % kPoolSize];
        word ^= state_const;
        state_const *= kMultB;
        word *= state_const;
        word ^= word >> kXShift;
        if (i % 2 == 0) {
            values[i / 2] = word;
        } else {
            values[i / 2] |= static_cast<std::uint64_t>(word) << 32;
        }
    }

    const Pcg128 initstate = (static_cast<Pcg128>(values[0]) << 64) | values[1];
    const Pcg128 initseq = (static_cast<Pcg128>(values[2]) << 64) | values[3];
    const Pcg128 inc = (initseq << 1u) | 1u;
    Pcg128 state = 0;
    state = state * kPcgMultiplier + inc;
    state += initstate;
    state = state * kPcgMultiplier + inc;
    return {static_cast<std::uint64_t>(state >> 64), static_cast<std::uint64_t>(state),
            static_cast<std::uint64_t>(inc >> 64), static_cast<std::uint64_t>(inc)};
}

}  // namespace kemra

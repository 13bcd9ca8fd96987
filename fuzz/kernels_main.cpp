// SPDX-License-Identifier: BSD-3-Clause
// The kernels the bindings hand whole arrays to, under the sanitizers (kernels.hpp): the sample
// conversions on random bytes of every length (odd ones included, each buffer exactly as long as
// it must be), mixing at a signal-to-noise ratio, and the plan pool's threads.
//
//   kemra_kernels_check [--seed S] [--rounds R] [--threads K]
//
// Round r of seed S is always the same round. Aborts with a message on a wrong result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernels.hpp"

namespace {

std::uint64_t next(std::uint64_t& state) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return state >> 29;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t seed = 1;
    int rounds = 400;
    unsigned threads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--seed") {
            seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (flag == "--rounds") {
            rounds = std::atoi(argv[i + 1]);
        } else if (flag == "--threads") {
            threads = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        } else {
            std::fprintf(stderr, "usage: kemra_kernels_check [--seed S] [--rounds R] [--threads K]\n");
            return 2;
        }
    }
    std::uint64_t bytes_converted = 0;
    for (int round = 0; round < rounds; ++round) {
        std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(round);
        // Mostly short inputs (every length from 0 up, where the tails are), some long ones.
        const std::size_t size = next(state) % 4 == 0 ? next(state) % 20000 : next(state) % 40;
        std::vector<std::uint8_t> data(size);
        for (std::uint8_t& byte : data) {
            byte = static_cast<std::uint8_t>(next(state));
        }
        kemra::harness::check_conversions(data.data(), data.size());
        bytes_converted += size;
        kemra::harness::check_mixing(next(state), static_cast<std::size_t>(next(state) % 3000));
        if (round % 40 == 0) {
            kemra::harness::check_plan_pool(next(state), threads);
        }
    }
    std::printf(
        "kemra_kernels_check: seed %llu, %d rounds (%llu bytes converted), plan pools of %u threads: ok\n",
        static_cast<unsigned long long>(seed), rounds, static_cast<unsigned long long>(bytes_converted),
        threads);
    return 0;
}

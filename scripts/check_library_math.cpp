// SPDX-License-Identifier: BSD-3-Clause
// The exhaustive check behind scripts/check_library_math.sh: every one of the 2^32 float bit
// patterns through the core's batched powf, sinf, sincosf, tanf and tanhf, each result against
// the C library's own, and the arguments where the lane-wise reproductions of the library's two
// variants (fused multiply-adds or not) disagree, which the start-up check must contain.
//
//   check_library_math [--threads N] [--exponents E,E,...] [powf] [sinf] [sincosf] [tanf] [tanhf]
//
// Prints one line per function (and per exponent of powf) and exits 1 if any result differs.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsp/library_math.hpp"

namespace {

using kemra::dsp::LibraryVariant;

constexpr std::uint64_t kBlock = 1 << 16;
constexpr std::uint64_t kBlocks = (std::uint64_t{1} << 32) / kBlock;

std::uint32_t bits_of(float v) {
    std::uint32_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// What one function's sweep found.
struct Findings {
    std::mutex lock;
    std::uint64_t differing = 0;              // results unlike the library's
    std::vector<std::string> examples;        // the first few of them
    std::set<std::uint32_t> variants_differ;  // arguments where the two variants disagree
    bool variants_compared = true;            // false: no variants, or not runnable here

    void add(std::uint64_t count, std::vector<std::string>& found, const std::set<std::uint32_t>& split) {
        std::lock_guard<std::mutex> guard(lock);
        differing += count;
        for (auto& line : found) {
            if (examples.size() < 8) {
                examples.push_back(std::move(line));
            }
        }
        variants_differ.insert(split.begin(), split.end());
    }
};

// One block of arguments through the batched function (`ours`) and the library one by one
// (`theirs`); `variants(fused, arguments, results)` gives a variant's lane-wise results, or
// false. Each of these fills `results` with `outputs` arrays of kBlock floats.
template <class Ours, class Theirs, class Variants>
void sweep(int threads, int outputs, Ours ours, Theirs theirs, Variants variants, Findings& findings,
           bool nan_is_nan) {
    std::atomic<std::uint64_t> next{0};
    auto work = [&] {
        std::vector<float> arguments(kBlock);
        std::vector<float> mine(kBlock * static_cast<std::uint64_t>(outputs));
        std::vector<float> library(mine.size());
        std::vector<float> fused(mine.size());
        std::vector<float> unfused(mine.size());
        for (std::uint64_t block = next++; block < kBlocks; block = next++) {
            for (std::uint64_t i = 0; i < kBlock; ++i) {
                const auto b = static_cast<std::uint32_t>(block * kBlock + i);
                std::memcpy(&arguments[i], &b, sizeof b);
            }
            ours(arguments.data(), mine.data());
            theirs(arguments.data(), library.data());
            const bool split = variants(true, arguments.data(), fused.data()) &&
                               variants(false, arguments.data(), unfused.data());
            std::uint64_t count = 0;
            std::vector<std::string> found;
            std::set<std::uint32_t> splits;
            for (std::uint64_t k = 0; k < mine.size(); ++k) {
                const std::uint64_t i = k % kBlock;
                const bool both_nan = nan_is_nan && std::isnan(mine[k]) && std::isnan(library[k]);
                if (bits_of(mine[k]) != bits_of(library[k]) && !both_nan) {
                    ++count;
                    char line[96];
                    std::snprintf(line, sizeof line, "0x%08x (output %llu): 0x%08x, library 0x%08x",
                                  bits_of(arguments[i]), static_cast<unsigned long long>(k / kBlock),
                                  bits_of(mine[k]), bits_of(library[k]));
                    found.emplace_back(line);
                }
                if (split && bits_of(fused[k]) != bits_of(unfused[k])) {
                    splits.insert(bits_of(arguments[i]));
                }
            }
            if (!split) {
                std::lock_guard<std::mutex> guard(findings.lock);
                findings.variants_compared = false;
            }
            findings.add(count, found, splits);
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back(work);
    }
    for (auto& t : pool) {
        t.join();
    }
}

bool report(const std::string& name, Findings& findings, double seconds) {
    std::printf("%s: %llu of 2^32 differ from the library (%.0f s)", name.c_str(),
                static_cast<unsigned long long>(findings.differing), seconds);
    if (findings.variants_compared) {
        std::printf("; the variants differ at %zu:", findings.variants_differ.size());
        for (const std::uint32_t b : findings.variants_differ) {
            std::printf(" 0x%08x", b);
        }
    }
    std::printf("\n");
    for (const auto& line : findings.examples) {
        std::printf("    %s\n", line.c_str());
    }
    std::fflush(stdout);
    return findings.differing == 0;
}

// The exponents of the effects' gain laws at their default ratios, computed as the laws compute
// them (compressor and de-esser, upward compression, expander), and 0.7 (upward compression at
// a ratio of 10/3), where the variants are known to differ. Other ratios give other exponents:
// pass them with --exponents.
std::vector<float> default_exponents() {
    const auto compression = [](float ratio) {
        return (1.0f / ratio) + -1.0f;
    };
    const auto upward = [](float ratio) {
        return (ratio + -1.0f) / ratio;
    };
    const auto expansion = [](float ratio) {
        return ratio + -1.0f;
    };
    return {compression(4.0f), upward(2.0f), expansion(2.0f), 0.7f};
}

std::vector<float> parse_exponents(const char* list) {
    std::vector<float> exponents;
    std::string item;
    for (const char* p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            exponents.push_back(std::strtof(item.c_str(), nullptr));
            item.clear();
            if (*p == '\0') {
                break;
            }
        } else {
            item += *p;
        }
    }
    return exponents;
}

}  // namespace

int main(int argc, char** argv) {
    namespace dsp = kemra::dsp;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    std::vector<float> exponents = default_exponents();
    std::set<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (arg == "--exponents" && i + 1 < argc) {
            exponents = parse_exponents(argv[++i]);
        } else if (arg == "powf" || arg == "sinf" || arg == "sincosf" || arg == "tanf" || arg == "tanhf") {
            wanted.insert(arg);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--threads N] [--exponents E,E,...] [powf|sinf|sincosf|tanf|tanhf]...\n",
                         argv[0]);
            return 2;
        }
    }
    if (wanted.empty()) {
        wanted = {"powf", "sinf", "sincosf", "tanf", "tanhf"};
    }
    threads = threads < 1 ? 1 : threads;
    const LibraryVariant variant = dsp::library_variant();
    std::printf("C library %s %s, variant %s; lane-wise: powf %d, sinf %d, sincosf %d, tanf %d, tanhf %d\n",
                dsp::c_library_name(), dsp::c_library_version(),
                variant == LibraryVariant::kFused     ? "fused"
                : variant == LibraryVariant::kUnfused ? "unfused"
                                                      : "unknown",
                dsp::library_powf_is_vectorised(), dsp::library_sinf_is_vectorised(),
                dsp::library_sincosf_is_vectorised(), dsp::library_tanf_is_vectorised(),
                dsp::library_tanhf_is_vectorised());
    bool all_same = true;
    const auto timed = [&](const std::string& name, auto run) {
        Findings findings;
        const auto start = std::chrono::steady_clock::now();
        run(findings);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        all_same = report(name, findings, took.count()) && all_same;
    };
    using Batched = void (*)(const float*, float*, std::uint64_t);
    using Variant = bool (*)(bool, const float*, float*, std::uint64_t);
    const auto unary = [&](const char* name, Batched ours, float (*library)(float), Variant of_variant) {
        if (wanted.count(name) == 0) {
            return;
        }
        timed(name, [&](Findings& f) {
            sweep(
                threads, 1, [ours](const float* a, float* o) { ours(a, o, kBlock); },
                [library](const float* a, float* o) {
                    for (std::uint64_t i = 0; i < kBlock; ++i) {
                        o[i] = library(a[i]);
                    }
                },
                [of_variant](bool fused, const float* a, float* o) {
                    return of_variant != nullptr && of_variant(fused, a, o, kBlock);
                },
                f, false);
        });
    };
    unary("sinf", dsp::library_sinf_many, ::sinf, dsp::lane_wise_sinf_many);
    if (wanted.count("sincosf") != 0) {
        timed("sincosf", [&](Findings& f) {
            sweep(
                threads, 2,
                [](const float* a, float* o) { dsp::library_sincosf_many(a, o, o + kBlock, kBlock); },
                [](const float* a, float* o) {
                    for (std::uint64_t i = 0; i < kBlock; ++i) {
                        sincosf(a[i], &o[i], &o[kBlock + i]);
                    }
                },
                [](bool fused, const float* a, float* o) {
                    return dsp::lane_wise_sincosf_many(fused, a, o, o + kBlock, kBlock);
                },
                f, false);
        });
    }
    unary("tanf", dsp::library_tanf_many, ::tanf, nullptr);
    unary("tanhf", dsp::library_tanhf_many, ::tanhf, nullptr);
    if (wanted.count("powf") != 0) {
        for (const float y : exponents) {
            char name[64];
            std::snprintf(name, sizeof name, "powf(x, %.9g)", static_cast<double>(y));
            // A NaN base gives some NaN (the batched power's documented exception).
            timed(name, [&](Findings& f) {
                sweep(
                    threads, 1, [y](const float* a, float* o) { dsp::library_powf_many(a, y, o, kBlock); },
                    [y](const float* a, float* o) {
                        for (std::uint64_t i = 0; i < kBlock; ++i) {
                            o[i] = powf(a[i], y);
                        }
                    },
                    [y](bool fused, const float* a, float* o) {
                        return dsp::lane_wise_powf_many(fused, a, y, o, kBlock);
                    },
                    f, true);
            });
        }
    }
    return all_same ? 0 : 1;
}

// SPDX-License-Identifier: BSD-3-Clause
// Runs the fuzz entry over saved inputs (files, or every file of the directories given), so that
// crashes found by the fuzzer stay regression tests for the g++ sanitizer builds.
//
//   kemra_fuzz_replay [--describe] [--canonicalise] PATH...
//
// A saved input must be canonical (every effect type written as its name's exact hash), so that
// it keeps building the same chain when types are added; one that is not fails the replay.
// --canonicalise rewrites such files in place, --describe prints the case each input builds.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

struct Options {
    bool describe = false;
    bool canonicalise = false;
};

// Returns false when the input is not canonical (and was not rewritten).
bool replay(const std::filesystem::path& path, const Options& options) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", path.c_str(), bytes.size());
    kemra::harness::ByteChoices choices(bytes.data(), bytes.size());
    std::string description;
    kemra::harness::run_fuzz_input(choices, description);
    if (options.describe) {
        std::printf("%s\n%s\n", path.filename().c_str(), description.c_str());
    }
    bool canonical = true;
    for (const auto& choice : choices.type_choices()) {
        canonical = canonical && choice.exact;
    }
    if (canonical) {
        return true;
    }
    if (!options.canonicalise) {
        std::fprintf(stderr,
                     "%s: not canonical (a type is chosen by a value that is not its name's hash, so "
                     "adding a type could change this case): run kemra_fuzz_replay --canonicalise on it\n",
                     path.c_str());
        return false;
    }
    const std::vector<std::uint8_t> rewritten =
        kemra::harness::canonical_bytes(bytes.data(), bytes.size(), choices);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(rewritten.data()),
               static_cast<std::streamsize>(rewritten.size()));
    std::fprintf(stderr, "%s: rewritten in canonical form\n", path.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--describe") == 0) {
            options.describe = true;
        } else if (std::strcmp(argv[i], "--canonicalise") == 0) {
            options.canonicalise = true;
        } else if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
                if (entry.is_regular_file()) {
                    inputs.push_back(entry.path());
                }
            }
        } else {
            inputs.emplace_back(argv[i]);
        }
    }
    std::size_t failed = 0;
    for (const auto& path : inputs) {
        failed += replay(path, options) ? 0 : 1;
    }
    if (failed != 0) {
        std::fprintf(stderr, "%zu of %zu input(s) not canonical\n", failed, inputs.size());
        return 1;
    }
    std::printf("replayed %zu input(s) without failure\n", inputs.size());
    return 0;
}

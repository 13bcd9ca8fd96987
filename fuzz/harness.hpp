// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// One "call" of the DSP core driven by arbitrary choices: the stress program feeds it from a
// seeded random generator, the fuzz target from the fuzzer's bytes. A case builds a random chain
// of effects from random settings (NaN, infinities, zero, negative and huge values included), runs
// it over a random buffer, then builds the same chain again and runs it with another block size
// and worker count, and aborts if the two results differ by a single bit.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "effects/registry.hpp"

namespace kemra::harness {

// Where a case takes its decisions from.
class Choices {
public:
    virtual ~Choices() = default;
    // Uniform in [0, n); n >= 1.
    virtual std::uint64_t below(std::uint64_t n) = 0;
    // Any 32 bits (raw float patterns, NaN payloads included).
    virtual std::uint32_t bits32() = 0;
    // True once a byte source is exhausted: the case then takes the cheapest remaining choices.
    virtual bool exhausted() const { return false; }
    // Which effect type to build next: uniform over the registry unless a source names its types.
    virtual const EffectType& pick_type(std::span<const EffectType> types) {
        return types[below(types.size())];
    }
};

class RandomChoices final : public Choices {
public:
    explicit RandomChoices(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t below(std::uint64_t n) override {
        return n <= 1 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine_);
    }
    std::uint32_t bits32() override { return static_cast<std::uint32_t>(engine_()); }

private:
    std::mt19937_64 engine_;
};

// The 32-bit FNV-1a hash of a type name: how a byte string names a type.
std::uint32_t type_name_hash(std::string_view name);

// Reads decisions from a byte string; once it runs out every decision is 0.
//
// Types are chosen by name, so that a saved input builds the same chain whatever types are added
// to the registry: four bytes (big-endian) hold a value, and the type is the one whose name
// hashes to it, or else the first whose hash follows it (wrapping round), so a fuzzer's arbitrary
// bytes still pick every type. An exhausted source picks "gain". An input whose every choice is
// an exact hash is canonical; saved regressions are kept canonical (canonical_input rewrites one).
class ByteChoices final : public Choices {
public:
    ByteChoices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint64_t below(std::uint64_t n) override;
    std::uint32_t bits32() override;
    bool exhausted() const override { return position_ >= size_; }
    const EffectType& pick_type(std::span<const EffectType> types) override;

    // Where each type choice read its four bytes, and the exact hash of the type it picked.
    struct TypeChoice {
        std::size_t position;
        std::uint32_t hash;
        bool exact;
    };
    const std::vector<TypeChoice>& type_choices() const { return type_choices_; }

private:
    std::uint8_t next_byte() { return position_ < size_ ? data_[position_++] : 0; }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
    std::vector<TypeChoice> type_choices_;
};

struct Limits {
    // Upper bound on frames x channels x (largest integer parameter), so that a chain with a
    // huge "stages" still finishes in milliseconds: such chains get only a few frames.
    std::uint64_t work_budget = 4'000'000;
    std::uint64_t max_frames = 4096;
    bool verbose = false;  // print each step of the case to stderr as it happens
};

struct Outcome {
    bool built = false;  // false: a builder refused a size (bad_alloc / length_error)
    std::uint64_t frames = 0;
    std::int32_t channels = 0;
};

// Runs one case. `description` receives a Python-style reproducer of the case before anything
// is processed (the caller keeps it where a crash report can print it).
Outcome run_case(Choices& choices, const Limits& limits, std::string& description);

// Runs one fuzz input (fuzz_target.cpp: the limits it sets shape the input's decisions), leaving
// the case's reproducer in `description`.
void run_fuzz_input(ByteChoices& choices, std::string& description);

// The input `choices` has just run, with every type choice written as the exact hash of the type
// it picked: the same case, in the form that no later type changes.
std::vector<std::uint8_t> canonical_bytes(const std::uint8_t* data, std::size_t size,
                                          const ByteChoices& choices);

// Prints, for every type and every key it reads, what NaN, +inf and -inf do to a finite test
// signal (output finite, all NaN, unchanged, ...). Used to document and verify the behaviour.
void print_nonfinite_table();

}  // namespace kemra::harness

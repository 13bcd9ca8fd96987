// SPDX-License-Identifier: BSD-3-Clause
#include "harness.hpp"

#include "alloc_budget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "effects/registry.hpp"
#include "engine/chain.hpp"
#include "engine/effect_spec.hpp"

namespace kemra::harness {

// Reads just enough bytes to cover n - 1, first byte most significant, then reduces modulo n. For
// n = 300, `range` is 299 and then 1, so two bytes are read, and 0x01 0x2C gives 300 % 300 = 0. An
// n of 0 or 1 reads no byte and returns 0.
std::uint64_t ByteChoices::below(std::uint64_t n) {
    if (n <= 1) {
        return 0;
    }
    std::uint64_t value = 0;
    for (std::uint64_t range = n - 1; range != 0; range >>= 8) {
        value = (value << 8) | next_byte();
    }
    return value % n;
}

// Four bytes, first byte most significant; `canonical_bytes` writes type hashes back in this same
// order.
std::uint32_t ByteChoices::bits32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value = (value << 8) | next_byte();
    }
    return value;
}

// The 32-bit FNV-1a hash of the name's bytes, which `pick_type` matches input words against.
std::uint32_t type_name_hash(std::string_view name) {
    std::uint32_t hash = 2166136261u;
    for (const char c : name) {
        hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
    }
    return hash;
}

const EffectType& ByteChoices::pick_type(std::span<const EffectType> types) {
    if (exhausted()) {
        // What an exhausted input has always built; fixed by name, so adding types keeps it.
        for (const EffectType& type : types) {
            if (type.name == "gain") {
                return type;
            }
        }
        return types[0];
    }
    // The position is taken before `bits32` advances it, so the recorded choice points at the four
    // bytes that made it.
    const std::size_t position = position_;
    const std::uint32_t wanted = bits32();
    const EffectType* best = &types[0];
    // Picks the type whose hash is nearest at or above `wanted`, wrapping from 2^32 back to zero.
    // With hashes 100 and 900, `wanted` 500 picks 900 (distance 400) and `wanted` 950 picks 100. A
    // newly added type only captures the words between the next lower existing hash and its own.
    std::uint32_t best_distance = type_name_hash(types[0].name) - wanted;
    for (const EffectType& type : types) {
        const std::uint32_t distance = type_name_hash(type.name) - wanted;  // modulo 2^32: the wrap
        if (distance < best_distance) {
            best = &type;
            best_distance = distance;
        }
    }
    // Each pick records where its word sat, the chosen type's hash and whether the word hit that
    // hash exactly.
    type_choices_.push_back({position, type_name_hash(best->name), best_distance == 0});
    return *best;
}

// Copies the input and overwrites each type word with its chosen hash, so every distance becomes
// zero and the same types are picked again. All other bytes stay as given.
std::vector<std::uint8_t> canonical_bytes(const std::uint8_t* data, std::size_t size,
                                          const ByteChoices& choices) {
    std::vector<std::uint8_t> bytes(data, data + size);
    for (const ByteChoices::TypeChoice& choice : choices.type_choices()) {
        // A choice that ran past the end read zeros there; writing its missing bytes moves the end
        // past it, and every later decision still finds the input exhausted.
        if (bytes.size() < choice.position + 4) {
            bytes.resize(choice.position + 4, 0);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            // Byte i = 0 takes bits 31 to 24, matching how `bits32` assembles the word.
            bytes[choice.position + i] = static_cast<std::uint8_t>(choice.hash >> (24 - 8 * i));
        }
    }
    return bytes;
}

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Log-uniform magnitude in [10^lo, 10^hi] with a random sign when `signed_value`.
float log_uniform(Choices& choices, float lo, float hi, bool signed_value) {
    // t takes 2^20 evenly spaced steps in [0, 1). With lo -3 and hi 3, t = 0.5 gives a magnitude
    // of 10^0 = 1.
    const float t = static_cast<float>(choices.below(1u << 20)) / static_cast<float>(1u << 20);
    const float magnitude = exp10f(lo + (hi - lo) * t);
    // The sign byte is read only when `signed_value` is set, because the `&&` stops before
    // `below`.
    return signed_value && choices.below(2) == 0 ? -magnitude : magnitude;
}

// The value distribution every parameter is drawn from: a mix of absent keys, the non-finite
// values, zeros, negatives, ordinary magnitudes, huge magnitudes and arbitrary bit patterns.
struct Drawn {
    bool present;
    float value;
};

// Once the input runs out, every key reads as absent, so a short input builds with defaults. Of
// the 20 cases, 5 leave the key absent and 2 stay near the default.
Drawn draw_float(Choices& choices, float default_value) {
    if (choices.exhausted()) {
        return {false, default_value};
    }
    switch (choices.below(20)) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4: return {false, default_value};
        case 5: return {true, choices.below(4) == 0 ? -kNaN : kNaN};
        case 6: return {true, kInf};
        case 7: return {true, -kInf};
        case 8: return {true, choices.below(2) == 0 ? 0.0f : -0.0f};
        // Negative magnitudes from 0.001 to 1000.
        case 9: return {true, -log_uniform(choices, -3.0f, 3.0f, false)};
        case 10:
        case 11: {
            // Near the default, where most of an effect's own code paths are.
            const float scale = log_uniform(choices, -0.6f, 0.6f, false);
            // `scale` lies between 10^-0.6 and 10^0.6, about 0.25 to 4. A zero default cannot be
            // scaled, so it gets `scale - 1`, about -0.75 to 3.
            return {true, default_value == 0.0f ? scale - 1.0f : default_value * scale};
        }
        case 12:
        case 13: return {true, log_uniform(choices, -3.0f, 4.0f, true)};
        // Whole numbers from -20 to 20: `below(41)` gives 0 to 40, then 20 is subtracted.
        case 14: return {true, static_cast<float>(static_cast<std::int64_t>(choices.below(41)) - 20)};
        case 15: return {true, log_uniform(choices, 5.0f, 38.0f, true)};
        case 16:
            return {true, choices.below(2) == 0 ? std::numeric_limits<float>::max()
                                                : std::numeric_limits<float>::lowest()};
        case 17: return {true, log_uniform(choices, -44.0f, -20.0f, true)};  // subnormal and tiny
        // Cases 18 and 19 take four raw bytes as a float, which can yield NaN payloads, infinities
        // and subnormals.
        default: return {true, from_bits(choices.bits32())};
    }
}

struct DrawnInt {
    bool present;
    std::int32_t value;
};

// Of the 12 cases, 4 leave the key absent, and an exhausted input leaves every key absent, as in
// `draw_float`.
DrawnInt draw_int(Choices& choices, std::int32_t default_value) {
    if (choices.exhausted()) {
        return {false, default_value};
    }
    switch (choices.below(12)) {
        case 0:
        case 1:
        case 2:
        case 3: return {false, default_value};
        case 4: return {true, 0};
        // -1 down to -100.
        case 5: return {true, -static_cast<std::int32_t>(choices.below(100)) - 1};
        case 6:
        case 7: return {true, static_cast<std::int32_t>(choices.below(9))};
        case 8: return {true, static_cast<std::int32_t>(choices.below(64))};
        // 1000 up to 1'000'999.
        case 9: return {true, static_cast<std::int32_t>(1000 + choices.below(1'000'000))};
        case 10:
            return {true, choices.below(2) == 0 ? std::numeric_limits<std::int32_t>::max()
                                                : std::numeric_limits<std::int32_t>::min()};
        default: return {true, static_cast<std::int32_t>(choices.bits32())};
    }
}

// A cheap generator for buffer contents, so that fuzzer inputs spend their bytes on settings.
struct SplitMix {
    std::uint64_t state;
    // Advances the state by a fixed odd increment, mixes the result through two multiply-xorshift
    // rounds and returns the high 32 bits.
    std::uint32_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
    }
    // The top 24 bits are scaled by 2 / 2^24 and shifted down by 1, giving values in [-1, 1) on a
    // grid of 2^-23.
    float uniform() { return static_cast<float>(next() >> 8) * (2.0f / 16777216.0f) - 1.0f; }
};

// One key a builder read, kept in the order it was read. `is_int` and `is_samples` decide which
// value fields apply, and `present` false means the builder got its default.
struct Param {
    std::string key;
    bool is_int;
    bool present;
    float float_value;
    std::int32_t int_value;
    // A block of samples (an impulse response), when the key takes one: frames x channels.
    bool is_samples = false;
    std::vector<float> samples = {};
    std::uint64_t frames = 0;
    std::int32_t channels = 0;
    std::int32_t sample_rate = 0;
};

// Enough to rebuild an effect through `ReplaySpec` and to print its settings as Python.
struct EffectRecord {
    std::string_view type;
    EffectBuilder build;
    std::vector<Param> params;
};

// A small impulse response the builders take (one channel, or one per channel of the buffer,
// at the chain's rate or with no rate given), from a seed: a decaying noise tail, a unit impulse
// somewhere, silence, or values from tiny to huge. Always finite: a response with NaN or
// infinity, another channel count or another rate is refused before anything is built, which the
// Python tests check; here the responses exercise the convolution itself.
void draw_samples(Choices& choices, std::int32_t channels, std::int32_t sample_rate, Param& p) {
    p.is_samples = true;
    // The response length is 1 to 600 frames one time in three, otherwise 1 to 80.
    p.frames = 1 + choices.below(choices.below(3) == 0 ? 600 : 80);
    p.channels = choices.below(2) == 0 ? 1 : channels;
    // A rate of 0 means no rate is given; `python_specs` then prints no `_rate` key.
    p.sample_rate = choices.below(2) == 0 ? 0 : sample_rate;
    const std::uint64_t kind = choices.below(5);
    // Seeded from four input bytes, so the samples cost no further input.
    SplitMix rng{choices.bits32()};
    p.samples.assign(p.frames * static_cast<std::uint64_t>(p.channels), 0.0f);
    for (std::uint64_t i = 0; i < p.samples.size(); ++i) {
        // The samples are interleaved: index i belongs to frame i / channels.
        const auto frame = static_cast<float>(i / static_cast<std::uint64_t>(p.channels));
        switch (kind) {
            case 0: p.samples[i] = rng.uniform() * expf(-frame / 60.0f); break;
            // A single 1.0 at the middle interleaved index. With 3 frames of 2 channels that is
            // index 3, which is frame 1 of the second channel.
            case 1: p.samples[i] = i == p.samples.size() / 2 ? 1.0f : 0.0f; break;
            case 2: break;
            case 3: p.samples[i] = rng.uniform() * 1e30f; break;
            default: p.samples[i] = rng.uniform() * 1e-40f; break;
        }
    }
}

// Draws every value a builder asks for and remembers it, so the same chain can be built again.
class RecordingSpec final : public EffectSpec {
public:
    RecordingSpec(Choices& choices, EffectRecord& record, std::int32_t channels, std::int32_t sample_rate)
        : choices_(choices), record_(record), channels_(channels), sample_rate_(sample_rate) {}

    // Each read draws and appends exactly one `Param`, so the record holds the builder's reads in
    // order.
    float read_float(const char* key, float default_value) override {
        const Drawn d = draw_float(choices_, default_value);
        record_.params.push_back({key, false, d.present, d.value, 0});
        return d.present ? d.value : default_value;
    }
    std::int32_t read_int(const char* key, std::int32_t default_value) override {
        const DrawnInt d = draw_int(choices_, default_value);
        record_.params.push_back({key, true, d.present, 0.0f, d.value});
        return d.present ? d.value : default_value;
    }
    bool read_samples(const char* key, SampleBlock& block) override {
        // While input remains, a block is present two times in three. An exhausted input reads no
        // byte here and gives no block.
        Param p{key, false, !choices_.exhausted() && choices_.below(3) != 0, 0.0f, 0};
        if (p.present) {
            draw_samples(choices_, channels_, sample_rate_, p);
        }
        record_.params.push_back(std::move(p));
        // The block is made from the `Param` already stored in the record, so the builder gets a
        // pointer into the record's storage, not into the moved-from local `p`.
        return give(record_.params.back(), block);
    }

    // A recorded block as the builder reads it.
    static bool give(const Param& p, SampleBlock& block) {
        if (!p.present) {
            return false;
        }
        block = SampleBlock{p.samples.data(), p.frames, p.channels, p.sample_rate};
        return true;
    }

private:
    Choices& choices_;
    EffectRecord& record_;
    std::int32_t channels_;
    std::int32_t sample_rate_;  // the call's integer rate (the context holds it rounded to float)
};

// Prints what failed with the full case description, then aborts so the run ends as a crash with
// its input.
[[noreturn]] void fail(const std::string& description, const char* what) {
    std::fprintf(stderr, "HARNESS FAILURE: %s\n%s\n", what, description.c_str());
    std::fflush(stderr);
    std::abort();
}

// Hands a builder the recorded values again, in the order they were first asked for.
class ReplaySpec final : public EffectSpec {
public:
    ReplaySpec(const EffectRecord& record, const std::string& description)
        : record_(record), description_(description) {}

    float read_float(const char* key, float default_value) override {
        const Param& p = next(key);
        return p.present ? p.float_value : default_value;
    }
    std::int32_t read_int(const char* key, std::int32_t default_value) override {
        const Param& p = next(key);
        return p.present ? p.int_value : default_value;
    }
    bool read_samples(const char* key, SampleBlock& block) override {
        return RecordingSpec::give(next(key), block);
    }

private:
    // Each read must name the key recorded at the same position. A different key, or more reads
    // than were recorded, aborts, because replaying would otherwise hand values to the wrong keys.
    const Param& next(const char* key) {
        if (index_ >= record_.params.size() || record_.params[index_].key != key) {
            fail(description_, "a builder read its keys in a different order the second time");
        }
        return record_.params[index_++];
    }
    const EffectRecord& record_;
    const std::string& description_;
    std::size_t index_ = 0;
};

// Spells a float so Python reads back the same float32: nine significant digits are enough for any
// finite float. A NaN keeps its sign but not its payload.
std::string python_float(float value) {
    if (std::isnan(value)) {
        return std::signbit(value) ? "-float('nan')" : "float('nan')";
    }
    if (std::isinf(value)) {
        return value > 0 ? "float('inf')" : "float('-inf')";
    }
    char text[48];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// Builds a Python list with one dict per effect, leaving out absent keys. A record of type `t`
// with float key `a` = 0.5 and one absent key prints `[{'type': 't', 'a': 0.5}]`. Each later
// record starts on a new line.
std::string python_specs(const std::vector<EffectRecord>& records) {
    std::string out = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        out += (i == 0 ? "{'type': '" : ",\n {'type': '") + std::string(records[i].type) + "'";
        for (const Param& p : records[i].params) {
            if (p.present && p.is_samples) {
                out += ", '" + p.key + "': np.array([";
                for (std::size_t k = 0; k < p.samples.size(); ++k) {
                    out += (k == 0 ? "" : ", ") + python_float(p.samples[k]);
                }
                out += "], np.float32).reshape(" + std::to_string(p.frames) + ", " +
                       std::to_string(p.channels) + ")";
                if (p.sample_rate != 0) {
                    out += ", '" + p.key + "_rate': " + std::to_string(p.sample_rate);
                }
            } else if (p.present) {
                out += ", '" + p.key +
                       "': " + (p.is_int ? std::to_string(p.int_value) : python_float(p.float_value));
            }
        }
        out += "}";
    }
    return out + "]";
}

// The buffer follows only from `kind` and `seed`, both printed in the description. Kind 0 is
// silence, 1 is ±1000, 2 makes 3 samples in 64 NaN or infinite, 3 uses raw bits, 4 is subnormal,
// and 5 to 7 are plain noise.
void fill_buffer(std::vector<float>& buffer, std::uint64_t kind, std::uint32_t seed) {
    SplitMix rng{seed};
    for (float& sample : buffer) {
        switch (kind) {
            case 0: sample = 0.0f; break;
            case 1: sample = 1000.0f * rng.uniform(); break;
            case 2: {
                const std::uint32_t r = rng.next() % 64;
                sample = r == 0 ? kNaN : r == 1 ? kInf : r == 2 ? -kInf : rng.uniform();
                break;
            }
            case 3: sample = from_bits(rng.next()); break;
            case 4: sample = 1e-39f * rng.uniform(); break;  // subnormal
            default: sample = rng.uniform(); break;
        }
    }
}

// Case 2 can reach `frames + 1`, one more than the buffer holds, and case 4 is the largest 64-bit
// value.
std::uint64_t draw_block_size(Choices& choices, std::uint64_t frames) {
    switch (choices.below(6)) {
        case 0: return 1;
        case 1: return 1 + choices.below(16);
        case 2: return 1 + choices.below(frames + 1);
        case 3: return 2048;
        case 4: return std::numeric_limits<std::uint64_t>::max();
        default: return 1 + choices.below(4096);
    }
}

// Worker counts of 1, 2, 1 to 8, 64 or the largest 32-bit value.
std::uint32_t draw_workers(Choices& choices) {
    switch (choices.below(5)) {
        case 0: return 1;
        case 1: return 2;
        case 2: return static_cast<std::uint32_t>(1 + choices.below(8));
        case 3: return 64;
        default: return std::numeric_limits<std::uint32_t>::max();
    }
}

// Chunk sizes for the walk: automatic, tiny, odd, or larger than any buffer.
std::uint64_t draw_chunk_frames(Choices& choices) {
    switch (choices.below(4)) {
        case 0: return 0;
        case 1: return 1 + choices.below(16);
        case 2: return 1 + choices.below(5000);
        default: return std::numeric_limits<std::uint64_t>::max();
    }
}

// Runs a chain like the driver does.
void run_chain(const EffectChain& chain, std::vector<float>& buffer, std::uint64_t frames,
               std::int32_t channels, const WalkSettings& settings) {
    chain.process(buffer.data(), frames, channels, settings);
}

// Fields not set here keep the `WalkSettings` defaults, so no team, scratch or stop flag is given.
WalkSettings walk(std::uint64_t block_size, std::uint32_t workers, std::uint64_t chunk_frames) {
    WalkSettings settings;
    settings.block_size = block_size;
    settings.workers = workers;
    settings.chunk_frames = chunk_frames;
    return settings;
}

// Runs one effect alone over an interleaved stereo buffer.
void run_alone(std::unique_ptr<Effect> effect, std::vector<float>& buffer) {
    EffectChain chain;
    chain.push_back(std::move(effect));
    // Treats the buffer as stereo, `size / 2` frames, with blocks of 256, two workers and an
    // automatic chunk size (0).
    chain.process(buffer.data(), buffer.size() / 2, 2, walk(256, 2, 0));
}

}  // namespace

Outcome run_case(Choices& choices, const Limits& limits, std::string& description) {
    static constexpr std::int32_t kRates[] = {
        1, 2, 100, 8000, 22050, 44100, 48000, 96000, 192000, std::numeric_limits<std::int32_t>::max()};
    const auto types = effect_types();
    Outcome outcome;

    // One time in four the rate is any value from 1 to 400000; otherwise it comes from the table,
    // extremes included.
    const std::int32_t sample_rate = choices.below(4) == 0
                                         ? static_cast<std::int32_t>(1 + choices.below(400000))
                                         : kRates[choices.below(std::size(kRates))];
    const std::int32_t channels = static_cast<std::int32_t>(1 + choices.below(8));
    const EffectContext context = make_context(sample_rate, channels);
    outcome.channels = channels;

    const std::uint64_t chain_length = 1 + choices.below(4);
    std::vector<EffectRecord> records;
    // Reserving keeps each record in place while the loop appends, so each spec's reference and
    // any sample pointers handed to builders stay valid.
    records.reserve(chain_length);
    EffectChain chain;
    description = "sample_rate=" + std::to_string(sample_rate) + " channels=" + std::to_string(channels);

    std::int64_t largest_int = 1;
    for (std::uint64_t i = 0; i < chain_length; ++i) {
        // The type word and then the builder's reads consume bytes in turn, so one effect's
        // settings follow its type word in the input.
        const EffectType& type = choices.pick_type(types);
        records.push_back({type.name, type.build, {}});
        if (limits.verbose) {
            std::fprintf(stderr, "building %s\n", std::string(type.name).c_str());
        }
        RecordingSpec spec(choices, records.back(), channels, sample_rate);
        try {
            chain.push_back(type.build(spec, context));
        } catch (const std::bad_alloc&) {
            // Refusing a size is the documented outcome (MemoryError); the call ends here, with
            // the effects already built destroyed and nothing processed.
            chain.clear();
            // `built` is still false, telling the caller that nothing was processed.
            return outcome;
        } catch (const std::length_error&) {
            chain.clear();
            return outcome;
        }
        // Tracks the largest present integer setting over the whole chain. It starts at 1 so the
        // division below never divides by zero, and `llabs` on a 64-bit value keeps -2147483648
        // from overflowing.
        for (const Param& p : records.back().params) {
            if (p.is_int && p.present) {
                largest_int = std::max<std::int64_t>(largest_int, std::llabs(p.int_value));
            }
        }
    }
    outcome.built = true;

    // For example, a work budget of 250000 with 2 channels and a largest integer of 1000 gives 125
    // frames; with `max_frames` at 1024, the cap is 125.
    const std::uint64_t work_cap =
        limits.work_budget / (static_cast<std::uint64_t>(channels) * static_cast<std::uint64_t>(largest_int));
    const std::uint64_t frame_cap = std::min(limits.max_frames, work_cap);
    std::uint64_t frames;
    // One in six cases uses an empty buffer and one in six uses 1 to 3 frames, which is capped, so
    // it gives 0 when the cap is 0. Otherwise the count is any value from 0 to the cap.
    switch (choices.below(6)) {
        case 0: frames = 0; break;
        case 1: frames = std::min<std::uint64_t>(1 + choices.below(3), frame_cap); break;
        default: frames = choices.below(frame_cap + 1); break;
    }
    outcome.frames = frames;
    // Every remaining decision is drawn before anything runs, so the description that `fail`
    // prints names all of them.
    const std::uint64_t block_size = draw_block_size(choices, frames);
    const std::uint32_t workers = draw_workers(choices);
    const std::uint64_t buffer_kind = choices.below(8);
    const std::uint32_t buffer_seed = choices.bits32();

    bool block_dependent = false;  // the dynamic EQ updates its coefficients once per block
    for (const EffectRecord& r : records) {
        block_dependent = block_dependent || r.type == "dynamic_eq";
    }
    // With that effect in the chain, the second run keeps the first block size, so only the
    // workers and chunk size differ between the runs compared.
    const std::uint64_t second_block_size = block_dependent ? block_size : draw_block_size(choices, frames);
    const std::uint32_t second_workers = draw_workers(choices);
    const std::uint64_t chunk_frames = draw_chunk_frames(choices);
    const std::uint64_t second_chunk_frames = draw_chunk_frames(choices);

    description += " frames=" + std::to_string(frames) + " block_size=" + std::to_string(block_size) +
                   " workers=" + std::to_string(workers) + " chunk_frames=" + std::to_string(chunk_frames) +
                   " (then block_size=" + std::to_string(second_block_size) +
                   " workers=" + std::to_string(second_workers) +
                   " chunk_frames=" + std::to_string(second_chunk_frames) +
                   ") buffer_kind=" + std::to_string(buffer_kind) +
                   " buffer_seed=" + std::to_string(buffer_seed) + "\nspecs=" + python_specs(records);

    if (limits.verbose) {
        std::fprintf(stderr, "%s\n", description.c_str());
    }
    // `input` stays untouched as the common start for all three runs.
    std::vector<float> input(frames * static_cast<std::uint64_t>(channels));
    fill_buffer(input, buffer_kind, buffer_seed);
    std::vector<float> first = input;
    run_chain(chain, first, frames, channels, walk(block_size, workers, chunk_frames));

    // Bit for bit, NaNs included: the chain writes every NaN as the one quiet NaN, so neither the
    // sign nor the payload may follow the split of the work.
    const auto same = [](float a, float b) {
        return std::memcmp(&a, &b, sizeof a) == 0;
    };
    const auto bits_of = [](float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(bits));
        return std::string(text);
    };
    // Finds the first sample whose bits differ and aborts with its frame and channel. With 3
    // channels, index 7 is frame 2, channel 1.
    const auto expect_first = [&](const std::vector<float>& other, const char* what) {
        std::size_t i = 0;
        while (i < first.size() && same(first[i], other[i])) {
            ++i;
        }
        if (i < first.size()) {
            const std::string where = std::string(what) + " at frame " +
                                      std::to_string(i / static_cast<std::size_t>(channels)) + " channel " +
                                      std::to_string(i % static_cast<std::size_t>(channels)) + ": " +
                                      python_float(first[i]) + " (" + bits_of(first[i]) + ") vs " +
                                      python_float(other[i]) + " (" + bits_of(other[i]) + ")";
            fail(description, where.c_str());
        }
    };

    // Reset puts every effect back to its state when built, in place: the same chain must then
    // give the first run's bits again, here under the second split of the work.
    const WalkSettings second_walk = walk(second_block_size, second_workers, second_chunk_frames);
    chain.reset();
    std::vector<float> again = input;
    run_chain(chain, again, frames, channels, second_walk);
    expect_first(again, "results differ after a reset");
    // Emptied so the rebuild below starts from an empty chain.
    chain.clear();

    // The same settings built afresh must give the same bits for another split of the work.
    try {
        // `ReplaySpec` gives each builder its recorded values, so this chain matches the first
        // build.
        for (const EffectRecord& r : records) {
            ReplaySpec spec(r, description);
            chain.push_back(r.build(spec, context));
        }
    } catch (const std::bad_alloc&) {
        chain.clear();  // the allocation budget is shared with other threads of the harness
        return outcome;
    }
    // The same input and the same second split of the work as the reset run, compared against the
    // first run.
    std::vector<float> second = input;
    run_chain(chain, second, frames, channels, second_walk);
    chain.clear();
    expect_first(second, "results differ between the two splits");
    return outcome;
}

namespace {

// Answers with the defaults, except one key which gets `value`; records which keys were asked.
class OverrideSpec final : public EffectSpec {
public:
    OverrideSpec(std::string key, float float_value, std::int32_t int_value)
        : key_(std::move(key)), float_value_(float_value), int_value_(int_value) {}

    float read_float(const char* key, float default_value) override {
        keys.push_back({key, false});
        // The comparison is by content, since `key_` is a `std::string`.
        return key == key_ ? float_value_ : default_value;
    }
    std::int32_t read_int(const char* key, std::int32_t default_value) override {
        keys.push_back({key, true});
        return key == key_ ? int_value_ : default_value;
    }

    // Every key read, in order, with `true` marking an integer key.
    std::vector<std::pair<std::string, bool>> keys;

private:
    std::string key_;
    float float_value_;
    std::int32_t int_value_;
};

// A finite stereo test signal: a 440 Hz tone on the left, noise on the right, with silence
// and a burst so that envelopes both rise and fall.
std::vector<float> test_signal(std::uint64_t frames) {
    std::vector<float> buffer(frames * 2);
    SplitMix rng{42};
    for (std::uint64_t f = 0; f < frames; ++f) {
        // The level switches every 1200 frames (25 ms at 48 kHz): 0.8 for frames 0 to 1199, 0.05
        // for frames 1200 to 2399, and so on.
        const float level = (f / 1200) % 2 == 0 ? 0.8f : 0.05f;
        // 6.2831855 is 2π as a float, giving a 440 Hz sine at 48 kHz.
        buffer[2 * f] = level * sinf(6.2831855f * 440.0f * static_cast<float>(f) / 48000.0f);
        buffer[2 * f + 1] = level * rng.uniform();
    }
    return buffer;
}

// Builds with one key overridden, runs the effect on the signal and names the first matching
// outcome. The checks go in order: build failure, output bitwise equal to the input, output equal
// to the defaults' output, all NaN, all zero, all finite, else percentages.
std::string classify(EffectBuilder build, const std::string& key, float float_value, std::int32_t int_value,
                     const std::vector<float>& input, const std::vector<float>& with_defaults) {
    OverrideSpec spec(key, float_value, int_value);
    const EffectContext context = make_context(48000, 2);
    std::unique_ptr<Effect> effect;
    // The counter is cleared just before the build, so only refusals from this build on this
    // thread count.
    reset_budget_refusals();
    try {
        effect = build(spec, context);
    } catch (const std::bad_alloc&) {
        // A refusal by the harness budget means the core itself would have tried to allocate.
        return budget_refusals() != 0 ? "ALLOCATES (refused only by the harness budget)" : "MemoryError";
    } catch (const std::length_error&) {
        return "ValueError";
    }
    std::vector<float> out = input;
    run_alone(std::move(effect), out);
    // A bitwise comparison, so an output identical to an input holding NaNs still counts as
    // unchanged.
    if (std::memcmp(out.data(), input.data(), out.size() * sizeof(float)) == 0) {
        return "unchanged";
    }
    if (std::memcmp(out.data(), with_defaults.data(), out.size() * sizeof(float)) == 0) {
        return "as default";
    }
    std::size_t nan = 0;
    std::size_t inf = 0;
    std::size_t zero = 0;
    for (float v : out) {
        nan += std::isnan(v) ? 1 : 0;
        inf += std::isinf(v) ? 1 : 0;
        zero += v == 0.0f ? 1 : 0;
    }
    if (nan == out.size()) {
        return "all NaN";
    }
    if (zero == out.size()) {
        return "silence";
    }
    if (nan == 0 && inf == 0) {
        return "finite";
    }
    char text[64];
    // Percentages round down: 19200 samples with 960 NaN and none infinite print "5% NaN 0% inf".
    std::snprintf(text, sizeof text, "%zu%% NaN %zu%% inf", (100 * nan) / out.size(),
                  (100 * inf) / out.size());
    return text;
}

}  // namespace

// For each type, one build with defaults learns its keys and a reference output. Each key is then
// rebuilt with extreme values (0, -1 and both integer limits, or NaN, both infinities and ±1e30),
// printing one line per key.
void print_nonfinite_table() {
    const std::vector<float> input = test_signal(9600);
    const EffectContext context = make_context(48000, 2);
    for (const EffectType& type : effect_types()) {
        // Answers every key with its default while recording which keys the builder reads, in
        // order.
        OverrideSpec discover("", 0.0f, 0);
        std::vector<float> with_defaults = input;
        run_alone(type.build(discover, context), with_defaults);
        std::printf("%s:\n", std::string(type.name).c_str());
        for (const auto& [key, is_int] : discover.keys) {
            if (is_int) {
                std::printf("  %-14s 0: %s | -1: %s | 2147483647: %s | -2147483648: %s\n", key.c_str(),
                            classify(type.build, key, 0.0f, 0, input, with_defaults).c_str(),
                            classify(type.build, key, 0.0f, -1, input, with_defaults).c_str(),
                            classify(type.build, key, 0.0f, 2147483647, input, with_defaults).c_str(),
                            classify(type.build, key, 0.0f, std::numeric_limits<std::int32_t>::min(), input,
                                     with_defaults)
                                .c_str());
                continue;
            }
            std::printf("  %-14s nan: %s | +inf: %s | -inf: %s | 1e30: %s | -1e30: %s\n", key.c_str(),
                        classify(type.build, key, kNaN, 0, input, with_defaults).c_str(),
                        classify(type.build, key, kInf, 0, input, with_defaults).c_str(),
                        classify(type.build, key, -kInf, 0, input, with_defaults).c_str(),
                        classify(type.build, key, 1e30f, 0, input, with_defaults).c_str(),
                        classify(type.build, key, -1e30f, 0, input, with_defaults).c_str());
        }
    }
}

}  // namespace kemra::harness

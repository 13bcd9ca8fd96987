// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "api.hpp"
#include "engine/effect.hpp"

namespace kemra {

// A block of samples given as one spec value (an impulse response): `frames` frames of
// `channels` interleaved float32 samples, frame-major. The storage belongs to the reader and
// stays valid while the reader lives, that is while the effect is built.
struct SampleBlock {
    const float* data = nullptr;
    std::uint64_t frames = 0;
    std::int32_t channels = 0;
    // The rate the samples were recorded at, in Hz, when the spec states one; 0 when it does
    // not, which means the chain's own rate.
    std::int32_t sample_rate = 0;
};

// Read access to the parameters of one effect spec. The module implements it over a Python
// dict; a native harness can implement it over anything. An absent key yields the default; a
// present value that is not a number throws (the reader decides the exception).
class KEMRA_API EffectSpec {
public:
    virtual float read_float(const char* key, float default_value) = 0;
    virtual std::int32_t read_int(const char* key, std::int32_t default_value) = 0;
    // A block of samples under `key`: true and `block` filled when the key is present, false
    // (and `block` untouched) when it is absent. A reader without sample values (the readers
    // that only move numeric keys) leaves every such key absent.
    virtual bool read_samples(const char* /*key*/, SampleBlock& /*block*/) { return false; }
    // Runs construction work that reads nothing more from the spec (transforms of a long
    // impulse response, say). A reader over interpreter objects lets other threads run
    // meanwhile; sample blocks already read stay valid. The work may throw.
    virtual void build_unlocked(const std::function<void()>& work) { work(); }
    // False for a reader that only checks what a spec holds (the chain check): the builder then
    // returns nullptr as soon as its keys are read, before it checks values against each other,
    // constructs anything or asks for state.
    virtual bool builds() const { return true; }

protected:
    ~EffectSpec() = default;
};

inline float read_float_param(EffectSpec& spec, const char* key, float default_value) {
    return spec.read_float(key, default_value);
}

inline std::int32_t read_int_param(EffectSpec& spec, const char* key, std::int32_t default_value) {
    return spec.read_int(key, default_value);
}

inline bool read_samples_param(EffectSpec& spec, const char* key, SampleBlock& block) {
    return spec.read_samples(key, block);
}

// Reads a type's keys from the spec, in its documented order, then constructs the effect.
// Every key is read before any storage is requested, so a bad value leaves nothing half built.
using EffectBuilder = std::unique_ptr<Effect> (*)(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra

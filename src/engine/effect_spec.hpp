// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <memory>

#include "engine/effect.hpp"

namespace kemra {

// Read access to the numeric parameters of one effect spec. The module implements it over a
// Python dict; a native harness can implement it over anything. An absent key yields the
// default; a present value that is not a number throws (the reader decides the exception).
class EffectSpec {
public:
    virtual float read_float(const char* key, float default_value) = 0;
    virtual std::int32_t read_int(const char* key, std::int32_t default_value) = 0;

protected:
    ~EffectSpec() = default;
};

inline float read_float_param(EffectSpec& spec, const char* key, float default_value) {
    return spec.read_float(key, default_value);
}

inline std::int32_t read_int_param(EffectSpec& spec, const char* key, std::int32_t default_value) {
    return spec.read_int(key, default_value);
}

// Reads a type's keys from the spec, in its documented order, then constructs the effect.
// Every key is read before any storage is requested, so a bad value leaves nothing half built.
using EffectBuilder = std::unique_ptr<Effect> (*)(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra

#pragma once

#include <cstdint>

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

}  // namespace kemra

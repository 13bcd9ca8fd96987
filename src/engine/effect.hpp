#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kemra {

// Values every constructor may need, computed once per call by the driver.
struct EffectContext {
    float sample_rate;        // the integer sample rate converted to float32
    std::int32_t channels;    // channel count of the buffer; per-channel state is sized for it
    float frequency_ceiling;  // max(0.499 * sample_rate, 5): upper bound for designed filter frequencies
};

// One effect of a chain. `process` rewrites an interleaved, frame-major buffer in place:
// channel c of frame f lives at data[f * channels + c]. It runs with the interpreter lock
// released, so it must never touch a Python object, and it returns only after every thread
// it started has been joined.
class Effect {
public:
    virtual ~Effect() = default;
    virtual void process(float* data, std::uint64_t frames, std::int32_t channels,
                         std::uint64_t block_size, std::uint32_t workers) = 0;
    // True when the output depends on where blocks start (a decision taken once per block). A
    // stream that feeds such an effect must keep the block grid of one whole-buffer call.
    virtual bool follows_block_grid() const { return false; }
};

// The effects of one call, owned in list order and destroyed last first.
class EffectChain {
public:
    EffectChain() = default;
    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;
    ~EffectChain() { clear(); }

    void reserve(std::size_t count) { effects_.reserve(count); }
    void push_back(std::unique_ptr<Effect> effect) { effects_.push_back(std::move(effect)); }
    void swap(EffectChain& other) noexcept { effects_.swap(other.effects_); }
    void clear() {
        while (!effects_.empty()) {
            effects_.pop_back();
        }
    }
    auto begin() const { return effects_.begin(); }
    auto end() const { return effects_.end(); }
    bool follows_block_grid() const {
        for (const auto& effect : effects_) {
            if (effect->follows_block_grid()) {
                return true;
            }
        }
        return false;
    }
    // Runs every effect over the buffer in list order.
    void process(float* data, std::uint64_t frames, std::int32_t channels, std::uint64_t block_size,
                 std::uint32_t workers) const {
        for (const auto& effect : effects_) {
            effect->process(data, frames, channels, block_size, workers);
        }
    }

private:
    std::vector<std::unique_ptr<Effect>> effects_;
};

}  // namespace kemra

// SPDX-License-Identifier: BSD-3-Clause
#include "effects/rooms/reverb.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "dsp/constants.hpp"
#include "dsp/float8.hpp"
#include "dsp/lanes.hpp"
#include "memory/allocation.hpp"

namespace kemra {

namespace {

using dsp::Float8;

constexpr int kLines = 8;
constexpr int kDiffusers = 4;
constexpr int kShelfSections = 4;  // two for the low shelf, two for the high shelf

// Line lengths at size 1, in ms: spread over a bit more than an octave, so that the echoes of
// the lines interleave densely; each becomes the next unused prime number of samples.
constexpr std::array<float, kLines> kLineMs = {22.7f, 26.3f, 29.9f, 33.7f, 37.3f, 41.9f, 45.1f, 49.7f};
// The input diffusers: lengths in ms and coefficients at diffusion 1.
constexpr std::array<float, kDiffusers> kDiffuserMs = {3.1f, 4.7f, 7.9f, 11.3f};
constexpr std::array<float, kDiffusers> kDiffuserGain = {0.75f, 0.75f, 0.625f, 0.625f};
// The shelves' corners: the middle of the octave between the 125 Hz and 500 Hz bands, and of the
// octave between the 2 kHz and 8 kHz bands, so that each octave band keeps its own decay.
constexpr float kLowCornerHz = 250.0f;
constexpr float kHighCornerHz = 4000.0f;
constexpr float kDcCornerHz = 5.0f;
// 1 / sqrt(8): the Hadamard butterflies are unscaled; this makes the matrix orthonormal.
constexpr float kHadamardScale = 0.35355339f;
// The wet level: the eight line inputs summed with signs, scaled so that a decay of about 1.5 s
// carries roughly the energy of its input.
constexpr float kOutputGain = 0.25f;
// The network's input is held to this magnitude, so that no finite input can overflow its state.
constexpr float kInputLimit = 1e30f;
// Butterworth damping terms of a fourth-order prototype: 2 cos(22.5 deg) and 2 cos(67.5 deg).
constexpr std::array<float, 2> kButterworthDamping = {1.847759f, 0.76536686f};

StateRequest lines_request(float size) {
    return {"size", static_cast<double>(size), "delay lines"};
}

StateRequest predelay_request(float predelay_ms) {
    return {"predelay_ms", static_cast<double>(predelay_ms), "predelay line"};
}

// [lo, hi]; NaN gives lo.
float clamp_low(float value, float lo, float hi) {
    return value > lo ? (value < hi ? value : hi) : lo;
}

bool is_prime(std::uint64_t n) {
    if (n < 2) {
        return false;
    }
    for (std::uint64_t d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

std::uint64_t whole_samples(float ms, float sample_rate) {
    const float samples = roundf(ms * sample_rate / 1000.0f);
    return samples > 1.0f ? static_cast<std::uint64_t>(samples) : 1;
}

// One second-order section of an analog prototype n2 s^2 + n1 s + n0 over d2 s^2 + d1 s + d0,
// corner at s = 1, through the bilinear transform with the corner prewarped to tan(pi f / sr).
struct Section {
    float b0, b1, b2, a1, a2;
};

Section bilinear(float n2, float n1, float n0, float d2, float d1, float d0, float k) {
    const float k2 = k * k;
    const float a0 = (d2 + d1 * k) + d0 * k2;
    return {((n2 + n1 * k) + n0 * k2) / a0, (2.0f * n0 * k2 - 2.0f * n2) / a0, ((n2 - n1 * k) + n0 * k2) / a0,
            (2.0f * d0 * k2 - 2.0f * d2) / a0, ((d2 - d1 * k) + d0 * k2) / a0};
}

// The two sections of a fourth-order Butterworth shelf with gain `ratio` on its shelf side and 1
// on the other: zeros on a circle of radius ratio^(1/8), poles on one of radius ratio^(-1/8), so
// that |H|^2 = (ratio + w^8) / (1 / ratio + w^8) (low shelf, w = 1 at the corner): monotonic, and
// half way in dB at the corner.
std::array<Section, 2> shelf(bool low, float ratio, float k) {
    const float rz = powf(ratio, 0.125f);
    const float rp = 1.0f / rz;
    std::array<Section, 2> sections{};
    for (std::size_t m = 0; m < 2; ++m) {
        const float c = kButterworthDamping[m];
        sections[m] = low ? bilinear(1.0f, c * rz, rz * rz, 1.0f, c * rp, rp * rp, k)
                          : bilinear(rz * rz, c * rz, 1.0f, rp * rp, c * rp, 1.0f, k);
    }
    return sections;
}

// A shelf's gain relative to the broadband gain. Only at rates of a few hertz, where a line of a
// few samples spans seconds, can the gains underflow; a ratio of 0, infinity or NaN would give
// the shelf non-finite coefficients, so it is replaced by the nearest finite positive value: the
// smallest normal float for 0 (the band all but silenced), the largest float for infinity, and 1
// for 0 / 0 (where g_mid is 0 the line is silent, so any finite shelf serves). Every positive
// finite ratio, the only kind that arises at ordinary rates, is kept as it is.
float shelf_ratio(float g_band, float g_mid) {
    const float ratio = g_band / g_mid;
    if (ratio > 0.0f && ratio <= std::numeric_limits<float>::max()) {
        return ratio;
    }
    if (ratio == 0.0f) {
        return std::numeric_limits<float>::min();
    }
    return ratio > 0.0f ? std::numeric_limits<float>::max() : 1.0f;
}

// The channels' sign patterns over the eight lines: rows 1 to 7 of the Hadamard matrix, each
// multiplied by (1, 1, 1, 1, 1, 1, 1, -1) so that every pattern also hears the input that all
// lines receive alike (a plain Hadamard row would cancel it).
float pattern_sign(int row, int line) {
    const int h = __builtin_popcount(static_cast<unsigned>(row & line)) % 2 == 0 ? 1 : -1;
    return static_cast<float>(line == kLines - 1 ? -h : h);
}

// Lanes swapped within pairs (distance 1), pairs of pairs (2), or halves (4).
[[gnu::always_inline]] inline void hadamard(Float8& v) {
    {
        const Float8 s = __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
        const Float8 p = v + s;
        const Float8 m = s - v;
        v = __builtin_shufflevector(p, m, 0, 9, 2, 11, 4, 13, 6, 15);
    }
    {
        const Float8 s = __builtin_shufflevector(v, v, 2, 3, 0, 1, 6, 7, 4, 5);
        const Float8 p = v + s;
        const Float8 m = s - v;
        v = __builtin_shufflevector(p, m, 0, 1, 10, 11, 4, 5, 14, 15);
    }
    {
        const Float8 s = __builtin_shufflevector(v, v, 4, 5, 6, 7, 0, 1, 2, 3);
        const Float8 p = v + s;
        const Float8 m = s - v;
        v = __builtin_shufflevector(p, m, 0, 1, 2, 3, 12, 13, 14, 15);
    }
}

// The sum of the eight lanes: halves first, then pairs, in this fixed order.
[[gnu::always_inline]] inline float lane_sum(const Float8& v) {
    const dsp::Float4 lo = __builtin_shufflevector(v, v, 0, 1, 2, 3);
    const dsp::Float4 hi = __builtin_shufflevector(v, v, 4, 5, 6, 7);
    const dsp::Float4 q = lo + hi;
    return (q[0] + q[2]) + (q[1] + q[3]);
}

// lane_sum of two vectors at once, each summed in lane_sum's order.
[[gnu::always_inline]] inline void lane_sums(const Float8& a, const Float8& b, float& sum_a, float& sum_b) {
    const Float8 q = __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11) +
                     __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15);
    const Float8 r = q + __builtin_shufflevector(q, q, 2, 3, 2, 3, 6, 7, 6, 7);
    const Float8 t = r + __builtin_shufflevector(r, r, 1, 1, 1, 1, 5, 5, 5, 5);
    sum_a = t[0];
    sum_b = t[4];
}

struct SectionLanes {
    Float8 b0, b1, b2, a1, a2;
};

struct SectionState {
    Float8 z1, z2;
};

class ReverbEffect final : public Effect {
public:
    ReverbEffect(float decay_s, float low_decay_s, float high_decay_s, float size, float predelay_ms,
                 float diffusion, float width, float mix, const EffectContext& context)
        : Effect(KernelKind::frame),
          mix_(clamp_low(mix, 0.0f, 1.0f)),
          channels_(context.channels > 0 ? context.channels : 0) {
        const float sr = context.sample_rate;
        const float mid_s = clamp_low(decay_s, 0.1f, 100.0f);
        const float low_s = clamp_low(low_decay_s, 0.1f, 100.0f);
        const float high_s = clamp_low(high_decay_s, 0.1f, 100.0f);
        const float scale = clamp_low(size, 0.1f, 5.0f);
        const float pre_ms = clamp_low(predelay_ms, 0.0f, 500.0f);
        const float diffuse = clamp_low(diffusion, 0.0f, 1.0f);
        const float spread = clamp_low(width, 0.0f, 1.0f);

        // Distinct primes, so the lengths share no factor and their echoes never line up.
        std::uint64_t longest = 0;
        std::uint64_t previous = 0;
        for (int i = 0; i < kLines; ++i) {
            std::uint64_t n = whole_samples(kLineMs[static_cast<std::size_t>(i)] * scale, sr);
            n = n > previous ? n : previous + 1;
            while (!is_prime(n)) {
                ++n;
            }
            lengths_[static_cast<std::size_t>(i)] = n;
            previous = n;
            longest = n;
        }
        ring_rows_ = 1;
        while (ring_rows_ <= longest) {
            ring_rows_ *= 2;
        }
        std::uint64_t diffuser_total = 0;
        for (int d = 0; d < kDiffusers; ++d) {
            const auto u = static_cast<std::size_t>(d);
            diffuser_lengths_[u] = whole_samples(kDiffuserMs[u], sr);
            diffuser_starts_[u] = diffuser_total;
            diffuser_total += diffuser_lengths_[u];
            diffuser_gains_[u] = kDiffuserGain[u] * diffuse;
        }
        predelay_ = static_cast<std::uint64_t>(roundf(pre_ms * sr / 1000.0f));

        // Absorption: per line, gains for a 60 dB fall over each band's RT60 in the line's length,
        // G = 10^(-3 L / (sr T)); the mid gain is broadband (folded into the first section with
        // the Hadamard scale), the shelves move the low and high bands to their own gains.
        const float high_corner = kHighCornerHz < 0.2f * sr ? kHighCornerHz : 0.2f * sr;
        const float low_corner = kLowCornerHz < high_corner / 16.0f ? kLowCornerHz : high_corner / 16.0f;
        const float k_low = tanf(dsp::kPi * low_corner / sr);
        const float k_high = tanf(dsp::kPi * high_corner / sr);
        for (int i = 0; i < kLines; ++i) {
            const float length = static_cast<float>(lengths_[static_cast<std::size_t>(i)]);
            const float g_mid = exp10f(-3.0f * length / (sr * mid_s));
            const float g_low = exp10f(-3.0f * length / (sr * low_s));
            const float g_high = exp10f(-3.0f * length / (sr * high_s));
            const std::array<Section, 2> low = shelf(true, shelf_ratio(g_low, g_mid), k_low);
            const std::array<Section, 2> high = shelf(false, shelf_ratio(g_high, g_mid), k_high);
            const std::array<Section, kShelfSections> all = {low[0], low[1], high[0], high[1]};
            for (int s = 0; s < kShelfSections; ++s) {
                Section c = all[static_cast<std::size_t>(s)];
                if (s == 0) {
                    const float g = g_mid * kHadamardScale;
                    c.b0 *= g;
                    c.b1 *= g;
                    c.b2 *= g;
                }
                SectionLanes& lanes = sections_[static_cast<std::size_t>(s)];
                lanes.b0[i] = c.b0;
                lanes.b1[i] = c.b1;
                lanes.b2[i] = c.b2;
                lanes.a1[i] = c.a1;
                lanes.a2[i] = c.a2;
            }
        }
        // Output patterns: channel c's pattern, moved towards the channels' mean by 1 - width.
        const auto count = static_cast<std::size_t>(channels_);
        taps_.assign(count * kLines, 0.0f);
        std::array<float, kLines> mean{};
        for (std::size_t c = 0; c < count; ++c) {
            const int row = static_cast<int>(c % (kLines - 1)) + 1;
            for (int i = 0; i < kLines; ++i) {
                mean[static_cast<std::size_t>(i)] += pattern_sign(row, i);
            }
        }
        const float inverse_count = count > 0 ? 1.0f / static_cast<float>(count) : 0.0f;
        for (std::size_t c = 0; c < count; ++c) {
            const int row = static_cast<int>(c % (kLines - 1)) + 1;
            for (int i = 0; i < kLines; ++i) {
                const float centre = mean[static_cast<std::size_t>(i)] * inverse_count;
                const float own = pattern_sign(row, i);
                taps_[c * kLines + static_cast<std::size_t>(i)] =
                    (centre + spread * (own - centre)) * kOutputGain;
            }
        }
        inverse_channels_ = inverse_count;
        const float dc = 1.0f - dsp::kTwoPi * kDcCornerHz / sr;
        dc_pole_ = dc > 0.0f ? dc : 0.0f;

        // State last, once everything above has succeeded.
        const StateRequest request = lines_request(size);
        if (ring_rows_ > UINT64_MAX / (kLines * 2)) {
            refuse_unbounded(request);
        }
        const std::uint64_t network = ring_rows_ * kLines + diffuser_total;
        require_allocatable(network, sizeof(float), request);
        network_ = ZeroedArray<float>(network);
        if (predelay_ > 0) {
            require_allocatable(predelay_, sizeof(float), predelay_request(predelay_ms));
            predelay_line_ = ZeroedArray<float>(predelay_);
        }
        reset();
    }

    void reset() override {
        network_.zero();
        predelay_line_.zero();
        for (SectionState& s : state_) {
            s.z1 = Float8{};
            s.z2 = Float8{};
        }
        diffuser_positions_ = {};
        predelay_position_ = 0;
        write_row_ = 0;
        dc_input_ = 0.0f;
        dc_output_ = 0.0f;
    }

    void process_frames(float* data, std::uint64_t frames, std::int32_t channels) override {
        // Both paths perform the same IEEE operations in the same order; AVX2 does eight lanes
        // in one instruction where the baseline needs two.
        const bool avx2 = avx2_available();
        switch (channels) {
            case 1:
                avx2 ? walk_avx2<1>(data, frames, channels) : walk_baseline<1>(data, frames, channels);
                break;
            case 2:
                avx2 ? walk_avx2<2>(data, frames, channels) : walk_baseline<2>(data, frames, channels);
                break;
            default:
                avx2 ? walk_avx2<0>(data, frames, channels) : walk_baseline<0>(data, frames, channels);
                break;
        }
    }

private:
    // Frames whose network input is computed ahead of the network, in one pass: the scalar chain
    // of DC blocker, predelay and diffusers then overlaps from frame to frame.
    static constexpr std::uint64_t kRun = 128;

    static bool avx2_available() {
        static const bool available = [] {
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2") != 0;
        }();
        return available;
    }

    template <int kChannels>
    [[gnu::target("avx2")]] void walk_avx2(float* data, std::uint64_t frames, std::int32_t channels) {
        walk<kChannels>(data, frames, channels);
    }
    template <int kChannels>
    void walk_baseline(float* data, std::uint64_t frames, std::int32_t channels) {
        walk<kChannels>(data, frames, channels);
    }

    // The network's input for one frame: the channels' mean (each channel scaled before the sum,
    // so that finite channels cannot overflow it), made safe for the state: a non-finite mean
    // counts as silence, a finite one is held to +-kInputLimit.
    template <int kChannels>
    [[gnu::always_inline]] inline float network_input(const float* frame, std::int32_t channels) const {
        const float scale = inverse_channels_;
        float x = frame[0] * scale;
        if constexpr (kChannels == 2) {
            x += frame[1] * scale;
        } else if constexpr (kChannels == 0) {
            for (std::int32_t c = 1; c < channels; ++c) {
                x += frame[c] * scale;
            }
        }
        if (std::fabs(x) <= kInputLimit) {
            return x;
        }
        if (!std::isfinite(x)) {
            return 0.0f;
        }
        return x > 0.0f ? kInputLimit : -kInputLimit;
    }

    // DC blocker, predelay and diffusers for `frames` frames from `data` into `out`.
    template <int kChannels>
    [[gnu::always_inline]] inline void diffuse(const float* data, std::uint64_t frames, std::int32_t channels,
                                               float* out) {
        const auto count = static_cast<std::size_t>(channels);
        const float pole = dc_pole_;
        float dc_in = dc_input_;
        float dc_out = dc_output_;
        for (std::uint64_t k = 0; k < frames; ++k, data += count) {
            const float x = network_input<kChannels>(data, channels);
            const float v = (x - dc_in) + pole * dc_out;
            dc_in = x;
            dc_out = v;
            out[k] = v;
        }
        dc_input_ = dc_in;
        dc_output_ = dc_out;
        if (predelay_ > 0) {
            delay_run(predelay_line_.data(), predelay_, predelay_position_, out, frames);
        }
        float* diffusers = network_.data() + ring_rows_ * kLines;
        for (std::size_t d = 0; d < kDiffusers; ++d) {
            allpass_run(diffusers + diffuser_starts_[d], diffuser_lengths_[d], diffuser_gains_[d],
                        diffuser_positions_[d], out, frames);
        }
    }

    // v[k] becomes what a ring of `length` samples held `length` frames ago, for `frames` frames.
    static void delay_run(float* ring, std::uint64_t length, std::uint64_t& position, float* v,
                          std::uint64_t frames) {
        std::uint64_t p = position;
        for (std::uint64_t k = 0; k < frames; ++k) {
            const float delayed = ring[p];
            ring[p] = v[k];
            v[k] = delayed;
            p = p + 1 == length ? 0 : p + 1;
        }
        position = p;
    }

    // A Schroeder all-pass over a run, in place: fed = v + g z, v = z - g fed, z the ring's value
    // `length` frames back. The frames up to the ring's end never read a value the run writes
    // (the slots are distinct), so they go eight at a time, each lane the scalar step.
    [[gnu::always_inline]] static inline void allpass_run(float* ring, std::uint64_t length, float g,
                                                          std::uint64_t& position, float* v,
                                                          std::uint64_t frames) {
        std::uint64_t p = position;
        const Float8 gs = {g, g, g, g, g, g, g, g};
        std::uint64_t k = 0;
        while (k < frames) {
            const std::uint64_t left = frames - k;
            const std::uint64_t span = length - p < left ? length - p : left;
            std::uint64_t j = 0;
            for (; j + 8 <= span; j += 8) {
                Float8 z;
                Float8 x;
                std::memcpy(&z, ring + p + j, sizeof z);
                std::memcpy(&x, v + k + j, sizeof x);
                const Float8 fed = x + gs * z;
                std::memcpy(ring + p + j, &fed, sizeof fed);
                const Float8 y = z - gs * fed;
                std::memcpy(v + k + j, &y, sizeof y);
            }
            for (; j < span; ++j) {
                const float z = ring[p + j];
                const float fed = v[k + j] + g * z;
                ring[p + j] = fed;
                v[k + j] = z - g * fed;
            }
            k += span;
            p = p + span == length ? 0 : p + span;
        }
        position = p;
    }

    template <int kChannels>
    [[gnu::always_inline]] inline void walk(float* data, std::uint64_t frames, std::int32_t channels) {
        float input[kRun];
        float inputs[kRun * kLines];  // what the lines took in, frame by frame
        const auto count = static_cast<std::size_t>(channels);
        float* ring = network_.data();
        const std::uint64_t mask = ring_rows_ - 1;
        const float dry_share = 1.0f - mix_;
        const float wet_share = mix_;
        const std::array<SectionLanes, kShelfSections> sections = sections_;
        std::array<SectionState, kShelfSections> st = state_;
        std::uint64_t w = write_row_;
        const std::array<std::uint64_t, kLines> lengths = lengths_;
        Float8 taps0;
        Float8 taps1;
        std::memcpy(&taps0, taps_.data(), sizeof taps0);
        if constexpr (kChannels == 2) {
            std::memcpy(&taps1, taps_.data() + kLines, sizeof taps1);
        }
        while (frames > 0) {
            const std::uint64_t run = frames < kRun ? frames : kRun;
            diffuse<kChannels>(data, run, channels, input);
            // The network: what the lines take in now is their outputs, absorbed and mixed, plus
            // the input.
            for (std::uint64_t k = 0; k < run; ++k) {
                // Every line's output of this frame, in one row: each line writes its input
                // `length` rows ahead (below), so that the reads need no index at all.
                Float8 y;
                std::memcpy(&y, ring + w * kLines, sizeof y);
                for (std::size_t s = 0; s < kShelfSections; ++s) {
                    const SectionLanes& c = sections[s];
                    SectionState& z = st[s];
                    const Float8 out = c.b0 * y + z.z1;
                    z.z1 = (c.b1 * y - c.a1 * out) + z.z2;
                    z.z2 = c.b2 * y - c.a2 * out;
                    y = out;
                }
                hadamard(y);
                const float v = input[k];
                const Float8 in = {v, v, v, v, v, v, v, v};
                y = y + in;
                for (std::size_t u = 0; u < kLines; ++u) {
                    ring[((w + lengths[u]) & mask) * kLines + u] = y[u];
                }
                std::memcpy(inputs + k * kLines, &y, sizeof y);
                w = (w + 1) & mask;
            }
            // The outputs: each channel's pattern of the line inputs.
            for (std::uint64_t k = 0; k < run; ++k, data += count) {
                Float8 y;
                std::memcpy(&y, inputs + k * kLines, sizeof y);
                if constexpr (kChannels == 1) {
                    data[0] = data[0] * dry_share + lane_sum(taps0 * y) * wet_share;
                } else if constexpr (kChannels == 2) {
                    float wet0;
                    float wet1;
                    lane_sums(taps0 * y, taps1 * y, wet0, wet1);
                    data[0] = data[0] * dry_share + wet0 * wet_share;
                    data[1] = data[1] * dry_share + wet1 * wet_share;
                } else {
                    for (std::size_t c = 0; c < count; ++c) {
                        Float8 taps;
                        std::memcpy(&taps, taps_.data() + c * kLines, sizeof taps);
                        data[c] = data[c] * dry_share + lane_sum(taps * y) * wet_share;
                    }
                }
            }
            frames -= run;
        }
        write_row_ = w;
        state_ = st;
    }

    float mix_;
    std::int32_t channels_;
    float inverse_channels_ = 0.0f;
    float dc_pole_ = 0.0f;
    std::array<std::uint64_t, kLines> lengths_{};
    std::uint64_t ring_rows_ = 1;  // a power of two above the longest line
    std::array<std::uint64_t, kDiffusers> diffuser_lengths_{};
    std::array<std::uint64_t, kDiffusers> diffuser_starts_{};
    std::array<float, kDiffusers> diffuser_gains_{};
    std::uint64_t predelay_ = 0;
    std::array<SectionLanes, kShelfSections> sections_{};
    std::vector<float> taps_;  // kLines per channel, wet level included

    // State.
    ZeroedArray<float> network_;  // ring_rows_ rows of kLines (row-major), then the diffusers
    ZeroedArray<float> predelay_line_;
    std::array<SectionState, kShelfSections> state_{};
    std::array<std::uint64_t, kDiffusers> diffuser_positions_{};
    std::uint64_t predelay_position_ = 0;
    std::uint64_t write_row_ = 0;
    float dc_input_ = 0.0f;
    float dc_output_ = 0.0f;
};

}  // namespace

std::unique_ptr<Effect> build_reverb(EffectSpec& spec, const EffectContext& context) {
    const float decay_s = read_float_param(spec, "decay_s", 1.5f);
    const float low_decay_s = read_float_param(spec, "low_decay_s", 1.8f);
    const float high_decay_s = read_float_param(spec, "high_decay_s", 0.9f);
    const float size = read_float_param(spec, "size", 1.0f);
    const float predelay_ms = read_float_param(spec, "predelay_ms", 10.0f);
    const float diffusion = read_float_param(spec, "diffusion", 0.7f);
    const float width = read_float_param(spec, "width", 1.0f);
    const float mix = read_float_param(spec, "mix", 0.3f);
    if (!spec.builds()) {
        return nullptr;
    }
    return std::make_unique<ReverbEffect>(decay_s, low_decay_s, high_decay_s, size, predelay_ms, diffusion,
                                          width, mix, context);
}

}  // namespace kemra

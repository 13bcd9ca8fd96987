// SPDX-License-Identifier: BSD-3-Clause
#include "effects/rooms/convolution.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsp/fft.hpp"
#include "memory/allocation.hpp"

namespace kemra {
namespace {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = std::int32_t __attribute__((vector_size(16)));

constexpr std::uint64_t kMinPartition = 64;
constexpr std::uint64_t kMaxPartition = dsp::FftPlan::kMaxSize / 2;

// Nanoseconds of one forward plus one inverse transform of 2B points, B = 64, 128, ..., 32,768,
// as measured on this project's machines (docs/fft.md, and bench/bench_convolution.py --sizes for
// the two largest), and of one complex multiply-add per bin. They only choose B: any B gives a
// correct result, and the choice depends on the impulse response's length alone, never on the
// machine it runs on, so the bits do not either.
constexpr double kPairNs[] = {450, 870, 1720, 2730, 7040, 14080, 40190, 86610, 158700, 372500};
constexpr double kBinNs = 0.55;

// The partition size that costs least per sample for a response of `length` samples after
// `predelay` zeros: a transform pair per B samples, plus one multiply-add per bin and sounding
// partition (those wholly inside the predelay are skipped).
std::uint64_t choose_partition(std::uint64_t predelay, std::uint64_t length) {
    std::uint64_t best = kMinPartition;
    double best_cost = 0.0;
    std::size_t index = 0;
    for (std::uint64_t b = kMinPartition; b <= kMaxPartition; b *= 2, ++index) {
        const auto partitions = static_cast<double>((predelay % b + length + b - 1) / b);
        const double cost =
            (kPairNs[index] + partitions * static_cast<double>(b + 1) * kBinNs) / static_cast<double>(b);
        if (b == kMinPartition || cost < best_cost) {
            best = b;
            best_cost = cost;
        }
    }
    return best;
}

// acc (+)= x * h over `bins` interleaved complex values: re = xr hr - xi hi, im = xr hi + xi hr,
// each product rounded, then the difference or sum, then the accumulation, in every lane alike.
template <bool Accumulate>
void multiply_spectra(float* acc, const float* x, const float* h, std::uint64_t bins) {
    const std::uint64_t floats = 2 * bins;
    std::uint64_t k = 0;
    const Float4 signs = {-1.0f, 1.0f, -1.0f, 1.0f};
    for (; k + 4 <= floats; k += 4) {
        Float4 xv;
        Float4 hv;
        std::memcpy(&xv, x + k, sizeof xv);
        std::memcpy(&hv, h + k, sizeof hv);
        const Float4 xr = __builtin_shuffle(xv, Int4{0, 0, 2, 2});
        const Float4 xi = __builtin_shuffle(xv, Int4{1, 1, 3, 3});
        const Float4 hs = __builtin_shuffle(hv, Int4{1, 0, 3, 2});
        // xi * hs negated in the real lanes: a sign flip is exact, so the sum is the difference.
        Float4 product = xr * hv + signs * (xi * hs);
        if constexpr (Accumulate) {
            Float4 sum;
            std::memcpy(&sum, acc + k, sizeof sum);
            product = sum + product;
        }
        std::memcpy(acc + k, &product, sizeof product);
    }
    for (; k < floats; k += 2) {
        const float re = x[k] * h[k] - x[k + 1] * h[k + 1];
        const float im = x[k] * h[k + 1] + x[k + 1] * h[k];
        acc[k] = Accumulate ? acc[k] + re : re;
        acc[k + 1] = Accumulate ? acc[k + 1] + im : im;
    }
}

std::string shape_text(std::uint64_t frames, std::int32_t channels) {
    return "(" + std::to_string(frames) + ", " + std::to_string(channels) + ")";
}

// A response cut into partitions and transformed: per response channel and partition, the
// spectrum (2B + 2 floats) and whether the partition sounds at all.
struct Transformed {
    ZeroedArray<float> spectra;
    std::vector<unsigned char> sounding;
};

// What a transform depends on besides the samples.
struct TransformKey {
    std::uint64_t frames;
    std::int32_t channels;
    std::uint64_t partition;
    std::uint64_t predelay;
    bool normalize;

    bool operator==(const TransformKey&) const = default;
};

// The responses transformed lately, with their samples, so that a chain built again and again
// with the same response (a clip at a time, say) transforms it once. A hit is the very same
// samples, compared byte for byte, so it holds exactly what a fresh transform would make.
// The lock is only ever tried: a thread that finds it taken (or a child forked while another
// thread held it) simply transforms anew.
class TransformCache {
public:
    std::shared_ptr<const Transformed> find(const TransformKey& key, const float* samples,
                                            std::size_t bytes) {
        const std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            return nullptr;
        }
        for (Entry& entry : entries_) {
            if (entry.key == key && std::memcmp(entry.samples.data(), samples, bytes) == 0) {
                entry.used = ++clock_;
                hits_.fetch_add(1, std::memory_order_relaxed);
                return entry.transformed;
            }
        }
        return nullptr;
    }

    // A build that found nothing (or found the lock taken) notes the transform it made.
    void note_miss() { misses_.fetch_add(1, std::memory_order_relaxed); }

    TransformCacheCounts counts() const {
        return {hits_.load(std::memory_order_relaxed), misses_.load(std::memory_order_relaxed)};
    }

    // `samples` must be the very samples that were transformed, not a second reading of the
    // caller's storage, which another thread may have changed meanwhile.
    void keep(const TransformKey& key, std::vector<float>&& samples,
              std::shared_ptr<const Transformed> transformed) {
        const std::size_t bytes = samples.size() * sizeof(float);
        const std::size_t cost =
            bytes + static_cast<std::size_t>(transformed->spectra.size()) * sizeof(float);
        if (cost > kMaxBytes / 4) {
            return;  // a response this long costs more to keep than to transform
        }
        const std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            return;
        }
        while (!entries_.empty() && (entries_.size() >= kMaxEntries || held_ + cost > kMaxBytes)) {
            const auto oldest = std::ranges::min_element(entries_, {}, &Entry::used);
            held_ -= oldest->cost;
            entries_.erase(oldest);
        }
        Entry entry{key, std::move(samples), std::move(transformed), cost, ++clock_};
        entries_.push_back(std::move(entry));
        held_ += cost;
    }

private:
    static constexpr std::size_t kMaxEntries = 16;
    static constexpr std::size_t kMaxBytes = std::size_t{32} << 20;

    struct Entry {
        TransformKey key;
        std::vector<float> samples;
        std::shared_ptr<const Transformed> transformed;
        std::size_t cost;
        std::uint64_t used;
    };

    std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t held_ = 0;
    std::uint64_t clock_ = 0;
    std::atomic<std::uint64_t> hits_{0};
    std::atomic<std::uint64_t> misses_{0};
};

TransformCache& transform_cache() {
    static TransformCache cache;
    return cache;
}

class ConvolutionEffect final : public Effect {
public:
    // `response` reads `snapshot`, the effect's own copy of the samples, which the cache may keep.
    ConvolutionEffect(const SampleBlock& response, std::vector<float>& snapshot, float mix,
                      std::uint64_t predelay, bool normalize, const StateRequest& request,
                      const EffectContext& context)
        : Effect(KernelKind::channel),
          mix_(mix),
          partition_(choose_partition(predelay, response.frames)),
          size_(2 * partition_),
          partitions_((predelay + response.frames + partition_ - 1) / partition_),
          spectrum_floats_(size_ + 2),
          response_channels_(response.channels),
          channels_(context.channels > 0 ? context.channels : 0),
          plan_(dsp::shared_fft_plan(static_cast<std::uint32_t>(size_), &request)) {
        const std::uint64_t stride = channel_stride();
        require_allocatable(partitions_ * spectrum_floats_ * static_cast<std::uint64_t>(response_channels_),
                            sizeof(float), request);
        require_allocatable(stride * static_cast<std::uint64_t>(channels_), sizeof(float), request);
        state_ = ZeroedArray<float>(stride * static_cast<std::uint64_t>(channels_));
        positions_.assign(static_cast<std::size_t>(channels_), 0);
        heads_.assign(static_cast<std::size_t>(channels_), 0);
        const TransformKey key{response.frames, response.channels, partition_, predelay, normalize};
        const std::size_t bytes =
            static_cast<std::size_t>(response.frames * static_cast<std::uint64_t>(response.channels)) *
            sizeof(float);
        transformed_ = transform_cache().find(key, response.data, bytes);
        if (transformed_ == nullptr) {
            transform_cache().note_miss();
            auto fresh = std::make_shared<Transformed>();
            fresh->spectra = ZeroedArray<float>(partitions_ * spectrum_floats_ *
                                                static_cast<std::uint64_t>(response_channels_));
            fresh->sounding.assign(
                static_cast<std::size_t>(partitions_ * static_cast<std::uint64_t>(response_channels_)), 0);
            transform_response(*fresh, response, predelay, normalize);
            transformed_ = fresh;
            transform_cache().keep(key, std::move(snapshot), transformed_);
        }
    }

    std::uint64_t latency() const override { return partition_; }

    void reset() override {
        state_.zero();
        std::ranges::fill(positions_, std::uint64_t{0});
        std::ranges::fill(heads_, std::uint64_t{0});
    }

    void process_channel(float* samples, std::uint64_t frames, std::uint64_t stride,
                         std::int32_t channel) override {
        const auto c = static_cast<std::size_t>(channel);
        float* base = state_.data() + static_cast<std::uint64_t>(channel) * channel_stride();
        float* current = base + partition_;  // the second half of the window: this partition's input
        const float* out = base + size_;
        std::uint64_t position = positions_[c];
        for (std::uint64_t k = 0; k < frames;) {
            const std::uint64_t n = std::min(frames - k, partition_ - position);
            for (std::uint64_t i = 0; i < n; ++i, samples += stride) {
                const float x = *samples;
                *samples = out[position + i];
                current[position + i] = x;
            }
            k += n;
            position += n;
            if (position == partition_) {
                run_partition(channel, base);
                position = 0;
            }
        }
        positions_[c] = position;
    }

private:
    // Per channel: the window of 2B inputs, B outputs, the summed spectrum, 2B samples of the
    // inverse transform, the transforms' scratch, then the delay line of P input spectra.
    std::uint64_t channel_stride() const {
        return size_ + partition_ + spectrum_floats_ + size_ + plan_.scratch_floats() +
               partitions_ * spectrum_floats_;
    }

    void transform_response(Transformed& into, const SampleBlock& response, std::uint64_t predelay,
                            bool normalize) const {
        float gain = 1.0f;
        if (normalize) {
            // Energy per response channel, summed in double so a long response loses nothing;
            // the gain makes it 1. A silent response has no level to set and keeps gain 1.
            double energy = 0.0;
            const std::uint64_t count = response.frames * static_cast<std::uint64_t>(response.channels);
            for (std::uint64_t i = 0; i < count; ++i) {
                energy += static_cast<double>(response.data[i]) * static_cast<double>(response.data[i]);
            }
            energy /= static_cast<double>(response.channels);
            if (energy > 0.0) {
                gain = static_cast<float>(1.0 / std::sqrt(energy));
            }
        }
        std::vector<float> piece(size_, 0.0f);
        std::vector<float> scratch(plan_.scratch_floats());
        for (std::int32_t r = 0; r < response_channels_; ++r) {
            // Partitions wholly inside the predelay are silent without a look (their spectra stay 0).
            for (std::uint64_t p = predelay / partition_; p < partitions_; ++p) {
                std::ranges::fill(piece, 0.0f);
                bool silent = true;
                for (std::uint64_t i = 0; i < partition_; ++i) {
                    const std::uint64_t t = p * partition_ + i;  // time in the predelayed response
                    if (t < predelay || t - predelay >= response.frames) {
                        continue;
                    }
                    const float h =
                        response.data[(t - predelay) * static_cast<std::uint64_t>(response_channels_) +
                                      static_cast<std::uint64_t>(r)];
                    piece[i] = normalize ? h * gain : h;
                    silent = silent && piece[i] == 0.0f;
                }
                into.sounding[static_cast<std::size_t>(static_cast<std::uint64_t>(r) * partitions_ + p)] =
                    silent ? 0 : 1;
                if (!silent) {
                    plan_.forward(piece.data(), into.spectra.data() + spectrum_offset(r, p), scratch.data());
                }
            }
        }
    }

    std::uint64_t spectrum_offset(std::int32_t r, std::uint64_t p) const {
        return (static_cast<std::uint64_t>(r) * partitions_ + p) * spectrum_floats_;
    }

    const float* response_spectrum(std::int32_t r, std::uint64_t p) const {
        return transformed_->spectra.data() + spectrum_offset(r, p);
    }

    // One partition boundary of one channel: the spectrum of the last 2B inputs joins the delay
    // line, partition k of the response meets the spectrum of k partitions ago, and the last B
    // samples of the inverse transform of the sum are the wet output of the partition just read.
    void run_partition(std::int32_t channel, float* base) {
        const auto c = static_cast<std::size_t>(channel);
        float* window = base;
        float* out = base + size_;
        float* sum = out + partition_;
        float* time = sum + spectrum_floats_;
        float* scratch = time + size_;
        float* line = scratch + plan_.scratch_floats();
        const std::uint64_t head = heads_[c];
        plan_.forward(window, line + head * spectrum_floats_, scratch);

        const std::int32_t r = response_channels_ == 1 ? 0 : channel;
        const std::uint64_t bins = spectrum_floats_ / 2;
        bool first = true;
        for (std::uint64_t k = 0; k < partitions_; ++k) {
            if (transformed_
                    ->sounding[static_cast<std::size_t>(static_cast<std::uint64_t>(r) * partitions_ + k)] ==
                0) {
                continue;
            }
            const std::uint64_t slot = head >= k ? head - k : head + partitions_ - k;
            const float* x = line + slot * spectrum_floats_;
            if (first) {
                multiply_spectra<false>(sum, x, response_spectrum(r, k), bins);
                first = false;
            } else {
                multiply_spectra<true>(sum, x, response_spectrum(r, k), bins);
            }
        }
        const float* dry = window + partition_;
        if (first) {
            // A silent response: the wet signal is silence.
            std::memset(time + partition_, 0, partition_ * sizeof(float));
        } else {
            plan_.inverse(sum, time, scratch);
        }
        const float* wet = time + partition_;
        if (mix_ == 1.0f) {
            std::memcpy(out, wet, partition_ * sizeof(float));
        } else {
            const float wet_share = mix_;
            const float dry_share = 1.0f - mix_;
            for (std::uint64_t i = 0; i < partition_; ++i) {
                out[i] = dry_share * dry[i] + wet_share * wet[i];
            }
        }
        std::memcpy(window, window + partition_, partition_ * sizeof(float));
        heads_[c] = head + 1 == partitions_ ? 0 : head + 1;
    }

    float mix_;                       // [0, 1]
    std::uint64_t partition_;         // B: hop, partition length and latency
    std::uint64_t size_;              // 2B: the transform size
    std::uint64_t partitions_;        // P >= 1
    std::uint64_t spectrum_floats_;   // 2B + 2
    std::int32_t response_channels_;  // 1, or the audio's channel count
    std::int32_t channels_;
    const dsp::FftPlan& plan_;                        // the process's plan of this size
    std::shared_ptr<const Transformed> transformed_;  // the response's spectra, maybe shared
    ZeroedArray<float> state_;                        // channel_stride() floats per channel
    std::vector<std::uint64_t> positions_;            // per channel: frames of the current partition read
    std::vector<std::uint64_t> heads_;                // per channel: the delay line's newest slot
};

const float kUnitImpulse = 1.0f;

// From this many response samples on, the transforms are done with the spec's reader unlocked.
constexpr std::uint64_t kUnlockedResponseSamples = 2048;

}  // namespace

TransformCacheCounts transform_cache_counts() {
    return transform_cache().counts();
}

std::unique_ptr<Effect> build_convolution(EffectSpec& spec, const EffectContext& context) {
    SampleBlock response;
    if (!read_samples_param(spec, "impulse_response", response)) {
        response = SampleBlock{&kUnitImpulse, 1, 1, 0};
    }
    // The samples are copied before they are checked or transformed: the reader's storage may be
    // the caller's, which another thread can change while the effect is built, and a transform
    // cached beside samples other than its own would give every later chain with those samples
    // the wrong response.
    std::vector<float> snapshot(
        response.data, response.data + response.frames * static_cast<std::uint64_t>(response.channels));
    response.data = snapshot.data();
    const float mix = read_float_param(spec, "mix", 1.0f);
    const float predelay_ms = read_float_param(spec, "predelay_ms", 0.0f);
    const std::int32_t normalize = read_int_param(spec, "normalize", 0);
    if (!spec.builds()) {
        return nullptr;
    }

    if (response.frames == 0) {
        throw std::invalid_argument(
            "convolution: the impulse response is empty (it needs at least one frame)");
    }
    if (response.channels != 1 && response.channels != context.channels) {
        throw std::invalid_argument(
            "convolution: the impulse response has " + std::to_string(response.channels) +
            " channels, the audio " + std::to_string(context.channels) +
            "; give one channel (for every channel) or " + std::to_string(context.channels));
    }
    if (response.sample_rate != 0 && static_cast<float>(response.sample_rate) != context.sample_rate) {
        throw std::invalid_argument("convolution: impulse_response_rate is " +
                                    std::to_string(response.sample_rate) + " Hz, the chain runs at " +
                                    std::to_string(static_cast<std::int64_t>(context.sample_rate)) +
                                    " Hz; resample the impulse response to the chain's rate first");
    }
    const std::uint64_t count = response.frames * static_cast<std::uint64_t>(response.channels);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!std::isfinite(response.data[i])) {
            throw std::invalid_argument(
                "convolution: the impulse response holds a non-finite sample (" +
                std::string(std::isnan(response.data[i]) ? "NaN" : "infinity") + " at frame " +
                std::to_string(i / static_cast<std::uint64_t>(response.channels)) + ", channel " +
                std::to_string(i % static_cast<std::uint64_t>(response.channels)) + " of " +
                shape_text(response.frames, response.channels) + ")");
        }
    }

    // (max(0, predelay_ms) * sr) / 1000, rounded; NaN gives 0 (the max picks 0).
    const float predelay_samples = roundf(std::fmax(0.0f, predelay_ms) * context.sample_rate / 1000.0f);
    const bool long_predelay = predelay_samples > static_cast<float>(response.frames);
    const StateRequest request =
        long_predelay
            ? StateRequest{"predelay_ms", static_cast<double>(predelay_ms), "partition spectra"}
            : StateRequest{"impulse_response", static_cast<double>(response.frames), "partition spectra"};
    // No machine holds 2^40 samples of state: refuse before any integer could wrap.
    constexpr float kUnbounded = 1099511627776.0f;
    if (!(predelay_samples < kUnbounded) || response.frames >= (std::uint64_t{1} << 40)) {
        refuse_unbounded(request);
    }
    const auto predelay = static_cast<std::uint64_t>(predelay_samples);
    const float mix_clamped = std::fmin(1.0f, std::fmax(0.0f, mix));  // NaN gives 0
    const auto build = [&] {
        return std::make_unique<ConvolutionEffect>(response, snapshot, mix_clamped, predelay, normalize >= 1,
                                                   request, context);
    };
    // Transforming a long response takes longer than handing the interpreter to another thread
    // and back: other threads' work (another clip's effects, say) goes on meanwhile.
    if (count < kUnlockedResponseSamples) {
        return build();
    }
    std::unique_ptr<Effect> effect;
    spec.build_unlocked([&] { effect = build(); });
    return effect;
}

}  // namespace kemra

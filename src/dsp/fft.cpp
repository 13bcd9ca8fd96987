// SPDX-License-Identifier: BSD-3-Clause
#include "dsp/fft.hpp"

#include <xmmintrin.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace kemra::dsp {
namespace {

// Every kernel below is written once over a lane type and inlined into one of the two entry
// points, so the AVX2 one compiles it for eight lanes with AVX2 instructions and the baseline one
// for four with SSE2. A value's operations never depend on the lanes beside it.
#define KEMRA_FFT_INLINE [[gnu::always_inline]] inline
// Eight-lane values are passed between these functions, which GCC notes would change the calling
// convention of a function compiled without AVX; none is ever called, all are inlined.
#pragma GCC diagnostic ignored "-Wpsabi"

using V4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
using V8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));

template <class V>
constexpr std::uint32_t kWidth = sizeof(V) / sizeof(float);

template <class V>
KEMRA_FFT_INLINE V load(const float* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class V>
KEMRA_FFT_INLINE void store(float* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// The lanes in reverse order.
KEMRA_FFT_INLINE V4 reversed(const V4& v) {
    return __builtin_shuffle(v, I4{3, 2, 1, 0});
}
KEMRA_FFT_INLINE V8 reversed(const V8& v) {
    return __builtin_shuffle(v, I8{7, 6, 5, 4, 3, 2, 1, 0});
}

// Real and imaginary parts into 2W interleaved floats at `p`.
KEMRA_FFT_INLINE void store_interleaved(float* p, const V4& re, const V4& im) {
    store(p, V4(__builtin_shuffle(re, im, I4{0, 4, 1, 5})));
    store(p + 4, V4(__builtin_shuffle(re, im, I4{2, 6, 3, 7})));
}
KEMRA_FFT_INLINE void store_interleaved(float* p, const V8& re, const V8& im) {
    store(p, V8(__builtin_shuffle(re, im, I8{0, 8, 1, 9, 2, 10, 3, 11})));
    store(p + 8, V8(__builtin_shuffle(re, im, I8{4, 12, 5, 13, 6, 14, 7, 15})));
}

// 2W interleaved floats at `p` as real and imaginary parts.
KEMRA_FFT_INLINE void load_interleaved(const float* p, V4& re, V4& im) {
    const V4 a = load<V4>(p);
    const V4 b = load<V4>(p + 4);
    re = __builtin_shuffle(a, b, I4{0, 2, 4, 6});
    im = __builtin_shuffle(a, b, I4{1, 3, 5, 7});
}
KEMRA_FFT_INLINE void load_interleaved(const float* p, V8& re, V8& im) {
    const V8 a = load<V8>(p);
    const V8 b = load<V8>(p + 8);
    re = __builtin_shuffle(a, b, I8{0, 2, 4, 6, 8, 10, 12, 14});
    im = __builtin_shuffle(a, b, I8{1, 3, 5, 7, 9, 11, 13, 15});
}

// (re + i im) times (wr + i wi), or times its conjugate; W may be lanes or one value for all.
template <bool Conjugate, class T, class W>
KEMRA_FFT_INLINE void rotate(T& re, T& im, const W& wr, const W& wi) {
    T r;
    T i;
    if constexpr (Conjugate) {
        r = re * wr + im * wi;
        i = im * wr - re * wi;
    } else {
        r = re * wr - im * wi;
        i = re * wi + im * wr;
    }
    re = r;
    im = i;
}

// The four-point transform of a, b, c, d (into y0 .. y3); the inverse one for `Inverse`.
template <bool Inverse, class T>
struct Radix4 {
    T y0r, y0i, y1r, y1i, y2r, y2i, y3r, y3i;

    KEMRA_FFT_INLINE Radix4(const T& ar, const T& ai, const T& br, const T& bi, const T& cr, const T& ci,
                            const T& dr, const T& di) {
        const T apcr = ar + cr;
        const T apci = ai + ci;
        const T amcr = ar - cr;
        const T amci = ai - ci;
        const T bpdr = br + dr;
        const T bpdi = bi + di;
        const T bmdr = br - dr;
        const T bmdi = bi - di;
        y0r = apcr + bpdr;
        y0i = apci + bpdi;
        y2r = apcr - bpdr;
        y2i = apci - bpdi;
        // (a - c) -+ i (b - d)
        const T minus_r = amcr + bmdi;
        const T minus_i = amci - bmdr;
        const T plus_r = amcr - bmdi;
        const T plus_i = amci + bmdr;
        if constexpr (Inverse) {
            y1r = plus_r;
            y1i = plus_i;
            y3r = minus_r;
            y3i = minus_i;
        } else {
            y1r = minus_r;
            y1i = minus_i;
            y3r = plus_r;
            y3i = plus_i;
        }
    }
};

// A complex array split into its real parts and, m values on, its imaginary parts.
struct Split {
    float* re;
    float* im;
};
struct ConstSplit {
    const float* re;
    const float* im;
};

// Values `at` on into a split array, or (for the inverse's last stage, which writes the real
// output itself) interleaved into `interleaved`.
template <bool Interleave, class V>
KEMRA_FFT_INLINE void put(Split y, float* interleaved, std::uint64_t at, const V& re, const V& im) {
    if constexpr (Interleave) {
        store_interleaved(interleaved + 2 * at, re, im);
    } else {
        store(y.re + at, re);
        store(y.im + at, im);
    }
}

// One radix-4 Stockham stage for stride s >= W: y[s (4p + k) + q] is the k-th output of the
// four-point transform of x[s (p + j m/4) + q], j = 0 .. 3, rotated by w^(kp), w = e^(-2 pi i / n).
template <class V, bool Inverse, bool Interleave>
KEMRA_FFT_INLINE void radix4_stage(ConstSplit x, Split y, float* interleaved, std::uint32_t m,
                                   std::uint32_t n, std::uint32_t s, const float* table) {
    const std::uint32_t quarter = m / 4;
    const std::uint32_t n4 = n / 4;
    for (std::uint32_t p = 0; p < n4; ++p) {
        const std::uint64_t in = std::uint64_t{p} * s;
        const std::uint64_t out = std::uint64_t{4} * p * s;
        const float w1r = table[p];
        const float w1i = table[n4 + p];
        const float w2r = table[2 * n4 + p];
        const float w2i = table[3 * n4 + p];
        const float w3r = table[4 * n4 + p];
        const float w3i = table[5 * n4 + p];
        for (std::uint32_t q = 0; q < s; q += kWidth<V>) {
            const std::uint64_t a = in + q;
            Radix4<Inverse, V> f(load<V>(x.re + a), load<V>(x.im + a), load<V>(x.re + a + quarter),
                                 load<V>(x.im + a + quarter), load<V>(x.re + a + 2 * quarter),
                                 load<V>(x.im + a + 2 * quarter), load<V>(x.re + a + 3 * quarter),
                                 load<V>(x.im + a + 3 * quarter));
            // The first column's factors are all 1: its outputs are the sums themselves.
            if (p != 0) {
                rotate<Inverse>(f.y1r, f.y1i, w1r, w1i);
                rotate<Inverse>(f.y2r, f.y2i, w2r, w2i);
                rotate<Inverse>(f.y3r, f.y3i, w3r, w3i);
            }
            const std::uint64_t b = out + q;
            put<Interleave>(y, interleaved, b, f.y0r, f.y0i);
            put<Interleave>(y, interleaved, b + s, f.y1r, f.y1i);
            put<Interleave>(y, interleaved, b + 2 * s, f.y2r, f.y2i);
            put<Interleave>(y, interleaved, b + 3 * s, f.y3r, f.y3i);
        }
    }
}

KEMRA_FFT_INLINE void transpose_store(float* p, const V4& r0, const V4& r1, const V4& r2, const V4& r3) {
    __m128 a = __m128(r0);
    __m128 b = __m128(r1);
    __m128 c = __m128(r2);
    __m128 d = __m128(r3);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    _mm_storeu_ps(p, a);
    _mm_storeu_ps(p + 4, b);
    _mm_storeu_ps(p + 8, c);
    _mm_storeu_ps(p + 12, d);
}

// Eight columns: the four rows transposed within each half, then the halves put in order.
KEMRA_FFT_INLINE void transpose_store(float* p, const V8& r0, const V8& r1, const V8& r2, const V8& r3) {
    const V8 t0 = __builtin_shuffle(r0, r1, I8{0, 8, 1, 9, 4, 12, 5, 13});
    const V8 t1 = __builtin_shuffle(r0, r1, I8{2, 10, 3, 11, 6, 14, 7, 15});
    const V8 t2 = __builtin_shuffle(r2, r3, I8{0, 8, 1, 9, 4, 12, 5, 13});
    const V8 t3 = __builtin_shuffle(r2, r3, I8{2, 10, 3, 11, 6, 14, 7, 15});
    const V8 c04 = __builtin_shuffle(t0, t2, I8{0, 1, 8, 9, 4, 5, 12, 13});
    const V8 c15 = __builtin_shuffle(t0, t2, I8{2, 3, 10, 11, 6, 7, 14, 15});
    const V8 c26 = __builtin_shuffle(t1, t3, I8{0, 1, 8, 9, 4, 5, 12, 13});
    const V8 c37 = __builtin_shuffle(t1, t3, I8{2, 3, 10, 11, 6, 7, 14, 15});
    store(p, V8(__builtin_shuffle(c04, c15, I8{0, 1, 2, 3, 8, 9, 10, 11})));
    store(p + 8, V8(__builtin_shuffle(c26, c37, I8{0, 1, 2, 3, 8, 9, 10, 11})));
    store(p + 16, V8(__builtin_shuffle(c04, c15, I8{4, 5, 6, 7, 12, 13, 14, 15})));
    store(p + 24, V8(__builtin_shuffle(c26, c37, I8{4, 5, 6, 7, 12, 13, 14, 15})));
}

// The first stage (n = m, stride 1), W columns p at a time: the four outputs of a column are
// adjacent, so they are transposed into place. The forward transform reads the real input
// itself, whose even and odd samples are the complex input's real and imaginary parts.
template <class V, bool Inverse, bool Interleaved>
KEMRA_FFT_INLINE void first_stage(const float* interleaved, ConstSplit x, Split y, std::uint32_t m,
                                  const float* table) {
    const std::uint32_t quarter = m / 4;
    for (std::uint32_t p = 0; p < quarter; p += kWidth<V>) {
        V in_r[4];
        V in_i[4];
        for (std::uint32_t j = 0; j < 4; ++j) {
            if constexpr (Interleaved) {
                load_interleaved(interleaved + 2 * (p + j * quarter), in_r[j], in_i[j]);
            } else {
                in_r[j] = load<V>(x.re + p + j * quarter);
                in_i[j] = load<V>(x.im + p + j * quarter);
            }
        }
        Radix4<Inverse, V> f(in_r[0], in_i[0], in_r[1], in_i[1], in_r[2], in_i[2], in_r[3], in_i[3]);
        rotate<Inverse>(f.y1r, f.y1i, load<V>(table + p), load<V>(table + quarter + p));
        rotate<Inverse>(f.y2r, f.y2i, load<V>(table + 2 * quarter + p), load<V>(table + 3 * quarter + p));
        rotate<Inverse>(f.y3r, f.y3i, load<V>(table + 4 * quarter + p), load<V>(table + 5 * quarter + p));
        transpose_store(y.re + 4 * p, f.y0r, f.y1r, f.y2r, f.y3r);
        transpose_store(y.im + 4 * p, f.y0i, f.y1i, f.y2i, f.y3i);
    }
}

// Where the imaginary parts start after the real ones in a work buffer, and the second buffer
// after the first: a few cache lines more than the array's length, so that the streams a stage reads
// and writes, whose distances are otherwise powers of two, do not share cache sets and
// store-to-load address bits.
constexpr std::uint32_t kGap = 16;

struct Layout {
    std::uint32_t n;
    std::uint32_t stage_count;
    const FftPlan::Stage* stages;
    const float* tables;
    const float* real_cos;
    const float* real_minus_sin;
};

template <std::uint32_t W>
using Lanes = std::conditional_t<W == 8, V8, V4>;

// The last two stages in one pass where they are radix-4 over n = 8 (columns 0 and 1, stride
// m/8) and the closing radix-2 (stride m/2), whose pairs are the two columns' k-th outputs: the
// same operations in the same order as the two stages one after the other, without the pass in
// between.
template <class V, bool Inverse, bool Interleave>
KEMRA_FFT_INLINE void radix4_radix2_stages(ConstSplit x, Split y, float* interleaved, std::uint32_t m,
                                           const float* table) {
    const std::uint32_t s = m / 8;
    const std::uint32_t quarter = m / 4;
    const std::uint32_t half = m / 2;
    // Column 1's factors (the table holds two columns of each).
    const float w1r = table[1];
    const float w1i = table[3];
    const float w2r = table[5];
    const float w2i = table[7];
    const float w3r = table[9];
    const float w3i = table[11];
    for (std::uint32_t q = 0; q < s; q += kWidth<V>) {
        Radix4<Inverse, V> c0(load<V>(x.re + q), load<V>(x.im + q), load<V>(x.re + q + quarter),
                              load<V>(x.im + q + quarter), load<V>(x.re + q + 2 * quarter),
                              load<V>(x.im + q + 2 * quarter), load<V>(x.re + q + 3 * quarter),
                              load<V>(x.im + q + 3 * quarter));
        const std::uint32_t b = s + q;
        Radix4<Inverse, V> c1(load<V>(x.re + b), load<V>(x.im + b), load<V>(x.re + b + quarter),
                              load<V>(x.im + b + quarter), load<V>(x.re + b + 2 * quarter),
                              load<V>(x.im + b + 2 * quarter), load<V>(x.re + b + 3 * quarter),
                              load<V>(x.im + b + 3 * quarter));
        rotate<Inverse>(c1.y1r, c1.y1i, w1r, w1i);
        rotate<Inverse>(c1.y2r, c1.y2i, w2r, w2i);
        rotate<Inverse>(c1.y3r, c1.y3i, w3r, w3i);
        const V r0[4] = {c0.y0r, c0.y1r, c0.y2r, c0.y3r};
        const V i0[4] = {c0.y0i, c0.y1i, c0.y2i, c0.y3i};
        const V r1[4] = {c1.y0r, c1.y1r, c1.y2r, c1.y3r};
        const V i1[4] = {c1.y0i, c1.y1i, c1.y2i, c1.y3i};
        for (std::uint32_t k = 0; k < 4; ++k) {
            const std::uint32_t at = s * k + q;
            put<Interleave>(y, interleaved, at, V(r0[k] + r1[k]), V(i0[k] + i1[k]));
            put<Interleave>(y, interleaved, at + half, V(r0[k] - r1[k]), V(i0[k] - i1[k]));
        }
    }
}

// A stage, into `interleaved` where that is given and this is the last.
template <std::uint32_t W, bool Inverse, bool Interleave>
KEMRA_FFT_INLINE void stage_pass(const Layout& plan, const FftPlan::Stage& stage, bool fused, ConstSplit x,
                                 Split y, float* interleaved) {
    const std::uint32_t m = plan.n / 2;
    const float* const table = plan.tables + stage.table;
    if (W == 8 && stage.stride >= 8) {
        if (fused) {
            radix4_radix2_stages<Lanes<W>, Inverse, Interleave>(x, y, interleaved, m, table);
        } else {
            radix4_stage<Lanes<W>, Inverse, Interleave>(x, y, interleaved, m, stage.n, stage.stride, table);
        }
    } else if (fused) {
        radix4_radix2_stages<V4, Inverse, Interleave>(x, y, interleaved, m, table);
    } else {
        radix4_stage<V4, Inverse, Interleave>(x, y, interleaved, m, stage.n, stage.stride, table);
    }
}

// Stages 1 .. count - 1 from buffer `from` on, ping-ponging with `other`; returns the buffer
// that holds the result. With `interleaved`, the last stage writes the result there, real and
// imaginary parts interleaved, instead.
template <std::uint32_t W, bool Inverse>
KEMRA_FFT_INLINE float* later_stages(const Layout& plan, float* from, float* other, float* interleaved) {
    const std::uint32_t m = plan.n / 2;
    for (std::uint32_t i = 1; i < plan.stage_count; ++i) {
        const FftPlan::Stage& stage = plan.stages[i];
        const ConstSplit x{from, from + m + kGap};
        const Split y{other, other + m + kGap};
        // A radix-4 stage over 8 is always followed by the closing radix-2 stage.
        const bool fused = stage.n == 8;
        i += fused ? 1 : 0;
        if (interleaved != nullptr && i + 1 == plan.stage_count) {
            stage_pass<W, Inverse, true>(plan, stage, fused, x, y, interleaved);
        } else {
            stage_pass<W, Inverse, false>(plan, stage, fused, x, y, nullptr);
        }
        float* const swap = from;
        from = other;
        other = swap;
    }
    return from;
}

// Separates the spectra of the even and odd samples held together in z and combines them:
// with E = (Z[k] + conj Z[m-k]) / 2, O = (Z[k] - conj Z[m-k]) / 2i and w = e^(-2 pi i k / N),
// X[k] = E + w O and X[m-k] = conj(E - w O).
template <class T>
KEMRA_FFT_INLINE void separate(const T& zkr, const T& zki, const T& zmr, const T& zmi, const T& wr,
                               const T& wi, T& xkr, T& xki, T& xmr, T& xmi) {
    const T er = (zkr + zmr) * 0.5f;
    const T ei = (zki - zmi) * 0.5f;
    T orr = (zki + zmi) * 0.5f;
    T oi = (zmr - zkr) * 0.5f;
    rotate<false>(orr, oi, wr, wi);
    xkr = er + orr;
    xki = ei + oi;
    xmr = er - orr;
    xmi = oi - ei;
}

// Its reverse, with the scaling 1/N: A = X[k] + conj X[m-k], C = conj(w) (X[k] - conj X[m-k]),
// Z[k] = A + i C and Z[m-k] = conj A + i conj C.
template <class T>
KEMRA_FFT_INLINE void join(const T& xkr, const T& xki, const T& xmr, const T& xmi, const T& wr, const T& wi,
                           float scale, T& zkr, T& zki, T& zmr, T& zmi) {
    const T ar = (xkr + xmr) * scale;
    const T ai = (xki - xmi) * scale;
    T cr = (xkr - xmr) * scale;
    T ci = (xki + xmi) * scale;
    rotate<true>(cr, ci, wr, wi);
    zkr = ar - ci;
    zki = ai + cr;
    zmr = ar + ci;
    zmi = cr - ai;
}

template <std::uint32_t W>
KEMRA_FFT_INLINE void forward_lanes(const Layout& plan, const float* in, float* spectrum, float* scratch) {
    using V = Lanes<W>;
    const std::uint32_t m = plan.n / 2;
    const std::uint32_t half = m / 2;
    // The last stage leaves z in `scratch`, so the separation can write the spectrum.
    float* const first = scratch;
    float* const second = scratch + 2 * m + 3 * kGap;
    first_stage<V, false, true>(in, ConstSplit{nullptr, nullptr}, Split{first, first + m + kGap}, m,
                                plan.tables + plan.stages[0].table);
    const float* const zr = later_stages<W, false>(plan, first, second, nullptr);
    const float* zi = zr + m + kGap;
    spectrum[0] = zr[0] + zi[0];
    spectrum[1] = 0.0f;
    spectrum[2 * m] = zr[0] - zi[0];
    spectrum[2 * m + 1] = 0.0f;
    spectrum[2 * half] = zr[half];
    spectrum[2 * half + 1] = -zi[half];
    std::uint32_t k = 1;
    for (; k + W <= half; k += W) {
        const std::uint32_t mk = m - k - (W - 1);  // the lowest of the lanes' m - k
        V xkr, xki, xmr, xmi;
        separate(load<V>(zr + k), load<V>(zi + k), reversed(load<V>(zr + mk)), reversed(load<V>(zi + mk)),
                 load<V>(plan.real_cos + k), load<V>(plan.real_minus_sin + k), xkr, xki, xmr, xmi);
        store_interleaved(spectrum + 2 * k, xkr, xki);
        store_interleaved(spectrum + 2 * mk, reversed(xmr), reversed(xmi));
    }
    for (; k < half; ++k) {
        float xkr, xki, xmr, xmi;
        separate(zr[k], zi[k], zr[m - k], zi[m - k], plan.real_cos[k], plan.real_minus_sin[k], xkr, xki, xmr,
                 xmi);
        spectrum[2 * k] = xkr;
        spectrum[2 * k + 1] = xki;
        spectrum[2 * (m - k)] = xmr;
        spectrum[2 * (m - k) + 1] = xmi;
    }
}

template <std::uint32_t W>
KEMRA_FFT_INLINE void inverse_lanes(const Layout& plan, const float* spectrum, float* out, float* scratch) {
    using V = Lanes<W>;
    const std::uint32_t m = plan.n / 2;
    const std::uint32_t half = m / 2;
    const float scale = 1.0f / static_cast<float>(plan.n);
    // z ends in `scratch`, so the last pass can interleave it into `out`.
    float* const first = scratch;
    float* const second = scratch + 2 * m + 3 * kGap;
    float* const zr = first;
    float* const zi = first + m + kGap;
    zr[0] = (spectrum[0] + spectrum[2 * m]) * scale;
    zi[0] = (spectrum[0] - spectrum[2 * m]) * scale;
    zr[half] = (spectrum[2 * half] + spectrum[2 * half]) * scale;
    zi[half] = -((spectrum[2 * half + 1] + spectrum[2 * half + 1]) * scale);
    std::uint32_t k = 1;
    for (; k + W <= half; k += W) {
        const std::uint32_t mk = m - k - (W - 1);
        V xkr, xki, xmr, xmi;
        load_interleaved(spectrum + 2 * k, xkr, xki);
        load_interleaved(spectrum + 2 * mk, xmr, xmi);
        V zkr, zki, zmr, zmi;
        join(xkr, xki, reversed(xmr), reversed(xmi), load<V>(plan.real_cos + k),
             load<V>(plan.real_minus_sin + k), scale, zkr, zki, zmr, zmi);
        store(zr + k, zkr);
        store(zi + k, zki);
        store(zr + mk, reversed(zmr));
        store(zi + mk, reversed(zmi));
    }
    for (; k < half; ++k) {
        join(spectrum[2 * k], spectrum[2 * k + 1], spectrum[2 * (m - k)], spectrum[2 * (m - k) + 1],
             plan.real_cos[k], plan.real_minus_sin[k], scale, zr[k], zi[k], zr[m - k], zi[m - k]);
    }
    first_stage<V, true, false>(nullptr, ConstSplit{first, first + m + kGap},
                                Split{second, second + m + kGap}, m, plan.tables + plan.stages[0].table);
    later_stages<W, true>(plan, second, first, out);
}

[[gnu::target("avx2")]] void forward_avx2(const Layout& plan, const float* in, float* spectrum,
                                          float* scratch) {
    forward_lanes<8>(plan, in, spectrum, scratch);
}
[[gnu::target("avx2")]] void inverse_avx2(const Layout& plan, const float* spectrum, float* out,
                                          float* scratch) {
    inverse_lanes<8>(plan, spectrum, out, scratch);
}
void forward_baseline(const Layout& plan, const float* in, float* spectrum, float* scratch) {
    forward_lanes<4>(plan, in, spectrum, scratch);
}
void inverse_baseline(const Layout& plan, const float* spectrum, float* out, float* scratch) {
    inverse_lanes<4>(plan, spectrum, out, scratch);
}

// cos x and sin x for |x| <= pi/4 from their Taylor series, nested, in double precision: only
// IEEE additions, multiplications and divisions in a fixed order, so every machine gets the same
// bits whatever its C library. The terms left out are below 1e-22.
void near_zero(double x, double& c, double& s) {
    const double x2 = x * x;
    double sp = 1.0;
    double cp = 1.0;
    for (int k = 11; k >= 1; --k) {
        sp = 1.0 - x2 / static_cast<double>((2 * k) * (2 * k + 1)) * sp;
        cp = 1.0 - x2 / static_cast<double>((2 * k - 1) * (2 * k)) * cp;
    }
    s = x * sp;
    c = cp;
}

// cos and sin of 2 pi p / n (n a power of two, p < n), by symmetry from angles up to pi/4, so
// that every factor is as accurate as the series.
void unit(std::uint64_t p, std::uint64_t n, float& c, float& s) {
    constexpr double kTwoPi = 0x1.921fb54442d18p+2;
    const std::uint64_t quarter = n / 4;
    const std::uint64_t turn = p / quarter;
    const std::uint64_t r = p % quarter;
    double rc = 0.0;
    double rs = 0.0;
    if (8 * r <= n) {
        near_zero(static_cast<double>(r) / static_cast<double>(n) * kTwoPi, rc, rs);
    } else {
        near_zero(static_cast<double>(quarter - r) / static_cast<double>(n) * kTwoPi, rs, rc);
    }
    double qc = rc;
    double qs = rs;
    switch (turn) {
        case 1:
            qc = -rs;
            qs = rc;
            break;
        case 2:
            qc = -rc;
            qs = -rs;
            break;
        case 3:
            qc = rs;
            qs = -rc;
            break;
        default: break;
    }
    c = static_cast<float>(qc);
    s = static_cast<float>(qs);
}

bool detect_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace

bool fft_avx2_available() {
    static const bool available = detect_avx2();
    return available;
}

bool FftPlan::valid_size(std::uint64_t n) {
    return n >= kMinSize && n <= kMaxSize && (n & (n - 1)) == 0;
}

namespace {

std::uint32_t checked_size(std::uint32_t n) {
    if (!FftPlan::valid_size(n)) {
        throw std::invalid_argument("FFT size must be a power of two from 64 to 65536.");
    }
    return n;
}

// Floats of tables for size n: six per column of each radix-4 stage, and the separation's N/2.
std::uint64_t table_floats(std::uint32_t n) {
    std::uint64_t floats = n / 2;
    for (std::uint32_t length = n / 2; length >= 4; length /= 4) {
        floats += 6 * std::uint64_t{length / 4};
    }
    return floats;
}

std::uint64_t required(std::uint64_t floats, const StateRequest* request) {
    if (request != nullptr) {
        require_allocatable(floats, sizeof(float), *request);
    } else {
        require_allocatable(floats, sizeof(float));
    }
    return floats;
}

}  // namespace

FftPlan::FftPlan(std::uint32_t n, const StateRequest* request)
    : n_(checked_size(n)), tables_(required(table_floats(n), request)) {
    const std::uint32_t m = n / 2;
    std::uint64_t offset = 0;
    std::uint32_t stride = 1;
    std::uint32_t length = m;
    for (; length >= 4; length /= 4, stride *= 4) {
        const std::uint32_t n4 = length / 4;
        stages_[stage_count_++] = Stage{length, stride, offset};
        float* const t = tables_.data() + offset;
        for (std::uint32_t p = 0; p < n4; ++p) {
            for (std::uint32_t k = 1; k <= 3; ++k) {
                float c = 0.0f;
                float s = 0.0f;
                unit(std::uint64_t{k} * p, length, c, s);
                t[(2 * k - 2) * n4 + p] = c;
                t[(2 * k - 1) * n4 + p] = -s;
            }
        }
        offset += 6 * std::uint64_t{n4};
    }
    if (length == 2) {
        stages_[stage_count_++] = Stage{2, stride, 0};
    }
    real_table_ = offset;
    float* const t = tables_.data() + offset;
    for (std::uint32_t k = 0; k < m / 2; ++k) {
        float c = 0.0f;
        float s = 0.0f;
        unit(k, n, c, s);
        t[k] = c;
        t[m / 2 + k] = -s;
    }
}

namespace {

bool takes_avx2(FftPath path) {
    return path != FftPath::kBaseline && fft_avx2_available();
}

}  // namespace

void FftPlan::forward(const float* in, float* spectrum, float* scratch, FftPath path) const {
    run(false, in, spectrum, scratch, path);
}

void FftPlan::inverse(const float* spectrum, float* out, float* scratch, FftPath path) const {
    run(true, spectrum, out, scratch, path);
}

void FftPlan::run(bool inverse, const float* in, float* out, float* scratch, FftPath path) const {
    const Layout layout{n_,
                        stage_count_,
                        stages_,
                        tables_.data(),
                        tables_.data() + real_table_,
                        tables_.data() + real_table_ + n_ / 4};
    const bool avx2 = takes_avx2(path);
    if (inverse) {
        (avx2 ? inverse_avx2 : inverse_baseline)(layout, in, out, scratch);
    } else {
        (avx2 ? forward_avx2 : forward_baseline)(layout, in, out, scratch);
    }
}

const FftPlan& shared_fft_plan(std::uint32_t n, const StateRequest* request) {
    // One slot per size, 2^6 to 2^16.
    static std::atomic<const FftPlan*> plans[11] = {};
    std::atomic<const FftPlan*>& slot = plans[std::countr_zero(checked_size(n)) - 6];
    const FftPlan* plan = slot.load(std::memory_order_acquire);
    if (plan != nullptr) {
        return *plan;
    }
    auto made = std::make_unique<const FftPlan>(n, request);
    if (slot.compare_exchange_strong(plan, made.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return *made.release();
    }
    return *plan;  // another thread's, made meanwhile; ours goes
}

}  // namespace kemra::dsp

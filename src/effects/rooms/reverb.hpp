// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <memory>

#include "engine/effect_spec.hpp"

namespace kemra {

// "reverb": a feedback delay network of eight lines whose decay is set in seconds per band.
//
// Every frame, the channels' mean (the network's one input) passes a DC blocker (5 Hz), the
// predelay and four series all-passes (the input diffusion), and enters all eight lines. The
// lines have mutually prime lengths (distinct primes near 22.7 to 49.7 ms times `size`); each
// line's output passes its absorption filter (a broadband gain, a fourth-order low shelf at
// 250 Hz and a fourth-order high shelf at 4 kHz, with gains from the line's length so that a
// tone decays by 60 dB in the band's RT60; below 20 kHz sample rate the high corner is
// 0.2 x sample rate and the low one at most a 16th of it), then an 8 x 8 Hadamard matrix (orthonormal, so the
// mixing loses nothing) feeds the lines again. Channel c hears sign pattern c mod 7 of the eight
// line inputs (seven patterns orthogonal to one another, so the tails of two channels do not
// correlate at full width; mono hears pattern 0); `width` moves every channel's pattern towards
// the channels' average, which is the same for all. Output: dry x (1 - mix) + wet x mix.
//   "decay_s" (s): RT60 at mid frequencies (500 Hz to 2 kHz); 0.1 to 100 (NaN and
//     -inf give 0.1, +inf 100).
//   "low_decay_s" (s): RT60 below the 250 Hz shelf; clamped alike.
//   "high_decay_s" (s): RT60 above the 4 kHz shelf; clamped alike.
//   "size" (factor): scales the line lengths; 0.1 to 5 (NaN and -inf give 0.1).
//   "predelay_ms" (ms): delay before the wet signal begins, rounded to whole
//     samples; 0 to 500 (NaN and -inf give 0).
//   "diffusion" : all-pass coefficients 0.75 and 0.625 times it; 0 to 1 (NaN gives
//     0, which leaves the all-passes as plain delays of 27 ms in all).
//   "width" : 0 (every channel hears the average pattern) to 1; NaN gives 0.
//   "mix" (wet share): 0 to 1; NaN gives 0.
// A frame whose channel mean is not finite enters the network as silence, and a finite mean is
// held to +-1e30, so the network's state stays finite: one NaN or infinite sample makes only its
// own output sample non-finite (through the dry share), and the reverb hears that frame as
// silence on every channel. The lines, predelay and diffusers are checked against the memory
// limit (the lines as "size", the predelay as "predelay_ms").
std::unique_ptr<Effect> build_reverb(EffectSpec& spec, const EffectContext& context);

}  // namespace kemra

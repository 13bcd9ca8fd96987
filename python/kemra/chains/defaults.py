# SPDX-License-Identifier: BSD-3-Clause
"""The default of every key of every effect type, as the core's builders read it: type -> key -> value.

Written by scripts/make_defaults.py from the core; do not edit. The builders state each default
once; the reference table, the docs and the typed effects read it here. A block of samples
(an impulse response) defaults to one sample of 1, a unit impulse.
"""

DEFAULTS: dict[str, dict[str, float | int]] = {
    "gain": {"db": 0.0},
    "clip": {"threshold": 0.98},
    "distortion": {"drive": 2.0},
    "invert": {},
    "bitcrush": {"bit_depth": 8.0},
    "lowpass": {"frequency_hz": 8000.0, "q": 0.7071068, "gain_db": 0.0, "slope": 1.0, "stages": 1},
    "highpass": {"frequency_hz": 120.0, "q": 0.7071068, "gain_db": 0.0, "slope": 1.0, "stages": 1},
    "bandpass": {"frequency_hz": 1200.0, "q": 0.7071068, "gain_db": 0.0, "slope": 1.0, "stages": 1},
    "notch": {"frequency_hz": 1200.0, "q": 0.7071068, "gain_db": 0.0, "slope": 1.0, "stages": 1},
    "peak_eq": {"frequency_hz": 1000.0, "q": 1.0, "gain_db": 0.0, "slope": 1.0, "stages": 1},
    "low_shelf": {"frequency_hz": 120.0, "q": 0.7071068, "gain_db": 0.0, "slope": 1.0, "stages": 1},
    "high_shelf": {"frequency_hz": 8000.0, "q": 0.7071068, "gain_db": 0.0, "slope": 1.0, "stages": 1},
    "dynamic_eq": {"frequency_hz": 2800.0, "threshold_db": -24.0, "cut_db": -6.0, "q": 1.2, "attack_ms": 10.0, "release_ms": 120.0},
    "pan": {"position": 0.0},
    "stereo_width": {"width": 1.0},
    "compressor": {"threshold_db": -18.0, "ratio": 4.0, "attack_ms": 10.0, "release_ms": 80.0, "makeup_db": 0.0},
    "upward_compression": {"threshold_db": -42.0, "ratio": 2.0, "attack_ms": 12.0, "release_ms": 120.0, "max_gain_db": 18.0},
    "limiter": {"ceiling_db": -1.0, "attack_ms": 1.0, "release_ms": 60.0},
    "true_peak_limiter": {"ceiling_db": -1.0, "lookahead_ms": 5.0, "release_ms": 100.0},
    "expander": {"threshold_db": -35.0, "ratio": 2.0, "attack_ms": 8.0, "release_ms": 80.0, "makeup_db": 0.0},
    "noise_gate": {"threshold_db": -45.0, "attack_ms": 3.0, "release_ms": 60.0, "floor_db": -80.0},
    "deesser": {"frequency_hz": 6500.0, "threshold_db": -28.0, "ratio": 4.0, "attack_ms": 2.0, "release_ms": 60.0, "amount": 1.0},
    "transient_shaper": {"attack": 0.7, "sustain": 0.2, "attack_ms": 18.0, "release_ms": 120.0},
    "delay": {"delay_ms": 150.0, "feedback": 0.35, "mix": 0.2},
    "ping_pong_delay": {"delay_ms": 180.0, "feedback": 0.55, "mix": 0.3},
    "chorus": {"delay_ms": 18.0, "depth_ms": 7.5, "rate_hz": 0.9, "mix": 0.35, "feedback": 0.12},
    "flanger": {"delay_ms": 2.5, "depth_ms": 1.8, "rate_hz": 0.25, "mix": 0.45, "feedback": 0.35},
    "vibrato": {"delay_ms": 5.5, "depth_ms": 3.5, "rate_hz": 5.0, "mix": 1.0, "feedback": 0.0},
    "tremolo": {"rate_hz": 5.0, "depth": 0.5},
    "auto_pan": {"rate_hz": 0.35, "depth": 1.0},
    "phaser": {"rate_hz": 0.35, "depth": 0.75, "center_hz": 900.0, "feedback": 0.2, "mix": 0.5, "stages": 4},
    "rotary_speaker": {"rate_hz": 0.8, "depth": 0.7, "mix": 0.65, "crossover_hz": 900.0},
    "convolution": {"impulse_response": 1.0, "mix": 1.0, "predelay_ms": 0.0, "normalize": 0},
    "reverb": {"decay_s": 1.5, "low_decay_s": 1.8, "high_decay_s": 0.9, "size": 1.0, "predelay_ms": 10.0, "diffusion": 0.7, "width": 1.0, "mix": 0.3},
}

# SPDX-License-Identifier: BSD-3-Clause
"""The reference table of the effect types the core serves: one entry per type of the core's registry.

For each type: its family, a one-line description, its keys in the order the core reads them
(each with its unit and clamp; its default is the builder's own, from `defaults.py`, which
scripts/make_defaults.py writes from the core), what non-finite key values do and what one NaN or
infinite input sample does. `kemra effects` prints it, the docs are generated from it, the test
suite derives its per-type cases from it and checks it against the core (the same types in the
same order, defaults, reading order and clamps), so an entry here that disagrees with the core,
or a type without an entry, fails the tests. docs/adding-an-effect.md walks through adding one.

Clamps move out-of-range values to the nearest valid one; the core never rejects a value.
`minimum`/`maximum` are plain bounds; `frequency` marks a design frequency, which is moved to
5 Hz below 5 Hz and to the frequency ceiling (0.499 x sample rate) above it. At rates up to
10 Hz, where 5 Hz is not below half the rate, every design frequency is the ceiling.
"""

from __future__ import annotations

# Imported where used: the table is plain data for the command line's help; NumPy loads only for a
# value that needs it.

import math
from typing import NamedTuple

from .defaults import DEFAULTS

__all__ = ["FAMILIES", "FAMILY_NOTES", "EFFECTS", "BAD_SAMPLE", "Effect", "Param", "WALK_LIMITS", "effect", "describe",
           "frequency_ceiling"]


# Named tuples rather than frozen dataclasses: the same immutable records, made in a fraction of
# the time when the module is imported, which every run of the command line that checks a chain
# (and `kemra effects`) does.
class Param(NamedTuple):
    key: str
    unit: str
    description: str
    minimum: float | None = None
    maximum: float | None = None
    frequency: bool = False
    sign_ignored: bool = False
    integer: bool = False
    used: bool = True
    note: str = ""
    # The value sizes a buffer (a delay line): a huge or infinite one may be refused with
    # MemoryError while the chain is built, the one refusal the core makes.
    sizes_memory: bool = False
    # The value is a block of samples (an impulse response), not a number: in Python a float32
    # array of shape (frames,) or (frames, channels) with its rate under the key + "_rate"; in
    # chain files and on the command line the name of a sound file. A number is one sample, so
    # `default` is still a number (1: a unit impulse).
    samples: bool = False
    # Stated once, in the core's builder; filled in from `defaults.DEFAULTS` when the table is made.
    default: float = 0.0

    def range_text(self) -> str:
        """The clamp in words, as `kemra effects` and the docs print it."""
        parts: list[str] = []
        if self.sign_ignored:
            parts.append("sign ignored")
        if self.frequency:
            parts.append("5 Hz to 0.499 x sample rate")
        elif self.minimum is not None and self.maximum is not None:
            parts.append(f"{_number(self.minimum)} to {_number(self.maximum)}")
        elif self.minimum is not None:
            parts.append(f"at least {_number(self.minimum)}")
        elif self.maximum is not None:
            parts.append(f"at most {_number(self.maximum)}")
        if self.note:
            parts.append(self.note)
        if not parts:
            parts.append("unclamped")
        return "; ".join(parts)

    def default_text(self) -> str:
        return f"{_number(self.default)} (a unit impulse)" if self.samples else _number(self.default)


# What one NaN or infinite input sample does to a type's output, on the channel it enters.
BAD_SAMPLE: dict[str, str] = {
    "one_sample": "only that output sample is non-finite",
    "rest_of_channel": "the rest of that channel is non-finite (the value stays in the filter state)",
    "recirculates": "the value comes back with every pass through the delay line",
    "stops_acting": "that output sample is non-finite, then the effect stops acting on that channel",
    "partitions": "that channel's output is non-finite over whole partitions (of `latency` frames, on a grid from "
                  "the first frame): from the start of the one that holds the sample, for the impulse response's "
                  "length rounded up to whole partitions plus one more; after that it is finite again",
    "heard_as_silence": "only that output sample is non-finite; the effect hears that frame as silence on every "
                        "channel",
}


class Effect(NamedTuple):
    name: str
    family: str
    description: str
    params: tuple[Param, ...] = ()
    stereo_only: bool = False
    bad_sample: str = "one_sample"  # a key of BAD_SAMPLE
    nonfinite: str = ""  # what NaN and infinite key values do, where the clamps do not say it
    per_block: bool = False  # decides once per block: its output depends on where the blocks fall
    # Settings under which the type plainly acts on ordinary material and carries state from one
    # block or chunk to the next that a test can see (long cascades, echoes that come back within
    # milliseconds). The tests run each type under these, or under its defaults where there are
    # none. A key that takes samples is left to the caller.
    examples: tuple[dict[str, float], ...] = ()

    def param(self, key: str) -> Param:
        for p in self.params:
            if p.key == key:
                return p
        raise KeyError(key)

    @property
    def keys(self) -> tuple[str, ...]:
        return tuple(p.key for p in self.params)


def _number(value: float) -> str:
    if isinstance(value, int) or (math.isfinite(value) and value == int(value) and abs(value) < 1e15):
        return str(int(value))
    return f"{value:g}"


# The largest block_size and workers the core takes (its unsigned 64- and 32-bit integers).
WALK_LIMITS = {"block_size": 2**64 - 1, "workers": 2**32 - 1}


def frequency_ceiling(sample_rate: int) -> float:
    """The highest design frequency at a sample rate, as the core computes it in float32: 0.499 x
    the rate, or 5 Hz where that is higher and still below half the rate."""
    import numpy as np

    rate = np.float32(sample_rate)
    ceiling = max(np.float32(0.499) * rate, np.float32(5.0))
    return float(ceiling if ceiling < np.float32(0.5) * rate else np.float32(0.499) * rate)


# Shared key shapes. Each builder returns a fresh Param so that a type's table reads as a list.
def _time(key: str, what: str) -> Param:
    return Param(key, "ms", what, minimum=0.001)


def _mix(used: bool = True) -> Param:
    return Param("mix", "", "wet share of the output (0 dry, 1 wet)", minimum=0.0, maximum=1.0, used=used)


def _feedback() -> Param:
    return Param("feedback", "", "share of the delayed signal fed back", minimum=-1.0, maximum=1.0)


def _depth(what: str) -> Param:
    return Param("depth", "", what, minimum=0.0, maximum=1.0)


def _rate(what: str = "oscillator rate") -> Param:
    return Param("rate_hz", "Hz", what, minimum=0.01)


def _ratio(what: str) -> Param:
    return Param("ratio", "", what, minimum=1.0)


def _threshold(what: str = "threshold, dBFS (full scale is 1.0)") -> Param:
    return Param("threshold_db", "dB", what)


# One section, and a cascade whose state spans several blocks per channel.
_FILTER_EXAMPLES: tuple[dict[str, float], ...] = ({"gain_db": -5, "q": 2, "stages": 1}, {"gain_db": -5, "q": 2, "stages": 6})
# An echo that comes back many times within a block: a fractional 62.4 samples at 48 kHz.
_ECHO_EXAMPLES: tuple[dict[str, float], ...] = ({"delay_ms": 1.3, "feedback": 0.7, "mix": 0.5},)

# (type, description, uses q, uses gain_db, uses slope)
_FILTERS = [
    ("lowpass", "second-order low-pass", True, False, False),
    ("highpass", "second-order high-pass", True, False, False),
    ("bandpass", "band-pass with 0 dB at the centre", True, False, False),
    ("notch", "band-reject that removes its centre frequency", True, False, False),
    ("peak_eq", "peaking bell: gain_db at the centre", True, True, False),
    ("low_shelf", "low shelf: gain_db below the corner", False, True, True),
    ("high_shelf", "high shelf: gain_db above the corner", False, True, True),
]


def _filter(name: str, description: str, uses_q: bool, uses_gain: bool, uses_slope: bool) -> Effect:
    return Effect(name, "filters", description + " (biquad; cascaded by stages)", bad_sample="rest_of_channel",
                  nonfinite="`frequency_hz`: NaN and +inf become the ceiling, -inf becomes 5. `q`, `slope`: NaN "
                            "becomes 0.001. Non-finite gains make the output non-finite.", params=(
        Param("frequency_hz", "Hz", "corner or centre frequency", minimum=5.0, frequency=True),
        Param("q", "", "quality factor", minimum=0.001, used=uses_q),
        Param("gain_db", "dB", "boost (positive) or cut (negative)", used=uses_gain),
        Param("slope", "", "shelf slope S (1 is the steepest monotonic shelf)", minimum=0.001, used=uses_slope),
        Param("stages", "", "identical sections in cascade (an integer; 8 bytes of state per stage "
              "and channel)", minimum=1, integer=True, sizes_memory=True),
    ), examples=_FILTER_EXAMPLES)


def _modulated_delay(name: str, description: str, wet_only: bool) -> Effect:
    return Effect(name, "modulation", description, bad_sample="recirculates",
                  nonfinite="NaN or -inf `delay_ms` give one sample; NaN `depth_ms` counts as 0; an infinite delay or "
                            "depth raises MemoryError.", params=(
        Param("delay_ms", "ms", "shortest delay of the sweep", minimum=0.001, note="and at least 1 sample",
              sizes_memory=True),
        Param("depth_ms", "ms", "sweep width (negative sweeps below the base delay)", sizes_memory=True),
        _rate(),
        _mix(used=not wet_only),
        _feedback(),
    ))


FAMILIES: dict[str, str] = {
    "level": "Level and waveshaping",
    "filters": "Filters and equalisation",
    "stereo": "Stereo placement",
    "dynamics": "Dynamics",
    "time": "Delays",
    "modulation": "Modulation",
    "rooms": "Rooms: reverb and convolution",
}

# Facts that hold for a whole family, printed under its heading in the docs.
FAMILY_NOTES: dict[str, list[str]] = {
    "level": ["NaN samples pass through these effects as NaN, and infinite samples stay infinite."],
    "filters": [
        "The seven filter types are second-order (biquad) sections with cookbook coefficients, computed once per "
        "call, with their own state per channel. Every filter type reads all five keys, in this order, so a "
        "non-numeric value under a key the type ignores still fails. The bandpass has 0 dB gain at its centre "
        "frequency; `stages` multiplies every response in dB. `gain_db` 0 is bit-for-bit transparent. A slope "
        "above 1 with a large boost or cut makes a shelf's coefficients (and output) NaN.",
        "At sample rates of 10 Hz and below, 5 Hz is not below half the rate: there every designed frequency "
        "(also the de-esser's and the rotary speaker's) is 0.499 x sample rate, so that the design stays stable.",
        "The dynamic EQ follows the level of a bandpass-filtered copy of each channel and, once per block, turns a "
        "peaking cut at the same frequency deeper the further that level is above the threshold. It is the one "
        "effect whose output depends on `block_size` (not on `workers`).",
    ],
    "stereo": ["Both act on channels 0 (left) and 1 (right) only, in one step over whole frames; a mono buffer "
               "and channels 2 and up pass unchanged."],
    "dynamics": [
        "All seven run each channel on its own (no linking). Times are in milliseconds; a time at or below "
        "0.001 ms (or NaN) counts as 0.001 ms, a practically instantaneous response. Ratios below 1 (or NaN) "
        "count as 1; an infinite ratio behaves as the largest finite one.",
        "NaN samples: the compressor, expander and de-esser keep gain 1 (makeup only) for the rest of that "
        "channel once a NaN has entered the envelope; the limiter passes the NaN sample and recovers; the gate "
        "closes to its floor; the transient shaper turns the rest of that channel NaN.",
    ],
    "time": [
        "Delay lines are sized once when the chain is built; every read position is reduced modulo the line "
        "length, so no setting reads outside a line. A delay whose line would not fit in the machine's "
        "available memory (including +inf) raises `MemoryError` while the chain is built. NaN `mix` and "
        "`feedback` count as 0; `mix` is clamped to 0..1 and `feedback` to -1..1. The delay's channels run on "
        "the worker threads; the ping-pong delay, whose channels are coupled, runs in one step over whole "
        "frames (with several workers, on whichever thread the chain's pipeline gives it).",
    ],
    "modulation": [
        "Oscillator rates below 0.01 Hz run at 0.01 Hz; so do NaN and +inf rates. NaN `mix`, `depth` and "
        "`feedback` values count as 0 (the parameter is off). The chorus, flanger and vibrato size their lines "
        "as the delays do. The tremolo's, chorus's, flanger's and vibrato's channels run on the worker threads "
        "(each range of channels keeps its own copy of the shared oscillator and write position); so do the "
        "phaser's when a range carries enough stages (channels x stages at least 24 x workers), and otherwise "
        "its channels stay together, as the auto-pan's and rotary speaker's always do, in one step over whole "
        "frames.",
        "Oscillators keep their angle from the frame count in single precision, so beyond 2^24 frames (about "
        "5.8 minutes at 48 kHz) the sweep advances in steps of 2, then 4, ... frames: inaudible for ordinary "
        "rates and depths, and part of the exact arithmetic the results are pinned to.",
    ],
    "rooms": [
        "At sample rates of a few hertz the reverb's lines span seconds and a band's decay gain can underflow "
        "to 0; its shelves then take the nearest finite gain ratio, so finite input keeps the output finite.",
    ],
}

_ALL: list[Effect] = [
    # Level and waveshaping
    Effect("gain", "level", "fixed gain", (
        Param("db", "dB", "gain (factor 10^(db/20))"),
    ), nonfinite="+inf dB gives an infinite factor, NaN a NaN factor: the output follows IEEE arithmetic.",
       examples=({"db": -3.5},)),
    Effect("clip", "level", "hard clipper at +-threshold", (
        Param("threshold", "", "clip level as a linear sample value", minimum=0.0001, sign_ignored=True),
    ), nonfinite="NaN counts as 0.0001; inf leaves every finite sample unchanged.", examples=({"threshold": 0.3},)),
    Effect("distortion", "level", "tanh waveshaper, normalised so that full scale stays full scale", (
        Param("drive", "", "linear factor before the curve", minimum=0.01),
    ), nonfinite="NaN and -inf count as 0.01; +inf counts as the largest finite float: sign(x), with 0 staying 0.",
       examples=({"drive": 4.0},)),
    Effect("invert", "level", "polarity inversion: every sample becomes -x exactly (0 becomes -0; a NaN stays the chain's one NaN)"),
    Effect("bitcrush", "level", "quantiser: y = round(x * q) / q with q = 2^(bit_depth - 1), in float32, halves "
           "rounded away from zero; samples are not clipped, so full scale keeps its level", (
        Param("bit_depth", "bits", "quantisation depth (fractional depths give a grid between the whole ones)",
              minimum=1.0, maximum=32.0),
    ), nonfinite="NaN and -inf count as 1 (q = 1: samples round to whole numbers); +inf counts as 32."),
    # Filters and equalisation
    *(_filter(*row) for row in _FILTERS),
    Effect("dynamic_eq", "filters", "peaking band whose gain follows the level in that band (decided once per block)", (
        Param("frequency_hz", "Hz", "centre of detector and band", minimum=5.0, frequency=True),
        _threshold("band level where the cut starts, dBFS"),
        Param("cut_db", "dB", "band gain at full action (at twice the threshold); positive boosts"),
        Param("q", "", "quality factor of detector and band", minimum=0.001),
        _time("attack_ms", "envelope attack time"),
        _time("release_ms", "envelope release time"),
    ), bad_sample="rest_of_channel",
       nonfinite=("Threshold +inf or NaN: never acts; -inf: always acts in full. A non-finite `cut_db` leaves idle "
                  "blocks untouched and makes acting blocks non-finite. NaN times count as 0.001 ms; +inf freezes the "
                  "envelope at 0."), per_block=True),
    # Stereo placement
    Effect("pan", "stereo", "constant-power pan of channels 0 and 1 (never mixes them)", (
        Param("position", "", "-1 full left, 0 centre, +1 full right", minimum=-1.0, maximum=1.0),
    ), stereo_only=True, nonfinite="NaN counts as 1.", examples=({"position": 0.3},)),
    Effect("stereo_width", "stereo", "mid/side width of channels 0 and 1", (
        Param("width", "", "side factor: 0 mono, 1 unchanged, above 1 wider", minimum=0.0),
    ), stereo_only=True,
       nonfinite=("NaN counts as 0; +inf gives +-inf where the channels differ and NaN where they are equal."),
       examples=({"width": 1.6},)),
    # Dynamics
    Effect("compressor", "dynamics", "downward compressor, hard knee, per channel", (
        _threshold(),
        _ratio("input:output ratio above the threshold"),
        _time("attack_ms", "attack time"),
        _time("release_ms", "release time"),
        Param("makeup_db", "dB", "gain applied to every sample after compression"),
    ), bad_sample="stops_acting",
       nonfinite=("NaN threshold: gain 1; -inf threshold: silence (makeup only at ratio 1); NaN makeup: NaN output.")),
    Effect("upward_compression", "dynamics", "raises quiet passages towards the threshold, per channel", (
        _threshold(),
        _ratio("ratio below the threshold"),
        _time("attack_ms", "attack time"),
        _time("release_ms", "release time"),
        Param("max_gain_db", "dB", "largest gain applied"),
    ), bad_sample="stops_acting", nonfinite="NaN `max_gain_db`: uncapped; NaN threshold: gain 1."),
    Effect("limiter", "dynamics", "peak limiter without look-ahead; no output sample exceeds the ceiling", (
        Param("ceiling_db", "dB", "output ceiling, dBFS"),
        _time("attack_ms", "time constant of gain reduction"),
        _time("release_ms", "time constant of gain recovery"),
    ), nonfinite="NaN or +inf ceiling: passes everything; -inf: silence."),
    Effect("true_peak_limiter", "dynamics",
           "look-ahead limiter holding the true peak (4x oversampled, as kemra.levels measures it) at or below the "
           "ceiling; one gain for all channels; latency: the look-ahead plus 27 frames, lined up by the chain", (
        Param("ceiling_db", "dB", "true-peak ceiling, dBTP; the gain aims about 0.09 dB below it (at the "
              "defaults) so that no interpolated point reaches above it"),
        Param("lookahead_ms", "ms", "look-ahead: the gain ramps down over it before a peak",
              minimum=0.5, maximum=50.0, note="rounded to whole frames"),
        Param("release_ms", "ms", "time constant of gain recovery", minimum=1.0),
    ), nonfinite=("NaN or +inf ceiling: passes everything; -inf: silence. NaN `lookahead_ms` counts as 0.5, NaN "
                  "`release_ms` as 1. Non-finite input samples are left out of detection.")),
    Effect("expander", "dynamics", "downward expander below the threshold, per channel", (
        _threshold(),
        _ratio("expansion ratio below the threshold"),
        _time("attack_ms", "attack time"),
        _time("release_ms", "release time"),
        Param("makeup_db", "dB", "gain applied to every sample after expansion"),
    ), bad_sample="stops_acting", nonfinite="NaN threshold: makeup only."),
    Effect("noise_gate", "dynamics", "gate that closes to a floor gain below the threshold (starts closed)", (
        _threshold("opening threshold, dBFS"),
        _time("attack_ms", "envelope rise and gate opening time"),
        _time("release_ms", "envelope fall and gate closing time"),
        Param("floor_db", "dB", "gain of the closed gate"),
    ), bad_sample="stops_acting", nonfinite="NaN threshold: always closed; -inf: always open; NaN floor: NaN output."),
    Effect("deesser", "dynamics", "broadband gain reduction driven by a high-passed side chain", (
        Param("frequency_hz", "Hz", "side-chain high-pass corner", minimum=5.0, frequency=True),
        _threshold("side-chain threshold, dBFS"),
        _ratio("compression ratio above the threshold"),
        _time("attack_ms", "attack time"),
        _time("release_ms", "release time"),
        Param("amount", "", "share of the gain reduction applied", minimum=0.0, maximum=1.0),
    ), bad_sample="stops_acting", nonfinite="NaN amount counts as 0; NaN frequency becomes the ceiling."),
    Effect("transient_shaper", "dynamics", "level-independent onset and tail emphasis", (
        Param("attack", "", "onset weight: positive boosts transients, negative softens", minimum=-1.0, maximum=2.0),
        Param("sustain", "", "tail weight: positive boosts tails, negative shortens", minimum=-1.0, maximum=2.0),
        _time("attack_ms", "rise time of the slow envelope"),
        _time("release_ms", "fall time of the slow envelope"),
    ), bad_sample="rest_of_channel", nonfinite="NaN `attack`/`sustain` count as 0."),
    # Delays
    Effect("delay", "time", "feedback echo, per channel", (
        Param("delay_ms", "ms", "delay time", note="rounded to whole samples, at least 1 sample",
              sizes_memory=True),
        _feedback(),
        _mix(),
    ), bad_sample="recirculates",
       nonfinite="NaN or -inf `delay_ms` give a one-sample line; +inf raises MemoryError.", examples=_ECHO_EXAMPLES),
    Effect("ping_pong_delay", "time", "echo that alternates between channels 0 and 1 (fractional delay)", (
        Param("delay_ms", "ms", "delay time", minimum=0.001, note="and at least 1 sample", sizes_memory=True),
        _feedback(),
        _mix(),
    ), bad_sample="recirculates", nonfinite="NaN or -inf `delay_ms` give one sample; +inf raises MemoryError.",
       examples=_ECHO_EXAMPLES),
    # Modulation
    _modulated_delay("chorus", "modulated delay, channels swept in quadrature", False),
    _modulated_delay("flanger", "short modulated delay with feedback", False),
    _modulated_delay("vibrato", "modulated delay, wet only (mix has no effect)", True),
    Effect("tremolo", "modulation", "sine amplitude modulation, per channel", (
        _rate(),
        _depth("share of the level removed at the trough"),
    )),
    Effect("auto_pan", "modulation", "sine-swept constant-power pan of channels 0 and 1", (
        _rate(),
        _depth("sweep width: 1 reaches both sides, 0 holds the centre"),
    ), stereo_only=True),
    Effect("phaser", "modulation", "swept first-order all-pass chain with feedback", (
        _rate(),
        _depth("sweep depth (0.35 to 0.35 + 1.65 x depth times the centre)"),
        Param("center_hz", "Hz", "centre frequency of the sweep", minimum=80.0,
              note="the swept frequency stays below 0.45 x sample rate; at rates up to 160 Hz, where 80 Hz is "
                   "not below half the rate, it is held at 0.45 x sample rate"),
        _feedback(),
        _mix(),
        Param("stages", "", "all-pass stages (an integer; 8 bytes of state per stage and channel)",
              minimum=1, integer=True, sizes_memory=True),
    ), bad_sample="rest_of_channel",
       nonfinite=("NaN `center_hz` counts as 80; +inf holds the sweep at 0.45 x sample rate."),
       examples=({"stages": 5, "feedback": 0.7},)),
    Effect("rotary_speaker", "modulation", "rotating horn and drum over a two-band crossover", (
        _rate("horn speed in revolutions per second (the drum turns at 0.62 x)"),
        _depth("pan depth of the horn band"),
        _mix(),
        Param("crossover_hz", "Hz", "crossover between drum and horn bands", minimum=5.0, frequency=True),
    ), bad_sample="rest_of_channel", nonfinite="NaN `crossover_hz` gives the upper bound."),
    # Rooms
    Effect("convolution", "rooms", "convolution with an impulse response, per channel (partitioned, on the core's FFT); "
           "the output lines up with the input", (
        Param("impulse_response", "samples", "the impulse response: in Python a float32 array (frames,) or "
              "(frames, channels) with its rate in `impulse_response_rate` (which must be the chain's for "
              "process_pipeline; kemra.Chain resamples); in chain files and on the command line a sound file's "
              "name (relative to the chain file's folder, or on the command line to the working directory), "
              "read and resampled to the chain's rate", samples=True, sizes_memory=True,
              note="1 channel (for every channel) or the audio's count; not empty; NaN and inf samples refused"),
        _mix(),
        Param("predelay_ms", "ms", "silence before the impulse response", minimum=0.0,
              note="rounded to whole samples", sizes_memory=True),
        Param("normalize", "", "1 scales the impulse response to an energy of 1 per channel (one factor for "
              "all its channels)", minimum=0, maximum=1, integer=True),
    ), bad_sample="partitions",
       nonfinite="NaN `mix` counts as 0; NaN or -inf `predelay_ms` as 0; +inf raises MemoryError.",
       examples=({"mix": 0.8},)),
    Effect("reverb", "rooms", "feedback delay network of eight lines (mutually prime lengths, Hadamard mixing, "
           "input diffusion) whose decay is set per band as RT60 in seconds; the channels' mean feeds it (after a "
           "5 Hz DC blocker), and channel c hears sign pattern c mod 7 of the eight lines (seven mutually orthogonal "
           "patterns, so channels 7 apart sound alike; mono hears pattern 0)", (
        Param("decay_s", "s", "RT60 at mid frequencies (the 500 Hz to 2 kHz octaves)", minimum=0.1, maximum=100.0),
        Param("low_decay_s", "s", "RT60 below the 250 Hz shelf", minimum=0.1, maximum=100.0),
        Param("high_decay_s", "s", "RT60 above the 4 kHz shelf", minimum=0.1, maximum=100.0),
        Param("size", "", "scales the line lengths (22.7 to 49.7 ms at 1)", minimum=0.1, maximum=5.0,
              sizes_memory=True),
        Param("predelay_ms", "ms", "delay before the wet signal begins", minimum=0.0, maximum=500.0,
              note="rounded to whole samples", sizes_memory=True),
        Param("diffusion", "", "input diffusion: four all-passes, coefficients 0.75 and 0.625 times it (at 0 "
              "they are plain delays, 27 ms in all, after the predelay)", minimum=0.0, maximum=1.0),
        Param("width", "", "stereo decorrelation of the channels' outputs (0: all alike)", minimum=0.0,
              maximum=1.0),
        _mix(),
    ), bad_sample="heard_as_silence",
       nonfinite="NaN and -inf decays and `size` take their minimum, +inf their maximum; NaN `predelay_ms`, "
                 "`diffusion`, `width` and `mix` count as 0."),
]

def _with_defaults(entry: Effect) -> Effect:
    given = DEFAULTS[entry.name]
    return entry._replace(params=tuple(p._replace(default=given[p.key]) for p in entry.params))


EFFECTS: dict[str, Effect] = {e.name: _with_defaults(e) for e in _ALL}


def effect(name: str) -> Effect:
    """The table entry for a type name; KeyError names the type when there is none."""
    return EFFECTS[name]


def describe(info: Effect) -> str:
    """A type in words, as `kemra effects NAME` prints it (and the typed effects' docstrings hold):
    what it does, then a table of its keys in the order the core reads them."""
    lines = [f"{info.name}: {info.description}"]
    if info.stereo_only:
        lines.append("Acts on channels 0 and 1; a mono buffer passes unchanged, further channels too.")
    if not info.params:
        lines.append("It reads no keys.")
        return "\n".join(lines)
    lines.append("Keys, in the order they are read:")
    rows = [(p.key, p.default_text(), p.unit or "-", p.range_text(),
             p.description + ("" if p.used else " (unused by this type)")) for p in info.params]
    headers = ("key", "default", "unit", "range", "meaning")
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(headers[:-1])]
    for row in (headers, *rows):
        lines.append("  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths)) + "  " + row[-1])
    return "\n".join(lines)

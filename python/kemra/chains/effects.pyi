# SPDX-License-Identifier: BSD-3-Clause
# Written by scripts/make_stubs.py from the reference table: edit the table, then run it.
"""Typed effects: one class per effect type of the reference table."""

import os
from abc import ABCMeta
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, ClassVar, NoReturn

import numpy.typing as npt

from .reference import Effect as Entry

__all__ = ["Effect", "class_name", "effect_classes", "Gain", "Clip", "Distortion", "Invert", "Bitcrush", "Lowpass", "Highpass", "Bandpass", "Notch", "PeakEq", "LowShelf", "HighShelf", "DynamicEq", "Pan", "StereoWidth", "Compressor", "UpwardCompression", "Limiter", "TruePeakLimiter", "Expander", "NoiseGate", "Deesser", "TransientShaper", "Delay", "PingPongDelay", "Chorus", "Flanger", "Vibrato", "Tremolo", "AutoPan", "Phaser", "RotarySpeaker", "Convolution", "Reverb"]

# A key of samples: an array (frames,) or (frames, channels), a sound file's name, or a number.
_Samples = float | str | os.PathLike[str] | npt.NDArray[Any] | Sequence[float]

def class_name(kind: str) -> str: ...
def effect_classes() -> dict[str, type[Effect]]: ...

class _EffectType(ABCMeta):
    @property
    def __signature__(cls) -> Any: ...

class Effect(Mapping[str, Any], metaclass=_EffectType):
    """The base of the typed effects: `Effect.from_dict(spec)` makes the effect of any type."""

    type: ClassVar[str]
    entry: ClassVar[Entry]
    def __init__(self, **values: Any) -> None: ...
    @classmethod
    def from_dict(cls, spec: Mapping[str, Any]) -> Effect: ...
    def to_dict(self, *, defaults: bool = True) -> dict[str, Any]: ...
    def __getitem__(self, key: str) -> Any: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __setattr__(self, name: str, value: Any) -> NoReturn: ...
    def __delattr__(self, name: str) -> NoReturn: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

class Gain(Effect):
    """gain: fixed gain
    Keys, in the order they are read:
      key  default  unit  range      meaning
      db   0        dB    unclamped  gain (factor 10^(db/20))
    """

    def __init__(self, *, db: float = 0.0) -> None: ...
    @property
    def db(self) -> float: ...

class Clip(Effect):
    """clip: hard clipper at +-threshold
    Keys, in the order they are read:
      key        default  unit  range                          meaning
      threshold  0.98     -     sign ignored; at least 0.0001  clip level as a linear sample value
    """

    def __init__(self, *, threshold: float = 0.98) -> None: ...
    @property
    def threshold(self) -> float: ...

class Distortion(Effect):
    """distortion: tanh waveshaper, normalised so that full scale stays full scale
    Keys, in the order they are read:
      key    default  unit  range          meaning
      drive  2        -     at least 0.01  linear factor before the curve
    """

    def __init__(self, *, drive: float = 2.0) -> None: ...
    @property
    def drive(self) -> float: ...

class Invert(Effect):
    """invert: polarity inversion: every sample becomes -x exactly (0 becomes -0; a NaN stays the chain's one NaN)
    It reads no keys.
    """

    def __init__(self) -> None: ...

class Bitcrush(Effect):
    """bitcrush: quantiser: y = round(x * q) / q with q = 2^(bit_depth - 1), in float32, halves rounded away from zero; samples are not clipped, so full scale keeps its level
    Keys, in the order they are read:
      key        default  unit  range    meaning
      bit_depth  8        bits  1 to 32  quantisation depth (fractional depths give a grid between the whole ones)
    """

    def __init__(self, *, bit_depth: float = 8.0) -> None: ...
    @property
    def bit_depth(self) -> float: ...

class Lowpass(Effect):
    """lowpass: second-order low-pass (biquad; cascaded by stages)
    Keys, in the order they are read:
      key           default   unit  range                        meaning
      frequency_hz  8000      Hz    5 Hz to 0.499 x sample rate  corner or centre frequency
      q             0.707107  -     at least 0.001               quality factor
      gain_db       0         dB    unclamped                    boost (positive) or cut (negative) (unused by this type)
      slope         1         -     at least 0.001               shelf slope S (1 is the steepest monotonic shelf) (unused by this type)
      stages        1         -     at least 1                   identical sections in cascade (an integer; 8 bytes of state per stage and channel)

    Not offered here, as they have no effect on this type: gain_db, slope.
    """

    def __init__(self, *, frequency_hz: float = 8000.0, q: float = 0.7071068, stages: int = 1) -> None: ...
    @property
    def frequency_hz(self) -> float: ...
    @property
    def q(self) -> float: ...
    @property
    def stages(self) -> int: ...

class Highpass(Effect):
    """highpass: second-order high-pass (biquad; cascaded by stages)
    Keys, in the order they are read:
      key           default   unit  range                        meaning
      frequency_hz  120       Hz    5 Hz to 0.499 x sample rate  corner or centre frequency
      q             0.707107  -     at least 0.001               quality factor
      gain_db       0         dB    unclamped                    boost (positive) or cut (negative) (unused by this type)
      slope         1         -     at least 0.001               shelf slope S (1 is the steepest monotonic shelf) (unused by this type)
      stages        1         -     at least 1                   identical sections in cascade (an integer; 8 bytes of state per stage and channel)

    Not offered here, as they have no effect on this type: gain_db, slope.
    """

    def __init__(self, *, frequency_hz: float = 120.0, q: float = 0.7071068, stages: int = 1) -> None: ...
    @property
    def frequency_hz(self) -> float: ...
    @property
    def q(self) -> float: ...
    @property
    def stages(self) -> int: ...

class Bandpass(Effect):
    """bandpass: band-pass with 0 dB at the centre (biquad; cascaded by stages)
    Keys, in the order they are read:
      key           default   unit  range                        meaning
      frequency_hz  1200      Hz    5 Hz to 0.499 x sample rate  corner or centre frequency
      q             0.707107  -     at least 0.001               quality factor
      gain_db       0         dB    unclamped                    boost (positive) or cut (negative) (unused by this type)
      slope         1         -     at least 0.001               shelf slope S (1 is the steepest monotonic shelf) (unused by this type)
      stages        1         -     at least 1                   identical sections in cascade (an integer; 8 bytes of state per stage and channel)

    Not offered here, as they have no effect on this type: gain_db, slope.
    """

    def __init__(self, *, frequency_hz: float = 1200.0, q: float = 0.7071068, stages: int = 1) -> None: ...
    @property
    def frequency_hz(self) -> float: ...
    @property
    def q(self) -> float: ...
    @property
    def stages(self) -> int: ...

class Notch(Effect):
    """notch: band-reject that removes its centre frequency (biquad; cascaded by stages)
    Keys, in the order they are read:
      key           default   unit  range                        meaning
      frequency_hz  1200      Hz    5 Hz to 0.499 x sample rate  corner or centre frequency
      q             0.707107  -     at least 0.001               quality factor
      gain_db       0         dB    unclamped                    boost (positive) or cut (negative) (unused by this type)
      slope         1         -     at least 0.001               shelf slope S (1 is the steepest monotonic shelf) (unused by this type)
      stages        1         -     at least 1                   identical sections in cascade (an integer; 8 bytes of state per stage and channel)

    Not offered here, as they have no effect on this type: gain_db, slope.
    """

    def __init__(self, *, frequency_hz: float = 1200.0, q: float = 0.7071068, stages: int = 1) -> None: ...
    @property
    def frequency_hz(self) -> float: ...
    @property
    def q(self) -> float: ...
    @property
    def stages(self) -> int: ...

class PeakEq(Effect):
    """peak_eq: peaking bell: gain_db at the centre (biquad; cascaded by stages)
    Keys, in the order they are read:
      key           default  unit  range                        meaning
      frequency_hz  1000     Hz    5 Hz to 0.499 x sample rate  corner or centre frequency
      q             1        -     at least 0.001               quality factor
      gain_db       0        dB    unclamped                    boost (positive) or cut (negative)
      slope         1        -     at least 0.001               shelf slope S (1 is the steepest monotonic shelf) (unused by this type)
      stages        1        -     at least 1                   identical sections in cascade (an integer; 8 bytes of state per stage and channel)

    Not offered here, as they have no effect on this type: slope.
    """

    def __init__(self, *, frequency_hz: float = 1000.0, q: float = 1.0, gain_db: float = 0.0, stages: int = 1) -> None: ...
    @property
    def frequency_hz(self) -> float: ...
    @property
    def q(self) -> float: ...
    @property
    def gain_db(self) -> float: ...
    @property
    def stages(self) -> int: ...

class LowShelf(Effect):
    """low_shelf: low shelf: gain_db below the corner (biquad; cascaded by stages)
    Keys, in the order they are read:
      key           default   unit  range                        meaning
      frequency_hz  120       Hz    5 Hz to 0.499 x sample rate  corner or centre frequency
      q             0.707107  -     at least 0.001               quality factor (unused by this type)
      gain_db       0         dB    unclamped                    boost (positive) or cut (negative)
      slope         1         -     at least 0.001               shelf slope S (1 is the steepest monotonic shelf)
      stages        1         -     at least 1                   identical sections in cascade (an integer; 8 bytes of state per stage and channel)

    Not offered here, as they have no effect on this type: q.
    """

    def __init__(self, *, frequency_hz: float = 120.0, gain_db: float = 0.0, slope: float = 1.0, stages: int = 1) -> None: ...
    @property
    def frequency_hz(self) -> float: ...
    @property
    def gain_db(self) -> float: ...
    @property
    def slope(self) -> float: ...
    @property
    def stages(self) -> int: ...

class HighShelf(Effect):
    """high_shelf: high shelf: gain_db above the corner (biquad; cascaded by stages)
    Keys, in the order they are read:
      key           default   unit  range                        meaning
      frequency_hz  8000      Hz    5 Hz to 0.499 x sample rate  corner or centre frequency
      q             0.707107  -     at least 0.001               quality factor (unused by this type)
      gain_db       0         dB    unclamped                    boost (positive) or cut (negative)
      slope         1         -     at least 0.001               shelf slope S (1 is the steepest monotonic shelf)
      stages        1         -     at least 1                   identical sections in cascade (an integer; 8 bytes of state per stage and channel)

    Not offered here, as they have no effect on this type: q.
    """

    def __init__(self, *, frequency_hz: float = 8000.0, gain_db: float = 0.0, slope: float = 1.0, stages: int = 1) -> None: ...
    @property
    def frequency_hz(self) -> float: ...
    @property
    def gain_db(self) -> float: ...
    @property
    def slope(self) -> float: ...
    @property
    def stages(self) -> int: ...

class DynamicEq(Effect):
    """dynamic_eq: peaking band whose gain follows the level in that band (decided once per block)
    Keys, in the order they are read:
      key           default  unit  range                        meaning
      frequency_hz  2800     Hz    5 Hz to 0.499 x sample rate  centre of detector and band
      threshold_db  -24      dB    unclamped                    band level where the cut starts, dBFS
      cut_db        -6       dB    unclamped                    band gain at full action (at twice the threshold); positive boosts
      q             1.2      -     at least 0.001               quality factor of detector and band
      attack_ms     10       ms    at least 0.001               envelope attack time
      release_ms    120      ms    at least 0.001               envelope release time
    """

    def __init__(self, *, frequency_hz: float = 2800.0, threshold_db: float = -24.0, cut_db: float = -6.0, q: float = 1.2, attack_ms: float = 10.0, release_ms: float = 120.0) -> None: ...
    @property
    def frequency_hz(self) -> float: ...
    @property
    def threshold_db(self) -> float: ...
    @property
    def cut_db(self) -> float: ...
    @property
    def q(self) -> float: ...
    @property
    def attack_ms(self) -> float: ...
    @property
    def release_ms(self) -> float: ...

class Pan(Effect):
    """pan: constant-power pan of channels 0 and 1 (never mixes them)
    Acts on channels 0 and 1; a mono buffer passes unchanged, further channels too.
    Keys, in the order they are read:
      key       default  unit  range    meaning
      position  0        -     -1 to 1  -1 full left, 0 centre, +1 full right
    """

    def __init__(self, *, position: float = 0.0) -> None: ...
    @property
    def position(self) -> float: ...

class StereoWidth(Effect):
    """stereo_width: mid/side width of channels 0 and 1
    Acts on channels 0 and 1; a mono buffer passes unchanged, further channels too.
    Keys, in the order they are read:
      key    default  unit  range       meaning
      width  1        -     at least 0  side factor: 0 mono, 1 unchanged, above 1 wider
    """

    def __init__(self, *, width: float = 1.0) -> None: ...
    @property
    def width(self) -> float: ...

class Compressor(Effect):
    """compressor: downward compressor, hard knee, per channel
    Keys, in the order they are read:
      key           default  unit  range           meaning
      threshold_db  -18      dB    unclamped       threshold, dBFS (full scale is 1.0)
      ratio         4        -     at least 1      input:output ratio above the threshold
      attack_ms     10       ms    at least 0.001  attack time
      release_ms    80       ms    at least 0.001  release time
      makeup_db     0        dB    unclamped       gain applied to every sample after compression
    """

    def __init__(self, *, threshold_db: float = -18.0, ratio: float = 4.0, attack_ms: float = 10.0, release_ms: float = 80.0, makeup_db: float = 0.0) -> None: ...
    @property
    def threshold_db(self) -> float: ...
    @property
    def ratio(self) -> float: ...
    @property
    def attack_ms(self) -> float: ...
    @property
    def release_ms(self) -> float: ...
    @property
    def makeup_db(self) -> float: ...

class UpwardCompression(Effect):
    """upward_compression: raises quiet passages towards the threshold, per channel
    Keys, in the order they are read:
      key           default  unit  range           meaning
      threshold_db  -42      dB    unclamped       threshold, dBFS (full scale is 1.0)
      ratio         2        -     at least 1      ratio below the threshold
      attack_ms     12       ms    at least 0.001  attack time
      release_ms    120      ms    at least 0.001  release time
      max_gain_db   18       dB    unclamped       largest gain applied
    """

    def __init__(self, *, threshold_db: float = -42.0, ratio: float = 2.0, attack_ms: float = 12.0, release_ms: float = 120.0, max_gain_db: float = 18.0) -> None: ...
    @property
    def threshold_db(self) -> float: ...
    @property
    def ratio(self) -> float: ...
    @property
    def attack_ms(self) -> float: ...
    @property
    def release_ms(self) -> float: ...
    @property
    def max_gain_db(self) -> float: ...

class Limiter(Effect):
    """limiter: peak limiter without look-ahead; no output sample exceeds the ceiling
    Keys, in the order they are read:
      key         default  unit  range           meaning
      ceiling_db  -1       dB    unclamped       output ceiling, dBFS
      attack_ms   1        ms    at least 0.001  time constant of gain reduction
      release_ms  60       ms    at least 0.001  time constant of gain recovery
    """

    def __init__(self, *, ceiling_db: float = -1.0, attack_ms: float = 1.0, release_ms: float = 60.0) -> None: ...
    @property
    def ceiling_db(self) -> float: ...
    @property
    def attack_ms(self) -> float: ...
    @property
    def release_ms(self) -> float: ...

class TruePeakLimiter(Effect):
    """true_peak_limiter: look-ahead limiter holding the true peak (4x oversampled, as kemra.levels measures it) at or below the ceiling; one gain for all channels; latency: the look-ahead plus 27 frames, lined up by the chain
    Keys, in the order they are read:
      key           default  unit  range                               meaning
      ceiling_db    -1       dB    unclamped                           true-peak ceiling, dBTP; the gain aims about 0.09 dB below it (at the defaults) so that no interpolated point reaches above it
      lookahead_ms  5        ms    0.5 to 50; rounded to whole frames  look-ahead: the gain ramps down over it before a peak
      release_ms    100      ms    at least 1                          time constant of gain recovery
    """

    def __init__(self, *, ceiling_db: float = -1.0, lookahead_ms: float = 5.0, release_ms: float = 100.0) -> None: ...
    @property
    def ceiling_db(self) -> float: ...
    @property
    def lookahead_ms(self) -> float: ...
    @property
    def release_ms(self) -> float: ...

class Expander(Effect):
    """expander: downward expander below the threshold, per channel
    Keys, in the order they are read:
      key           default  unit  range           meaning
      threshold_db  -35      dB    unclamped       threshold, dBFS (full scale is 1.0)
      ratio         2        -     at least 1      expansion ratio below the threshold
      attack_ms     8        ms    at least 0.001  attack time
      release_ms    80       ms    at least 0.001  release time
      makeup_db     0        dB    unclamped       gain applied to every sample after expansion
    """

    def __init__(self, *, threshold_db: float = -35.0, ratio: float = 2.0, attack_ms: float = 8.0, release_ms: float = 80.0, makeup_db: float = 0.0) -> None: ...
    @property
    def threshold_db(self) -> float: ...
    @property
    def ratio(self) -> float: ...
    @property
    def attack_ms(self) -> float: ...
    @property
    def release_ms(self) -> float: ...
    @property
    def makeup_db(self) -> float: ...

class NoiseGate(Effect):
    """noise_gate: gate that closes to a floor gain below the threshold (starts closed)
    Keys, in the order they are read:
      key           default  unit  range           meaning
      threshold_db  -45      dB    unclamped       opening threshold, dBFS
      attack_ms     3        ms    at least 0.001  envelope rise and gate opening time
      release_ms    60       ms    at least 0.001  envelope fall and gate closing time
      floor_db      -80      dB    unclamped       gain of the closed gate
    """

    def __init__(self, *, threshold_db: float = -45.0, attack_ms: float = 3.0, release_ms: float = 60.0, floor_db: float = -80.0) -> None: ...
    @property
    def threshold_db(self) -> float: ...
    @property
    def attack_ms(self) -> float: ...
    @property
    def release_ms(self) -> float: ...
    @property
    def floor_db(self) -> float: ...

class Deesser(Effect):
    """deesser: broadband gain reduction driven by a high-passed side chain
    Keys, in the order they are read:
      key           default  unit  range                        meaning
      frequency_hz  6500     Hz    5 Hz to 0.499 x sample rate  side-chain high-pass corner
      threshold_db  -28      dB    unclamped                    side-chain threshold, dBFS
      ratio         4        -     at least 1                   compression ratio above the threshold
      attack_ms     2        ms    at least 0.001               attack time
      release_ms    60       ms    at least 0.001               release time
      amount        1        -     0 to 1                       share of the gain reduction applied
    """

    def __init__(self, *, frequency_hz: float = 6500.0, threshold_db: float = -28.0, ratio: float = 4.0, attack_ms: float = 2.0, release_ms: float = 60.0, amount: float = 1.0) -> None: ...
    @property
    def frequency_hz(self) -> float: ...
    @property
    def threshold_db(self) -> float: ...
    @property
    def ratio(self) -> float: ...
    @property
    def attack_ms(self) -> float: ...
    @property
    def release_ms(self) -> float: ...
    @property
    def amount(self) -> float: ...

class TransientShaper(Effect):
    """transient_shaper: level-independent onset and tail emphasis
    Keys, in the order they are read:
      key         default  unit  range           meaning
      attack      0.7      -     -1 to 2         onset weight: positive boosts transients, negative softens
      sustain     0.2      -     -1 to 2         tail weight: positive boosts tails, negative shortens
      attack_ms   18       ms    at least 0.001  rise time of the slow envelope
      release_ms  120      ms    at least 0.001  fall time of the slow envelope
    """

    def __init__(self, *, attack: float = 0.7, sustain: float = 0.2, attack_ms: float = 18.0, release_ms: float = 120.0) -> None: ...
    @property
    def attack(self) -> float: ...
    @property
    def sustain(self) -> float: ...
    @property
    def attack_ms(self) -> float: ...
    @property
    def release_ms(self) -> float: ...

class Delay(Effect):
    """delay: feedback echo, per channel
    Keys, in the order they are read:
      key       default  unit  range                                        meaning
      delay_ms  150      ms    rounded to whole samples, at least 1 sample  delay time
      feedback  0.35     -     -1 to 1                                      share of the delayed signal fed back
      mix       0.2      -     0 to 1                                       wet share of the output (0 dry, 1 wet)
    """

    def __init__(self, *, delay_ms: float = 150.0, feedback: float = 0.35, mix: float = 0.2) -> None: ...
    @property
    def delay_ms(self) -> float: ...
    @property
    def feedback(self) -> float: ...
    @property
    def mix(self) -> float: ...

class PingPongDelay(Effect):
    """ping_pong_delay: echo that alternates between channels 0 and 1 (fractional delay)
    Keys, in the order they are read:
      key       default  unit  range                                  meaning
      delay_ms  180      ms    at least 0.001; and at least 1 sample  delay time
      feedback  0.55     -     -1 to 1                                share of the delayed signal fed back
      mix       0.3      -     0 to 1                                 wet share of the output (0 dry, 1 wet)
    """

    def __init__(self, *, delay_ms: float = 180.0, feedback: float = 0.55, mix: float = 0.3) -> None: ...
    @property
    def delay_ms(self) -> float: ...
    @property
    def feedback(self) -> float: ...
    @property
    def mix(self) -> float: ...

class Chorus(Effect):
    """chorus: modulated delay, channels swept in quadrature
    Keys, in the order they are read:
      key       default  unit  range                                  meaning
      delay_ms  18       ms    at least 0.001; and at least 1 sample  shortest delay of the sweep
      depth_ms  7.5      ms    unclamped                              sweep width (negative sweeps below the base delay)
      rate_hz   0.9      Hz    at least 0.01                          oscillator rate
      mix       0.35     -     0 to 1                                 wet share of the output (0 dry, 1 wet)
      feedback  0.12     -     -1 to 1                                share of the delayed signal fed back
    """

    def __init__(self, *, delay_ms: float = 18.0, depth_ms: float = 7.5, rate_hz: float = 0.9, mix: float = 0.35, feedback: float = 0.12) -> None: ...
    @property
    def delay_ms(self) -> float: ...
    @property
    def depth_ms(self) -> float: ...
    @property
    def rate_hz(self) -> float: ...
    @property
    def mix(self) -> float: ...
    @property
    def feedback(self) -> float: ...

class Flanger(Effect):
    """flanger: short modulated delay with feedback
    Keys, in the order they are read:
      key       default  unit  range                                  meaning
      delay_ms  2.5      ms    at least 0.001; and at least 1 sample  shortest delay of the sweep
      depth_ms  1.8      ms    unclamped                              sweep width (negative sweeps below the base delay)
      rate_hz   0.25     Hz    at least 0.01                          oscillator rate
      mix       0.45     -     0 to 1                                 wet share of the output (0 dry, 1 wet)
      feedback  0.35     -     -1 to 1                                share of the delayed signal fed back
    """

    def __init__(self, *, delay_ms: float = 2.5, depth_ms: float = 1.8, rate_hz: float = 0.25, mix: float = 0.45, feedback: float = 0.35) -> None: ...
    @property
    def delay_ms(self) -> float: ...
    @property
    def depth_ms(self) -> float: ...
    @property
    def rate_hz(self) -> float: ...
    @property
    def mix(self) -> float: ...
    @property
    def feedback(self) -> float: ...

class Vibrato(Effect):
    """vibrato: modulated delay, wet only (mix has no effect)
    Keys, in the order they are read:
      key       default  unit  range                                  meaning
      delay_ms  5.5      ms    at least 0.001; and at least 1 sample  shortest delay of the sweep
      depth_ms  3.5      ms    unclamped                              sweep width (negative sweeps below the base delay)
      rate_hz   5        Hz    at least 0.01                          oscillator rate
      mix       1        -     0 to 1                                 wet share of the output (0 dry, 1 wet) (unused by this type)
      feedback  0        -     -1 to 1                                share of the delayed signal fed back

    Not offered here, as they have no effect on this type: mix.
    """

    def __init__(self, *, delay_ms: float = 5.5, depth_ms: float = 3.5, rate_hz: float = 5.0, feedback: float = 0.0) -> None: ...
    @property
    def delay_ms(self) -> float: ...
    @property
    def depth_ms(self) -> float: ...
    @property
    def rate_hz(self) -> float: ...
    @property
    def feedback(self) -> float: ...

class Tremolo(Effect):
    """tremolo: sine amplitude modulation, per channel
    Keys, in the order they are read:
      key      default  unit  range          meaning
      rate_hz  5        Hz    at least 0.01  oscillator rate
      depth    0.5      -     0 to 1         share of the level removed at the trough
    """

    def __init__(self, *, rate_hz: float = 5.0, depth: float = 0.5) -> None: ...
    @property
    def rate_hz(self) -> float: ...
    @property
    def depth(self) -> float: ...

class AutoPan(Effect):
    """auto_pan: sine-swept constant-power pan of channels 0 and 1
    Acts on channels 0 and 1; a mono buffer passes unchanged, further channels too.
    Keys, in the order they are read:
      key      default  unit  range          meaning
      rate_hz  0.35     Hz    at least 0.01  oscillator rate
      depth    1        -     0 to 1         sweep width: 1 reaches both sides, 0 holds the centre
    """

    def __init__(self, *, rate_hz: float = 0.35, depth: float = 1.0) -> None: ...
    @property
    def rate_hz(self) -> float: ...
    @property
    def depth(self) -> float: ...

class Phaser(Effect):
    """phaser: swept first-order all-pass chain with feedback
    Keys, in the order they are read:
      key        default  unit  range                                                                                                                                                             meaning
      rate_hz    0.35     Hz    at least 0.01                                                                                                                                                     oscillator rate
      depth      0.75     -     0 to 1                                                                                                                                                            sweep depth (0.35 to 0.35 + 1.65 x depth times the centre)
      center_hz  900      Hz    at least 80; the swept frequency stays below 0.45 x sample rate; at rates up to 160 Hz, where 80 Hz is not below half the rate, it is held at 0.45 x sample rate  centre frequency of the sweep
      feedback   0.2      -     -1 to 1                                                                                                                                                           share of the delayed signal fed back
      mix        0.5      -     0 to 1                                                                                                                                                            wet share of the output (0 dry, 1 wet)
      stages     4        -     at least 1                                                                                                                                                        all-pass stages (an integer; 8 bytes of state per stage and channel)
    """

    def __init__(self, *, rate_hz: float = 0.35, depth: float = 0.75, center_hz: float = 900.0, feedback: float = 0.2, mix: float = 0.5, stages: int = 4) -> None: ...
    @property
    def rate_hz(self) -> float: ...
    @property
    def depth(self) -> float: ...
    @property
    def center_hz(self) -> float: ...
    @property
    def feedback(self) -> float: ...
    @property
    def mix(self) -> float: ...
    @property
    def stages(self) -> int: ...

class RotarySpeaker(Effect):
    """rotary_speaker: rotating horn and drum over a two-band crossover
    Keys, in the order they are read:
      key           default  unit  range                        meaning
      rate_hz       0.8      Hz    at least 0.01                horn speed in revolutions per second (the drum turns at 0.62 x)
      depth         0.7      -     0 to 1                       pan depth of the horn band
      mix           0.65     -     0 to 1                       wet share of the output (0 dry, 1 wet)
      crossover_hz  900      Hz    5 Hz to 0.499 x sample rate  crossover between drum and horn bands
    """

    def __init__(self, *, rate_hz: float = 0.8, depth: float = 0.7, mix: float = 0.65, crossover_hz: float = 900.0) -> None: ...
    @property
    def rate_hz(self) -> float: ...
    @property
    def depth(self) -> float: ...
    @property
    def mix(self) -> float: ...
    @property
    def crossover_hz(self) -> float: ...

class Convolution(Effect):
    """convolution: convolution with an impulse response, per channel (partitioned, on the core's FFT); the output lines up with the input
    Keys, in the order they are read:
      key               default             unit     range                                                                                       meaning
      impulse_response  1 (a unit impulse)  samples  1 channel (for every channel) or the audio's count; not empty; NaN and inf samples refused  the impulse response: in Python a float32 array (frames,) or (frames, channels) with its rate in `impulse_response_rate` (which must be the chain's for process_pipeline; kemra.Chain resamples); in chain files and on the command line a sound file's name (relative to the chain file's folder, or on the command line to the working directory), read and resampled to the chain's rate
      mix               1                   -        0 to 1                                                                                      wet share of the output (0 dry, 1 wet)
      predelay_ms       0                   ms       at least 0; rounded to whole samples                                                        silence before the impulse response
      normalize         0                   -        0 to 1                                                                                      1 scales the impulse response to an energy of 1 per channel (one factor for all its channels)

    `impulse_response_rate`: the rate of an array given as `impulse_response`, in Hz (none for a file or a number).
    """

    def __init__(self, *, impulse_response: _Samples = 1.0, impulse_response_rate: int | None = None, mix: float = 1.0, predelay_ms: float = 0.0, normalize: int = 0) -> None: ...
    @property
    def impulse_response(self) -> float | str | npt.NDArray[Any]: ...
    @property
    def impulse_response_rate(self) -> int | None: ...
    @property
    def mix(self) -> float: ...
    @property
    def predelay_ms(self) -> float: ...
    @property
    def normalize(self) -> int: ...

class Reverb(Effect):
    """reverb: feedback delay network of eight lines (mutually prime lengths, Hadamard mixing, input diffusion) whose decay is set per band as RT60 in seconds; the channels' mean feeds it (after a 5 Hz DC blocker), and channel c hears sign pattern c mod 7 of the eight lines (seven mutually orthogonal patterns, so channels 7 apart sound alike; mono hears pattern 0)
    Keys, in the order they are read:
      key           default  unit  range                               meaning
      decay_s       1.5      s     0.1 to 100                          RT60 at mid frequencies (the 500 Hz to 2 kHz octaves)
      low_decay_s   1.8      s     0.1 to 100                          RT60 below the 250 Hz shelf
      high_decay_s  0.9      s     0.1 to 100                          RT60 above the 4 kHz shelf
      size          1        -     0.1 to 5                            scales the line lengths (22.7 to 49.7 ms at 1)
      predelay_ms   10       ms    0 to 500; rounded to whole samples  delay before the wet signal begins
      diffusion     0.7      -     0 to 1                              input diffusion: four all-passes, coefficients 0.75 and 0.625 times it (at 0 they are plain delays, 27 ms in all, after the predelay)
      width         1        -     0 to 1                              stereo decorrelation of the channels' outputs (0: all alike)
      mix           0.3      -     0 to 1                              wet share of the output (0 dry, 1 wet)
    """

    def __init__(self, *, decay_s: float = 1.5, low_decay_s: float = 1.8, high_decay_s: float = 0.9, size: float = 1.0, predelay_ms: float = 10.0, diffusion: float = 0.7, width: float = 1.0, mix: float = 0.3) -> None: ...
    @property
    def decay_s(self) -> float: ...
    @property
    def low_decay_s(self) -> float: ...
    @property
    def high_decay_s(self) -> float: ...
    @property
    def size(self) -> float: ...
    @property
    def predelay_ms(self) -> float: ...
    @property
    def diffusion(self) -> float: ...
    @property
    def width(self) -> float: ...
    @property
    def mix(self) -> float: ...

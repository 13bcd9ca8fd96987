"""Runs the demo effect chain over a WAV file, or over built-in synthesised music when none is given.

Prints the peak and RMS level after each effect and the real-time factor of the whole call,
and writes the processed audio as a 32-bit float WAV file.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import soundfile

import _kemra_core

DEFAULT_SAMPLE_RATE = 48000

# Grows as effect families land; every entry must be a type the core serves.
DEMO_CHAIN = [
    {"type": "gain", "db": -3.0},
    {"type": "distortion", "drive": 1.5},
    {"type": "clip", "threshold": 0.95},
]


def synthesise_music(seconds=6.0, sample_rate=DEFAULT_SAMPLE_RATE):
    """A few seconds of stereo music-like material: a chord progression, a bass line and drums."""
    rng = np.random.default_rng(7)
    frames = int(seconds * sample_rate)
    t = np.arange(frames) / sample_rate
    left = np.zeros(frames)
    right = np.zeros(frames)

    beat = 0.5  # 120 beats per minute
    chords = [(220.0, 277.18, 329.63), (196.0, 246.94, 293.66), (174.61, 220.0, 261.63), (196.0, 246.94, 311.13)]
    for bar, chord in enumerate(chords * int(np.ceil(seconds / (4 * beat * len(chords))) + 1)):
        start = bar * 4 * beat
        if start >= seconds:
            break
        span = (t >= start) & (t < start + 4 * beat)
        local = t[span] - start
        envelope = np.minimum(local / 0.02, 1.0) * np.exp(-local * 0.6)
        for i, f in enumerate(chord):
            tone = np.sin(2 * np.pi * f * local) + 0.3 * np.sin(2 * np.pi * 2 * f * local)
            left[span] += 0.12 * envelope * tone * (1.2 - 0.2 * i)
            right[span] += 0.12 * envelope * tone * (0.8 + 0.2 * i)
        bass = 0.3 * np.sin(2 * np.pi * chord[0] / 2 * local) * np.exp(-(local % beat) * 3.0)
        left[span] += bass
        right[span] += bass

    hits = np.arange(0.0, seconds, beat / 2)
    for n, hit in enumerate(hits):
        i0 = int(hit * sample_rate)
        length = min(int(0.25 * sample_rate), frames - i0)
        local = np.arange(length) / sample_rate
        if n % 4 == 0:  # kick: a falling sine with a fast decay
            drum = 0.8 * np.sin(2 * np.pi * (50 + 100 * np.exp(-local * 30)) * local) * np.exp(-local * 12)
            left[i0:i0 + length] += drum
            right[i0:i0 + length] += drum
        elif n % 4 == 2:  # snare: noise burst
            drum = 0.4 * rng.standard_normal(length) * np.exp(-local * 25)
            left[i0:i0 + length] += drum
            right[i0:i0 + length] += 0.8 * drum
        else:  # hi-hat: short bright noise
            drum = 0.15 * np.diff(rng.standard_normal(length + 1)) * np.exp(-local * 80)
            left[i0:i0 + length] += 0.7 * drum
            right[i0:i0 + length] += drum

    stereo = np.stack([left, right], axis=1)
    stereo *= 0.8 / np.max(np.abs(stereo))
    return stereo.astype(np.float32), sample_rate


def level_db(value):
    return 20.0 * np.log10(value) if value > 0 else float("-inf")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("input", nargs="?", help="WAV file to process (default: built-in synthesised music)")
    parser.add_argument("output", nargs="?", default="out/demo.wav", help="where to write the result")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args(argv)

    if args.input:
        audio, sample_rate = soundfile.read(args.input, dtype="float32", always_2d=True)
        source = args.input
    else:
        audio, sample_rate = synthesise_music()
        source = "built-in synthesised music"
    frames, channels = audio.shape
    print(f"input: {source}: {frames} frames, {channels} channels, {sample_rate} Hz "
          f"({frames / sample_rate:.2f} s)")

    # Per-effect levels come from running each prefix of the chain; the real-time factor is
    # timed on one call of the whole chain.
    print(f"{'effect':<22}{'peak dBFS':>11}{'RMS dBFS':>11}")
    for n, spec in enumerate(DEMO_CHAIN, start=1):
        partial = _kemra_core.process_pipeline(audio, sample_rate, DEMO_CHAIN[:n], workers=args.workers)
        peak = float(np.max(np.abs(partial))) if partial.size else 0.0
        rms = float(np.sqrt(np.mean(np.square(partial, dtype=np.float64)))) if partial.size else 0.0
        print(f"{spec['type']:<22}{level_db(peak):>11.2f}{level_db(rms):>11.2f}")

    start = time.perf_counter()
    result = _kemra_core.process_pipeline(audio, sample_rate, DEMO_CHAIN, workers=args.workers)
    elapsed = time.perf_counter() - start
    duration = frames / sample_rate
    print(f"whole chain: {elapsed * 1000:.1f} ms for {duration:.2f} s of audio, "
          f"real-time factor {duration / elapsed if elapsed > 0 else float('inf'):.0f}x")

    output = Path(args.output)
    output.parent.mkdir(parents=True, exist_ok=True)
    soundfile.write(output, result, sample_rate, subtype="FLOAT")
    print(f"wrote {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: BSD-3-Clause
"""The demo: the demo chain over an audio file, or over built-in synthesised music when none is given.

Prints the peak and RMS level of the input and after each effect and the real-time factor of the
chain, and writes the processed audio as a 32-bit float file (24-bit in formats without float).
"""

from __future__ import annotations

import time
from collections.abc import Iterator
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

import numpy as np

from _kemra_stream import Chain

from ..audio.decoded import open_reader
from ..audio.io import CHUNK_FRAMES, AudioWriter, output_format, output_subtype
from ..levels.meters import level_db

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

__all__ = ["DEMO_CHAIN", "DEFAULT_OUTPUT", "synthesise_music", "run_demo"]

DEFAULT_OUTPUT = "out/demo.wav"

DEFAULT_SAMPLE_RATE = 48000

# The demo chain: the one list the demo runs. Every entry must be a type the core serves
# (the test suite runs it). It shows every type once, with settings gentle enough for music:
# clean-up, tone, dynamics, colour, modulation, space, then the output stage.
DEMO_CHAIN: list[dict[str, Any]] = [
    {"type": "highpass", "frequency_hz": 35.0},
    {"type": "notch", "frequency_hz": 50.0, "q": 8.0},
    {"type": "lowpass", "frequency_hz": 18000.0},
    {"type": "bandpass", "frequency_hz": 1500.0, "q": 0.08},
    {"type": "noise_gate", "threshold_db": -60.0, "floor_db": -30.0},
    {"type": "expander", "threshold_db": -50.0, "ratio": 1.5},
    {"type": "low_shelf", "frequency_hz": 150.0, "gain_db": 2.0},
    {"type": "peak_eq", "frequency_hz": 350.0, "q": 1.2, "gain_db": -2.5},
    {"type": "high_shelf", "frequency_hz": 9000.0, "gain_db": 2.5},
    {"type": "dynamic_eq", "frequency_hz": 3200.0, "threshold_db": -30.0, "cut_db": -4.0, "q": 1.5},
    {"type": "deesser", "amount": 0.6},
    {"type": "compressor", "threshold_db": -20.0, "ratio": 3.0, "attack_ms": 15.0, "release_ms": 120.0,
     "makeup_db": 4.0},
    {"type": "upward_compression", "threshold_db": -45.0, "ratio": 1.5, "max_gain_db": 6.0},
    {"type": "transient_shaper", "attack": 0.4, "sustain": 0.0},
    {"type": "distortion", "drive": 1.2},
    {"type": "tremolo", "rate_hz": 4.0, "depth": 0.15},
    {"type": "chorus", "mix": 0.25},
    {"type": "flanger", "mix": 0.15},
    {"type": "vibrato", "depth_ms": 0.3, "rate_hz": 5.0},
    {"type": "phaser", "rate_hz": 0.3, "mix": 0.35},
    {"type": "rotary_speaker", "mix": 0.2},
    {"type": "delay", "delay_ms": 375.0, "feedback": 0.25, "mix": 0.12},
    {"type": "ping_pong_delay", "delay_ms": 320.0, "feedback": 0.35, "mix": 0.2},
    {"type": "stereo_width", "width": 1.25},
    {"type": "auto_pan", "rate_hz": 0.15, "depth": 0.4},
    {"type": "pan", "position": 0.1},
    {"type": "gain", "db": 10.0},
    {"type": "limiter", "ceiling_db": -1.0},
    {"type": "clip", "threshold": 0.98},
]


def synthesise_music(seconds: float = 6.0, sample_rate: int = DEFAULT_SAMPLE_RATE) -> tuple[npt.NDArray[np.float32], int]:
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


class _Level:
    """Peak and RMS of everything seen, accumulated chunk by chunk (sums in float64)."""

    def __init__(self) -> None:
        self.peak = 0.0
        self.squares = 0.0
        self.count = 0

    def add(self, chunk: npt.NDArray[np.float32]) -> None:
        if chunk.size:
            self.peak = max(self.peak, float(np.max(np.abs(chunk))))
            self.squares += float(np.sum(np.square(chunk, dtype=np.float64)))
            self.count += chunk.size

    def row(self, name: str) -> str:
        rms = float(np.sqrt(self.squares / self.count)) if self.count else 0.0
        return f"{name:<22}{level_db(self.peak):>11.2f}{level_db(rms):>11.2f}"


def _chunks(source: str | None, chunk_frames: int) -> tuple[Iterator[npt.NDArray[np.float32]], int, int, int, str]:
    if not source:
        samples, sample_rate = synthesise_music()
        it = (samples[i:i + chunk_frames] for i in range(0, len(samples), chunk_frames))
        return it, sample_rate, samples.shape[1], samples.shape[0], "built-in synthesised music"
    reader = open_reader(source)

    def read() -> Iterator[npt.NDArray[np.float32]]:
        with reader:
            while len(chunk := reader.read(chunk_frames)):
                yield chunk

    return read(), reader.sample_rate, reader.channels, reader.frames, source


def run_demo(source: str | None, target: str = DEFAULT_OUTPUT, workers: int = 2, out: TextIO | None = None,
             chunk_frames: int | None = None) -> None:
    """Runs the demo chain and prints its report; raises AudioError for an unusable file.

    The chain runs as one `Chain` per effect, each feeding the next: the same computation as
    one chain of all of them, with every effect's output in hand to measure, in one pass."""
    def say(line: str) -> None:
        print(line, file=out)

    fmt = output_format(target)
    chunks, sample_rate, channels, frames, name = _chunks(source, chunk_frames or CHUNK_FRAMES)
    say(f"input: {name}: {frames} frames, {channels} channels, {sample_rate} Hz "
        f"({frames / sample_rate:.2f} s)")
    stages = [Chain([spec], sample_rate, channels, workers=workers) for spec in DEMO_CHAIN]
    levels = [_Level() for _ in range(len(DEMO_CHAIN) + 1)]
    writer = AudioWriter(Path(target), sample_rate, channels, fmt, output_subtype(fmt, None, "FLOAT", target))
    elapsed = 0.0
    try:
        def run(chunk: npt.NDArray[np.float32], first: int) -> None:
            nonlocal elapsed
            for n in range(first, len(stages)):
                start = time.perf_counter()
                chunk = stages[n].process(chunk)
                elapsed += time.perf_counter() - start
                levels[n + 1].add(chunk)
            writer.write(chunk)

        for chunk in chunks:
            levels[0].add(chunk)
            run(chunk, 0)
        for n, stage in enumerate(stages):  # what each stage still holds goes through the rest
            start = time.perf_counter()
            rest = stage.flush()
            elapsed += time.perf_counter() - start
            levels[n + 1].add(rest)
            run(rest, n + 1)
        writer.commit()
    except BaseException:
        writer.abort()
        raise

    say(f"{'effect':<22}{'peak dBFS':>11}{'RMS dBFS':>11}")
    say(levels[0].row("(input)"))
    for spec, level in zip(DEMO_CHAIN, levels[1:]):
        say(level.row(str(spec["type"])))
    duration = frames / sample_rate
    say(f"whole chain: {elapsed * 1000:.1f} ms for {duration:.2f} s of audio, "
        f"real-time factor {duration / elapsed if elapsed > 0 else float('inf'):.0f}x")
    say(f"wrote {target}")

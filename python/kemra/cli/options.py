# SPDX-License-Identifier: BSD-3-Clause
"""Argument types and option groups the command line's faces share: whole numbers, the encoder
options of `kemra process`, and the run sizes. Nothing here imports NumPy or libsndfile, so that
the command line checks its options at once."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from typing import Any

from ..audio.encodings import (DITHERS, FLAC_LEVELS, MAX_CHANNELS, MAX_RATE, QUALITY_RANGE, RATE_QUALITIES,
                               SEMITONES_RANGE, TEMPO_RANGE, Encoding)
from ..audio.matrices import LAYOUT_HELP, Matrix, parse_matrix

__all__ = ["add_encoder_options", "encoding_from_args", "positive", "walk_value"]


def _whole(low: int, high: int | None, unit: str) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
        if value < low or (high is not None and value > high):
            raise argparse.ArgumentTypeError(f"{value} is out of range ({low} to {high}{unit})"
                                             if high is not None else f"{value} is below {low}{unit}")
        return value
    return parse



def _quality(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not QUALITY_RANGE[0] <= value <= QUALITY_RANGE[1]:  # also refuses nan
        raise argparse.ArgumentTypeError(f"{text} is out of range ({QUALITY_RANGE[0]:g} to {QUALITY_RANGE[1]:g})")
    return value


def _matrix(text: str) -> Matrix:
    try:
        return parse_matrix(text)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None


def _within(low: float, high: float) -> Callable[[str], float]:
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not low <= value <= high:  # also refuses nan
            raise argparse.ArgumentTypeError(f"{text} is out of range ({low:g} to {high:g})")
        return value
    return parse


def add_encoder_options(process: Any) -> None:
    """The encoder options of `kemra process`."""
    group = process.add_argument_group("encoder")
    group.add_argument("--bitrate", type=_whole(1, None, " kbps"), metavar="KBPS",
                       help="MP3 (constant bitrate, 32-320 kbps at 32 kHz and above), Opus (6-256 kbps per "
                            "channel) and AAC (.m4a, 8-512 kbps; default 128) outputs: the bitrate of the whole "
                            "stream")
    group.add_argument("--quality", type=_quality, metavar="Q",
                       help="Vorbis and MP3 (variable bitrate) outputs: 0 (smallest) to 10 (best); Vorbis's own "
                            "quality scale; for MP3 the encoder's VBR level V = 10 - Q (V0 best, at most V9.999)")
    count = group.add_mutually_exclusive_group()  # a channel count or a matrix, not both
    count.add_argument("--channels", type=_whole(1, MAX_CHANNELS, ""), metavar="N",
                       help="convert the input to N channels before the chain: mono to any count (copies), "
                            "stereo to mono (the average), 5.1 to stereo (ITU-R BS.775 downmix, LFE dropped)")
    count.add_argument("--remix", type=_matrix, metavar="MATRIX",
                       help="mix the input's channels through MATRIX before the chain: one row of gains per "
                            "output channel, one gain per input channel, rows split by ';' and gains by ',' "
                            "('0.5,0.5' is stereo to mono, '1,0;0,1;0.5,0.5' makes three channels of two), "
                            f"summed in float32 in input order; or a layout: {LAYOUT_HELP}")
    group.add_argument("--rate", type=_whole(1, MAX_RATE, " Hz"), metavar="HZ",
                       help="convert the input to HZ before the chain, so that every effect runs at the output's "
                            "rate (libsoxr); Opus outputs from a rate Opus lacks are converted to 48000 Hz anyway")
    group.add_argument("--rate-quality", type=str.upper, choices=RATE_QUALITIES, default="HQ",
                       help="--rate's conversion: QQ (quick), LQ, MQ, HQ (high, the default) or VHQ (very high)")
    stretch = process.add_argument_group("pitch and tempo (python-stretch, the augment extra)")
    stretch.add_argument("--pitch", type=_within(*SEMITONES_RANGE), default=0.0, metavar="SEMITONES",
                         help="shift the input's pitch by SEMITONES (-24 to 24; fractions allowed) before the chain, "
                              "keeping its length")
    stretch.add_argument("--tempo", type=_within(*TEMPO_RANGE), default=1.0, metavar="RATE",
                         help="play the input RATE times as fast (0.25 to 4) before the chain, keeping its pitch: "
                              "N frames become floor(N / RATE + 1/2)")
    group.add_argument("--compression-level", type=_whole(*FLAC_LEVELS, ""), metavar="N",
                       help="FLAC outputs: 0 (fastest) to 8 (smallest); the samples are the same")
    group.add_argument("--dither", type=str.lower, choices=DITHERS, default="none",
                       help="integer outputs of 8 to 24 bits (e.g. --subtype PCM_16): noise added before "
                            "rounding to nearest. none (the default): plain rounding, so an unchanged "
                            "16-bit input comes back bit for bit; tpdf: triangular noise of +-1 step, "
                            "which turns rounding distortion into steady white noise (+4.8 dB); shaped: "
                            "the same moved towards high frequencies. Seeded: the same file every run")
    group.add_argument("--dither-seed", type=_whole(0, (1 << 64) - 1, ""), default=0, metavar="N",
                       help="the seed of --dither's noise (default 0)")



def encoding_from_args(args: argparse.Namespace) -> Encoding:
    return Encoding(args.bitrate, args.quality, args.compression_level, args.channels, args.rate, args.rate_quality,
                    args.remix, args.pitch, args.tempo, args.dither, args.dither_seed, getattr(args, "edits", None))


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is negative")
    return value


def walk_value(name: str) -> Callable[[str], int]:
    """`positive`, and at most the largest value the core takes for `name`."""
    def parse(text: str) -> int:
        from ..chains.reference import WALK_LIMITS  # the table, only when the value is read

        value = positive(text)
        if value > WALK_LIMITS[name]:
            raise argparse.ArgumentTypeError(f"{text!r} is above the largest {name}, {WALK_LIMITS[name]}")
        return value
    return parse

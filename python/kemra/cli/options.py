# SPDX-License-Identifier: BSD-3-Clause
"""Argument types and option groups the command line's faces share: whole numbers, the encoder
options of `kemra process`, and the run sizes. Nothing here imports NumPy or libsndfile, so that
the command line checks its options at once."""

from __future__ import annotations

import argparse
from collections.abc import Callable
from typing import Any

from ..audio.encodings import FLAC_LEVELS, MAX_CHANNELS, MAX_RATE, QUALITY_RANGE, RATE_QUALITIES, Encoding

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
    group.add_argument("--channels", type=_whole(1, MAX_CHANNELS, ""), metavar="N",
                       help="convert the input to N channels before the chain: mono to any count (copies), "
                            "stereo to mono (the average), 5.1 to stereo (ITU-R BS.775 downmix, LFE dropped)")
    group.add_argument("--rate", type=_whole(1, MAX_RATE, " Hz"), metavar="HZ",
                       help="convert the input to HZ before the chain, so that every effect runs at the output's "
                            "rate (libsoxr); Opus outputs from a rate Opus lacks are converted to 48000 Hz anyway")
    group.add_argument("--rate-quality", type=str.upper, choices=RATE_QUALITIES, default="HQ",
                       help="--rate's conversion: QQ (quick), LQ, MQ, HQ (high, the default) or VHQ (very high)")
    group.add_argument("--compression-level", type=_whole(*FLAC_LEVELS, ""), metavar="N",
                       help="FLAC outputs: 0 (fastest) to 8 (smallest); the samples are the same")



def encoding_from_args(args: argparse.Namespace) -> Encoding:
    return Encoding(args.bitrate, args.quality, args.compression_level, args.channels, args.rate, args.rate_quality)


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

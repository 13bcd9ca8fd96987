# SPDX-License-Identifier: BSD-3-Clause
"""The options of `kemra process` that edit the input's length and ends before the chain (trim,
duration, pad, fades, reverse, speed; kemra.audio.edits does the work)."""

from __future__ import annotations

# Imported where used: kemra.audio.edits loads NumPy, which --help and a malformed command line
# must not.

import argparse

__all__ = ["add_edit_options", "edits_from_args"]


def _factor(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    return value


def add_edit_options(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group(
        "edits", "done to the input before the chain, in this order: trim, reverse, speed, trim silence and "
                 "shorten pauses, fades, pad. Times are "
                 "seconds (1.5) or frames with an f suffix (4800f), at the input file's rate")
    group.add_argument("--trim", metavar="START[:END]",
                       help="keep the input from START up to END (a position in the file; default its end)")
    group.add_argument("--duration", metavar="D", help="keep D from the trim's START (or from the start)")
    group.add_argument("--pad", metavar="BEFORE[:AFTER]", help="add silence before (and after) the audio")
    group.add_argument("--fade-in", metavar="T", help="fade in over the first T of the (trimmed) audio")
    group.add_argument("--fade-out", metavar="T", help="fade out over the last T, ending at the end of the "
                                                       "file or of the trim")
    group.add_argument("--fade-curve", choices=("linear", "sine", "log"), default="linear",
                       help="the fades' shape: linear (default), sine (equal-power quarter sine) or log "
                            "(linear in dB over its last 60 dB)")
    group.add_argument("--reverse", action="store_true", help="play the (trimmed) audio backwards")
    group.add_argument("--speed", type=_factor, metavar="FACTOR",
                       help="play FACTOR times as fast, tempo and pitch together (resampled; 0.1 to 10)")
    group.add_argument("--trim-silence", action="store_true",
                       help="cut the silence at the start and the end down to --silence-margin")
    group.add_argument("--shorten-pauses", metavar="MAX_MS",
                       help="cut each pause inside longer than MAX_MS milliseconds (or NNNf frames) to MAX_MS: "
                            "its first and last halves, joined without a crossfade")
    group.add_argument("--silence-threshold", type=_factor, metavar="DB", default=-50.0,
                       help="a frame whose largest absolute sample over the channels is below DB dBFS is quiet "
                            "(default -50)")
    group.add_argument("--silence-min", metavar="T", default="0.01",
                       help="sound (and a pause) shorter than T does not count as one (default 0.01)")
    group.add_argument("--silence-margin", metavar="T", default="0.1",
                       help="silence kept before the first sound and after the last (default 0.1)")


def edits_from_args(args: argparse.Namespace) -> object:
    """The Edits the options ask for, or None; ValueError (one line) for a bad value."""
    if not any(getattr(args, name) not in (None, False) for name in (
            "trim", "duration", "pad", "fade_in", "fade_out", "reverse", "speed", "trim_silence", "shorten_pauses")):
        return None  # nothing to edit: NumPy stays unloaded for a command that fails before any audio
    from ..audio.edits import Edits

    edits = Edits.make(trim=args.trim, duration=args.duration, pad=args.pad, fade_in=args.fade_in,
                       fade_out=args.fade_out, curve=args.fade_curve, reverse=args.reverse, speed=args.speed,
                       trim_silence=args.trim_silence, shorten_pauses=args.shorten_pauses,
                       silence_threshold=args.silence_threshold, silence_min=args.silence_min,
                       silence_margin=args.silence_margin)
    return edits if edits else None

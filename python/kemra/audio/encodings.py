# SPDX-License-Identifier: BSD-3-Clause
"""Encoder settings of the written file: MP3 and Opus bitrate, Vorbis and MP3 quality, FLAC level.

libsndfile takes one "compression level" from 0.0 (largest, best) to 1.0 (smallest) for every
encoder and maps it onto the encoder's own setting; `Encoding.settings` inverts that mapping so
that the figure the user gives is the one the encoder gets:

- FLAC: level = round(8 c), so c = N / 8 gives level N exactly.
- Vorbis: Vorbis quality (0..1, the 0..10 scale divided by ten) = 1 - c.
- MP3, constant bitrate: kbps = trunc(top - c (top - bottom)), where [bottom, top] is the range of
  the MPEG version the sample rate selects: 32..320 from 32 kHz, 8..160 from 16 kHz, else 8..64.
  Only the bitrates of that version's frames are accepted, and only those whose first frame can
  hold the header giving the exact length (64 kbps and up for stereo at 44.1 and 48 kHz).
- MP3, variable bitrate: the encoder's VBR level V (0 best .. 9.999) = 10 c.
- Opus: bits per second = trunc((1 - c) 250000 + 6000) per channel, so 6..256 kbps per channel.
- AAC (.m4a, written through FFmpeg's encoder, kemra.audio.encoded): the bitrate as it is, 128
  kbps unless given.

Nothing here imports NumPy or libsndfile, so that the command line can check its options at once.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple

from .encoded import AAC_KBPS

if TYPE_CHECKING:
    from .io import OutputFormat

__all__ = ["DITHERS", "Encoding", "FLAC_LEVELS", "MAX_CHANNELS", "MAX_RATE", "QUALITY_RANGE", "RATE_QUALITIES",
           "SEMITONES_RANGE", "STRETCH_MISSING", "TEMPO_RANGE"]

QUALITY_RANGE = (0.0, 10.0)
MAX_CHANNELS = 1024  # libsndfile's own limit
FLAC_LEVELS = (0, 8)
OPUS_KBPS_PER_CHANNEL = (6, 256)
MP3_KBPS = (8, 320)
MAX_RATE = 1 << 24
DITHERS = ("none", "tpdf", "shaped")  # kemra.audio.dither.DITHERS, here without NumPy for the parser
RATE_QUALITIES = ("QQ", "LQ", "MQ", "HQ", "VHQ")  # kemra.audio.rates.QUALITIES, here without NumPy for the parser
# Pitch and tempo changes (kemra.audio.stretch), here without NumPy for the parser.
SEMITONES_RANGE = (-24.0, 24.0)
TEMPO_RANGE = (0.25, 4.0)
STRETCH_MISSING = "pitch and tempo changes need the python-stretch package: pip install 'kemra-core[augment]'"
MP3_LOWEST_VBR = 9.999  # over all sample rates; a rate's own range is checked per file

_BITRATE_CODECS = {"MPEG_LAYER_III": "MP3", "OPUS": "Opus", "AAC": "AAC"}
_QUALITY_CODECS = {"MPEG_LAYER_III": "MP3", "VORBIS": "Vorbis"}


_MPEG1_KBPS = (32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320)
_MPEG2_KBPS = (8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)
# The first frame carries the header that gives the exact length (encoder delay and padding):
# 156 bytes of it, 4 of frame header and the side information. A frame too small for it leaves
# the decoded file longer than what was written, which the file layer refuses.
_LENGTH_HEADER_BYTES = 160


def _mp3_version(sample_rate: int) -> tuple[tuple[int, ...], int]:
    """The bitrates of the MPEG version this sample rate selects, and its samples per frame."""
    if sample_rate >= 32000:
        return _MPEG1_KBPS, 1152
    return (_MPEG2_KBPS if sample_rate >= 16000 else _MPEG2_KBPS[:8]), 576


def _mp3_bitrates(sample_rate: int, channels: int) -> tuple[int, ...]:
    """The constant bitrates an MP3 at this rate can be written with, keeping its exact length."""
    rates, samples = _mp3_version(sample_rate)
    side = (32 if channels > 1 else 17) if samples == 1152 else (17 if channels > 1 else 9)
    return tuple(k for k in rates if samples / 8 * k * 1000 // sample_rate >= _LENGTH_HEADER_BYTES + side)


class Encoding(NamedTuple):  # a named tuple: the command line builds its parser without dataclasses
    """What is written: the encoder's settings (None leaves libsndfile's default) and the channel count."""

    bitrate: int | None = None  # kbps, the whole stream (all channels)
    quality: float | None = None  # 0 (smallest) .. 10 (best)
    compression_level: int | None = None  # FLAC 0 (fastest) .. 8 (smallest)
    channels: int | None = None  # the input is converted to this many before the chain (kemra.channels)
    rate: int | None = None  # Hz; the input is converted to this rate before the chain (kemra.rates)
    rate_quality: str = "HQ"  # one of kemra.audio.rates.QUALITIES
    remix: Any = None  # a channel matrix the input goes through before the chain, instead of `channels`
    # (a kemra.audio.matrices.Matrix, its text or a layout's name; kemra.audio.channels.remix)
    semitones: float = 0.0  # the input's pitch is shifted by this before the chain (kemra.audio.stretch)
    tempo: float = 1.0  # and played this many times as fast: floor(frames / tempo + 1/2) frames
    dither: str = "none"  # integer outputs: "none", "tpdf" or "shaped" (kemra.audio.dither)
    dither_seed: int = 0  # the dither noise's seed: the same seed, the same file
    edits: Any = None  # kemra.audio.edits.Edits: trims, fades, padding, reversal, speed before the chain

    @property
    def stretches(self) -> bool:
        """Whether the pitch or the tempo changes."""
        return self.semitones != 0.0 or self.tempo != 1.0

    def __bool__(self) -> bool:  # whether any encoder setting is given (channel count, matrix and rate are not)
        return self.bitrate is not None or self.quality is not None or self.compression_level is not None

    def problem(self, out: OutputFormat) -> str | None:
        """Why these settings do not apply to this output format, or None."""
        shown = f".{out.extension}"
        if self.bitrate is not None and self.quality is not None:
            return "give --bitrate or --quality, not both"
        if self.bitrate is not None:
            if out.codec not in _BITRATE_CODECS:
                return f"--bitrate is for MP3, Opus and AAC (.m4a) outputs, not {shown}"
            low, high = {"MPEG_LAYER_III": MP3_KBPS, "AAC": AAC_KBPS}.get(out.codec, (OPUS_KBPS_PER_CHANNEL[0], None))
            if self.bitrate < low or (high is not None and self.bitrate > high):
                limits = f"{low} to {high} kbps" if high is not None else f"at least {low} kbps"
                return f"--bitrate {self.bitrate} is out of range for {shown} ({limits})"
        if self.quality is not None and out.codec not in _QUALITY_CODECS:
            advice = " (give Opus a --bitrate)" if out.codec == "OPUS" else ""
            return f"--quality is for Vorbis and MP3 outputs, not {shown}{advice}"
        if self.compression_level is not None and out.format != "FLAC":
            return f"--compression-level is for FLAC outputs, not {shown}"
        return None

    def settings(self, out: OutputFormat, sample_rate: int, channels: int) -> dict[str, Any]:
        """Keyword arguments for soundfile.SoundFile in write mode. Raises ValueError (one line,
        without the file's name) when the bitrate is outside what this rate and channel count allow."""
        problem = self.problem(out)
        if problem is not None:
            raise ValueError(problem)
        if self.compression_level is not None:
            return {"compression_level": self.compression_level / FLAC_LEVELS[1]}
        if self.quality is not None:
            level = 1.0 - self.quality / QUALITY_RANGE[1]
            if out.codec == "MPEG_LAYER_III":  # the encoder's VBR levels stop short of 10
                return {"compression_level": min(level, MP3_LOWEST_VBR / 10), "bitrate_mode": "VARIABLE"}
            return {"compression_level": level}
        if self.bitrate is not None:
            if out.codec == "AAC":
                return {"bitrate": self.bitrate}
            if out.codec == "MPEG_LAYER_III":
                usable = _mp3_bitrates(sample_rate, channels)
                if self.bitrate not in usable:
                    raise ValueError(f"--bitrate {self.bitrate} is not available for MP3 at {sample_rate} Hz "
                                     f"with {_channels(channels)} (use one of: {', '.join(map(str, usable))})")
                # libsndfile maps the level linearly onto the MPEG version's whole bitrate range
                # and truncates: aim half a kbps above, so that rounding lands on the target.
                version = _mp3_version(sample_rate)[0]
                low, high = version[0], version[-1]
                level = min(1.0, max(0.0, (high - self.bitrate - 0.5) / (high - low)))
                return {"compression_level": level, "bitrate_mode": "CONSTANT"}
            low, high = (k * channels for k in OPUS_KBPS_PER_CHANNEL)
            if not low <= self.bitrate <= high:
                raise ValueError(f"--bitrate {self.bitrate} is out of range for Opus with {_channels(channels)} "
                                 f"({low} to {high} kbps)")
            per_channel = self.bitrate * 1000 / channels
            span = (OPUS_KBPS_PER_CHANNEL[1] - OPUS_KBPS_PER_CHANNEL[0]) * 1000
            level = 1.0 - (per_channel + 0.5 - OPUS_KBPS_PER_CHANNEL[0] * 1000) / span
            return {"compression_level": min(1.0, max(0.0, level))}
        return {}


def _channels(count: int) -> str:
    return f"{count} channel{'s' if count != 1 else ''}"



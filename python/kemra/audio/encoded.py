# SPDX-License-Identifier: BSD-3-Clause
"""Writing the formats libsndfile cannot (AAC in an MP4/M4A container) through PyAV, FFmpeg's
libraries in a wheel: the optional extra `formats`. `AacFile` stands in for the libsndfile handle
inside `kemra.audio.io.AudioWriter`, so that an .m4a output is written like every other one: to a
locked temporary file beside the target, read back, then renamed."""

from __future__ import annotations

# Imported where used: PyAV is the optional formats extra, loaded only for an output that needs it.

from typing import TYPE_CHECKING, Any

from ..errors import AudioError

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy as np
    import numpy.typing as npt

__all__ = ["AAC_DEFAULT_KBPS", "AAC_KBPS", "AacFile", "DECODER_EXTENSIONS", "ENCODED_OUTPUTS", "FORMATS_EXTRA",
           "decoded_frames", "formats_extra_missing", "refuse_without_extra"]

FORMATS_EXTRA = "install the formats extra: pip install 'kemra-core[formats]'"
# The extensions of the containers only FFmpeg's decoders read (kemra.audio.decoded).
DECODER_EXTENSIONS = frozenset({"m4a", "m4b", "mp4", "aac", "webm", "mka", "wma", "asf"})
# Extension -> (container, codec) of the outputs written here rather than by libsndfile.
ENCODED_OUTPUTS = {"m4a": ("MP4", "AAC")}

AAC_DEFAULT_KBPS = 128
AAC_KBPS = (8, 512)  # the whole stream; FFmpeg's encoder caps what a rate and channel count can use
# Tags an MP4 container stores under FFmpeg's names; the others are dropped (and reported).
_TAG_NAMES = {"title": "title", "artist": "artist", "album": "album", "date": "date", "genre": "genre",
              "tracknumber": "track", "comment": "comment", "copyright": "copyright"}
_LAYOUTS = {1: "mono", 2: "stereo", 3: "3.0", 4: "4.0", 5: "5.0", 6: "5.1", 8: "7.1"}


def formats_extra_missing() -> bool:
    """Whether PyAV (the formats extra) is missing."""
    try:
        import av  # noqa: F401
    except ImportError:
        return True
    return False


class AacFile:
    """An AAC stream in an MP4/M4A container written to an open file descriptor, with the parts
    of a libsndfile handle that the writer uses: `write` float32 (frames, channels), tags as
    attributes, `close` and `closed`. FFmpeg's errors come out as RuntimeError, one line."""

    def __init__(self, fd: int, sample_rate: int, channels: int, kbps: int) -> None:
        from fractions import Fraction

        import av

        self._av = av
        self.closed = True
        self._frames = 0
        self._file = open(fd, "w+b", closefd=False)  # PyAV writes through it, and seeks back for the index
        layout = _LAYOUTS.get(channels)
        if layout is None:
            self._file.close()
            raise ValueError(f"AAC holds 1 to 6 or 8 channels, not {channels}")
        try:
            self._container = av.open(self._file, "w", format="ipod")  # the .m4a flavour of MP4
        except av.FFmpegError as exc:
            self._file.close()
            raise RuntimeError(_reason(exc)) from None
        self.closed = False
        try:
            self._stream = self._container.add_stream("aac", rate=sample_rate, layout=layout)
            self._stream.codec_context.bit_rate = kbps * 1000
            self._stream.codec_context.open()  # a rate or layout the encoder refuses fails here, before any audio
        except (av.FFmpegError, ValueError) as exc:
            self.closed = True
            try:
                self._container.close()
            except av.FFmpegError:
                pass  # the file is dropped: the refusal is what to report
            self._file.close()
            raise ValueError(f"AAC cannot hold {channels} channels at {sample_rate} Hz ({_reason(exc)})") from None
        self._rate, self._layout = sample_rate, layout
        self._time_base = Fraction(1, sample_rate)

    def __setattr__(self, key: str, value: Any) -> None:
        if key in _TAG_NAMES or key in ("license", "software"):
            if key not in _TAG_NAMES:
                raise AttributeError(f"MP4 does not hold the tag {key}")
            self._container.metadata[_TAG_NAMES[key]] = str(value)
            return
        object.__setattr__(self, key, value)

    def write(self, data: npt.NDArray[np.float32]) -> None:
        import numpy as np

        frame = self._av.AudioFrame.from_ndarray(np.ascontiguousarray(data.T, dtype=np.float32), format="fltp",
                                                 layout=self._layout)
        frame.sample_rate = self._rate
        # Timestamps from 0, so that the muxer sees the encoder's priming and writes the edit list
        # that trims it off again when the file is decoded.
        frame.pts, frame.time_base = self._frames, self._time_base
        self._frames += len(data)
        self._encode(frame)

    def _encode(self, frame: Any) -> None:
        try:
            for packet in self._stream.encode(frame):
                self._container.mux(packet)
        except (self._av.FFmpegError, ValueError) as exc:
            raise RuntimeError(_reason(exc)) from None

    def close(self) -> None:
        """Flushes the encoder and writes the container's index; raises RuntimeError when that fails."""
        if self.closed:
            return
        self.closed = True
        try:
            self._encode(None)
            self._container.close()
        except self._av.FFmpegError as exc:
            raise RuntimeError(_reason(exc)) from None
        finally:
            self._file.close()


def decoded_frames(path: str) -> int:
    """The frames a finished file decodes to, every packet decoded: the read-back of a written .m4a."""
    import av

    frames = 0
    try:
        with av.open(path) as container:
            for frame in container.decode(container.streams.audio[0]):
                frames += frame.samples
    except (av.FFmpegError, IndexError) as exc:
        raise RuntimeError(_reason(exc)) from None
    return frames


def _reason(exc: BaseException) -> str:
    text = getattr(exc, "strerror", None) or str(exc)
    return str(text).rstrip(".") or type(exc).__name__


def refuse_without_extra(name: str) -> None:
    """Raises AudioError naming the extra to install when PyAV is missing."""
    if formats_extra_missing():
        raise AudioError(f"{name}: .m4a is written with FFmpeg's encoders; {FORMATS_EXTRA}")


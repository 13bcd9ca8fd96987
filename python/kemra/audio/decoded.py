# SPDX-License-Identifier: BSD-3-Clause
"""Reading the containers libsndfile cannot (M4A/AAC, MP4, WebM, WMA) through PyAV, FFmpeg's
libraries in a wheel: the optional extra `formats`. The reader has `AudioReader`'s interface,
streams in chunks like it and hands over float32."""

from __future__ import annotations

# Imported where used: PyAV is the optional formats extra, loaded only for a file that needs it.

from collections import deque
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from ..errors import AudioError
from .encoded import DECODER_EXTENSIONS, FORMATS_EXTRA
from .io import TAGS, AudioReader, check_regular

if TYPE_CHECKING:  # numpy.typing costs milliseconds at start-up
    import numpy.typing as npt

__all__ = ["DecodedReader", "FORMATS_EXTRA", "needs_decoder", "container_kind", "open_reader"]

# The container tags that differ from libsndfile's names.
_TAG_NAMES = {"track": "tracknumber"}


def needs_decoder(path: Path) -> bool:
    """Whether `path` is in a container that only FFmpeg's decoders read: by name, or by its first
    bytes (an ISO media 'ftyp' box, a Matroska/WebM or an ASF header)."""
    if path.suffix.lower().lstrip(".") in DECODER_EXTENSIONS:
        return True
    try:
        with open(path, "rb") as file:
            head = file.read(12)
    except OSError:
        return False
    return container_kind(head) is not None


def open_reader(path: str | Path) -> AudioReader:
    """The reader of an audio file: libsndfile's, or FFmpeg's (the formats extra) for containers
    only FFmpeg reads, so that a caller opening an input gets them without knowing."""
    if Path(path).is_file() and needs_decoder(Path(path)):
        return DecodedReader(path)
    return AudioReader(path)


def container_kind(head: bytes) -> str | None:
    """The container that a file's first 12 bytes start, of those only FFmpeg's decoders read:
    "MP4" (an ISO media 'ftyp' box: .m4a, .mp4, .m4b), "Matroska/WebM" or "ASF/WMA"; else None."""
    if head[4:8] == b"ftyp":
        return "MP4"
    return _MAGIC.get(head[:4])


_MAGIC = {b"\x1aE\xdf\xa3": "Matroska/WebM", b"\x30\x26\xb2\x75": "ASF/WMA"}


class DecodedReader(AudioReader):
    """An input decoded by FFmpeg, in float32 chunks. `frames` is the container's estimate until
    the end is reached, then what was decoded."""

    def __init__(self, path: str | Path) -> None:
        self.name = str(path)
        try:
            import av
        except ImportError:
            raise AudioError(f"{self.name}: cannot read audio: this format needs FFmpeg's decoders; "
                             f"{FORMATS_EXTRA}") from None
        check_regular(path, self.name)
        self._av = av
        self._holding = False
        self.decoder_complaints = 0
        self.claimed_frames = None
        self.frames_estimated = True  # the container's estimate until the end is reached
        self.frames_read = 0
        self.integer_samples = False
        self.packed_bytes = 0
        self._pcm = None
        self._scratch = None
        try:
            self._container = av.open(self.name)
        except (av.FFmpegError, OSError) as exc:
            raise AudioError(f"{self.name}: cannot read audio: {_reason(exc)}") from None
        try:
            if not self._container.streams.audio:
                raise AudioError(f"{self.name}: cannot read audio: the file holds no audio stream")
            self._stream = self._container.streams.audio[0]
            context = self._stream.codec_context
            if context is None:  # a damaged header can leave the stream without a codec
                raise AudioError(f"{self.name}: cannot read audio: the audio stream names no codec that can "
                                 "decode it (a damaged header?)")
            self.sample_rate = int(context.rate)
            self.channels = int(context.channels)
            if not self.sample_rate or not self.channels:
                raise AudioError(f"{self.name}: cannot read audio: no sample rate or channel count in the stream")
            self.format = str(self._container.format.name).split(",")[0].upper()
            self.subtype = str(context.name).upper()
            seconds = (float(self._stream.duration * self._stream.time_base) if self._stream.duration
                       else (self._container.duration or 0) / 1e6)
            self.frames = round(seconds * self.sample_rate)
            self._layout = context.layout.name
            self._resampler = av.AudioResampler(format="flt", layout=self._layout, rate=self.sample_rate)
            self._converting = False
            self._packets = self._container.demux(self._stream)
        except (av.FFmpegError, OSError, ValueError, TypeError, AttributeError, OverflowError) as exc:
            # What the container's header says is read by PyAV's own code, which a damaged header
            # can fail in ways of its own.
            self._container.close()
            raise AudioError(f"{self.name}: cannot read audio: {_reason(exc)}") from None
        except BaseException:
            self._container.close()
            raise
        # Decoded frames not yet read, in order: packed (frames, channels) arrays and runs of
        # planar frames.
        self._pending: deque[Any] = deque()
        self._pending_frames = 0
        self._ended = False

    def tags(self) -> dict[str, str]:
        try:
            found = {_TAG_NAMES.get(k.lower(), k.lower()): str(v) for k, v in self._container.metadata.items()}
        except Exception:  # a damaged tag block must not stop the audio
            return {}
        return {k: v for k, v in found.items() if k in TAGS and v}

    def _decode_more(self) -> None:
        """Decodes one packet into the pending frames; at the end, flushes and marks the end."""
        try:
            packet = next(self._packets, None)
            try:
                frames = self._stream.codec_context.decode(packet)
            except self._av.EOFError:  # the demuxer's last, empty packet has flushed the decoder already
                frames = []
            for frame in frames:
                self._take(frame)
            if packet is None:
                for frame in self._resampler.resample(None):
                    self._take_packed(frame)
                self._ended = True
        except (self._av.FFmpegError, ValueError, TypeError, AttributeError) as exc:
            raise AudioError(f"{self.name}: cannot read audio{self._where()}: {_reason(exc)}") from None

    def _take(self, frame: Any) -> None:
        """A decoded frame into the pending frames. Float samples at the stream's rate and layout
        (what the AAC, Vorbis, Opus and MP3 decoders give) are copied out of the frame's planes as
        they are: the same bits FFmpeg's converter gives, at a fraction of the cost of a trip
        through it for every packet (a thousand frames or so). Planar frames are held plane by
        plane and interleaved once a read, straight into the caller's buffer: the reading thread
        spends most of its time in the interpreter, a few calls for every packet, so every call
        saved there is time saved. Anything else goes through the converter, and so does the
        rest of the stream once anything has (a converter changing the rate keeps samples back)."""
        kind = frame.format.name
        if self._converting or kind not in ("fltp", "flt") or frame.sample_rate != self.sample_rate or \
                frame.layout.name != self._layout:
            self._converting = True
            for converted in self._resampler.resample(frame):
                self._take_packed(converted)
            return
        n = frame.samples
        if n == 0:
            return
        if kind == "flt" or self.channels == 1:
            self._pending.append(np.frombuffer(frame.planes[0], np.float32, n * self.channels).reshape(n, self.channels))
        else:
            last = self._pending[-1] if self._pending else None
            if not isinstance(last, _Planes):
                last = _Planes(self.channels)
                self._pending.append(last)
            last.add(frame.planes, n)
        self._pending_frames += n

    def _take_packed(self, frame: Any) -> None:
        if frame.samples == 0:
            return
        samples = np.frombuffer(frame.planes[0], np.float32, frame.samples * self.channels).reshape(-1, self.channels)
        self._pending.append(samples)
        self._pending_frames += len(samples)

    def read(self, frames: int, out: npt.NDArray[np.float32] | None = None,
             scratch: Any = None) -> npt.NDArray[np.float32]:
        if frames < 0:
            frames = 1 << 62
        while self._pending_frames < frames and not self._ended:
            self._decode_more()
        count = min(frames, self._pending_frames)
        chunk = np.empty((count, self.channels), np.float32) if out is None else out[:count]
        filled = 0
        while filled < count:  # copied from the pending pieces straight into the chunk
            piece = self._pending[0]
            size = len(piece)
            take = min(size, count - filled)
            if isinstance(piece, _Planes):
                piece.copy_into(chunk[filled:filled + take])  # keeps its rest itself
            else:
                chunk[filled:filled + take] = piece[:take]
                if take < size:
                    self._pending[0] = piece[take:]
            filled += take
            if take == size:
                self._pending.popleft()
        self._pending_frames -= count
        self.frames_read += count
        if self._ended and not self._pending_frames:
            self.frames = self.frames_read
        return chunk

    def close(self) -> None:
        self._container.close()


class _Planes:
    """A run of planar frames held as they were decoded: a list of one-channel arrays for each
    channel, interleaved when read."""

    def __init__(self, channels: int) -> None:
        self.planes: list[list[Any]] = [[] for _ in range(channels)]
        self.frames = 0

    def __len__(self) -> int:
        return self.frames

    def add(self, planes: list[Any], frames: int) -> None:
        """A frame's planes (one a channel, each holding at least `frames` float32 samples)."""
        for held, plane in zip(self.planes, planes, strict=True):
            held.append(np.frombuffer(plane, np.float32, frames))
        self.frames += frames

    def copy_into(self, dest: Any) -> None:
        """Fills `dest` (frames, channels) with the first frames of the run, and keeps the rest."""
        take = len(dest)
        for channel, held in enumerate(self.planes):
            whole = held[0] if len(held) == 1 else np.concatenate(held)
            dest[:, channel] = whole[:take]
            self.planes[channel] = [whole[take:]]
        self.frames -= take


def _reason(exc: BaseException) -> str:
    text = getattr(exc, "strerror", None) or str(exc)
    return str(text).rstrip(".") or type(exc).__name__

# SPDX-License-Identifier: BSD-3-Clause
"""Reading and writing audio files through libsndfile, in chunks, around the float32 core.

Files are read as float32 (frames, channels) chunks. Integer samples (8 to 32-bit PCM) pass between
libsndfile and the package as integers, or for the WAV family as the file's own bytes, and the
core converts them (`_kemra_stream`): reading gives the floats libsndfile's own conversion gives,
in a fraction of its time; writing rounds to nearest at the file's depth in every container
(kemra.audio.dither), where libsndfile's conversion of most containers rounds half a step low. Writing goes to a hidden temporary file in the
target's folder, locked while it is written and renamed over the target only once complete, so an
interrupted or failed run never leaves a half-written output behind, and a later run can tell a
dead run's temporary file (unlocked) from a live one's.
"""

from __future__ import annotations

# Imported where used: NumPy and the native module load only once audio is read or written, so that
# the command line checks its arguments first; PyAV (the formats extra) only for an .m4a output.

import errno
import fcntl
import os
import stat
import struct
import sys
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, Self

import soundfile  # type: ignore[import-untyped, unused-ignore]

from ..errors import AudioError
from .encoded import DECODER_EXTENSIONS, ENCODED_OUTPUTS

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

__all__ = ["CHUNK_FRAMES", "AudioError", "AudioReader", "AudioWriter", "OutputFormat", "output_format", "output_subtype", "remove_if_stale",
           "IntegerScratch", "PcmWriting", "pcm_dtype", "pcm_writing",
           "is_audio_file", "encoded_output", "extensions", "clip_advice", "same_file", "checked_frames", "take_pending", "remove_stale_temporaries",
           "decoder_messages_held", "looks_mpeg", "check_regular", "not_regular",
           "FLOAT_SUBTYPES", "TAGS"]

# Frames read from a file at a time, by every reader of this package: processing, measuring,
# converting rates, augmenting and the demo. The schedule is fixed (reads of this size from the
# start of the file, whatever the machine, the chain or the run) because libsndfile's MPEG decoder
# gives some files' samples differently for reads cut differently: any other choice, one taken
# from elapsed time above all, would make a file's output differ from run to run.
CHUNK_FRAMES = 65536

# Subtypes that store float samples: values beyond full scale and non-finite values survive.
FLOAT_SUBTYPES = frozenset({"FLOAT", "DOUBLE"})
# Codecs that take float input but cannot carry NaN or infinity meaningfully.
LOSSY_SUBTYPES = frozenset({"VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II", "MPEG_LAYER_III", "AAC"})
# Plain sample formats: worth keeping when the output holds them. Anything else (lossy or
# compressed codecs, companded or ADPCM data) is decoded to float32 and written as float, or 24-bit.
_PLAIN_SUBTYPES = frozenset({"PCM_S8", "PCM_U8", "PCM_16", "PCM_24", "PCM_32", "FLOAT", "DOUBLE"})
# Integer sample formats and their depth. libsndfile hands them over as integers, left-justified
# in int16 (8 and 16 bits) or int32 (24 and 32 bits), and takes them back the same way.
_PCM_BITS = {"PCM_S8": 8, "PCM_U8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}
# The containers whose integer samples kemra converts itself: `_kemra_stream.pcm_to_float` reads
# them as libsndfile does, bit for bit, in a fraction of the time; `float_to_pcm` writes them
# rounded to nearest at the file's depth. All the containers that hold integers are here.
_PCM_CONTAINERS = frozenset({"WAV", "WAVEX", "AIFF", "W64", "RF64", "CAF", "AU", "FLAC"})
# Of those, the ones whose data is plain little-endian samples (8-bit ones unsigned) once the
# header is passed, when the file starts with one of these marks: their samples go between
# libsndfile and kemra as the file's own bytes, which libsndfile copies in large blocks where its
# conversions go a few kilobytes at a time. A big-endian RIFX file takes the integer path.
_PACKED_CONTAINERS = frozenset({"WAV", "WAVEX", "W64", "RF64"})
_LITTLE_ENDIAN_MARKS = (b"RIFF", b"RF64", b"riff")

TAGS = ("title", "artist", "album", "date", "genre", "tracknumber", "comment", "copyright", "license", "software")

# Extension -> (libsndfile major format, codec the container is always written with, or None).
# Only containers that hold ordinary stereo and multichannel material at any common rate; each
# is tried by the test suite.
_TABLE: dict[str, tuple[str, str | None]] = {
    "wav": ("WAV", None),
    "flac": ("FLAC", None),
    "aiff": ("AIFF", None),
    "aif": ("AIFF", None),
    "ogg": ("OGG", "VORBIS"),
    "oga": ("OGG", "VORBIS"),
    "opus": ("OGG", "OPUS"),
    "mp3": ("MP3", "MPEG_LAYER_III"),
    "w64": ("W64", None),
    "rf64": ("RF64", None),
    "caf": ("CAF", None),
    "au": ("AU", None),
}


def _available() -> dict[str, tuple[str, str | None]]:
    # Every start of the command line that processes audio pays for this: the subtypes are listed
    # once, not once per container (which cost milliseconds).
    formats, subtypes = soundfile.available_formats(), soundfile.available_subtypes()
    table = {}
    for ext, (fmt, codec) in _TABLE.items():
        if fmt in formats and (codec is None or (codec in subtypes and soundfile.check_format(fmt, codec))):
            table[ext] = (fmt, codec)
    # Written through FFmpeg's encoders (kemra.audio.encoded); whether the formats extra is there
    # is told when such an output is asked for, in one line naming the extra.
    table.update(ENCODED_OUTPUTS)
    return table


_EXTENSIONS = _available()


def extensions() -> list[str]:
    """The file extensions read in folder mode and accepted for outputs, as error messages list them."""
    return list(_EXTENSIONS)


@dataclass(frozen=True)
class OutputFormat:
    extension: str
    format: str  # libsndfile major format, e.g. "WAV"
    codec: str | None  # the subtype this container is always written with (Vorbis, Opus, MP3)


def output_format(path: str | Path) -> OutputFormat:
    """The container for an output path, from its extension."""
    ext = Path(path).suffix.lower().lstrip(".")
    if ext not in _EXTENSIONS:
        shown = f"'.{ext}'" if ext else "no extension"
        raise AudioError(f"{path}: unsupported output format ({shown}); use one of: {', '.join(_EXTENSIONS)}")
    fmt, codec = _EXTENSIONS[ext]
    return OutputFormat(ext, fmt, codec)


def is_audio_file(path: Path) -> bool:
    """Whether a folder run takes this file: the formats written, and those FFmpeg's decoders read."""
    ext = path.suffix.lower().lstrip(".")
    return (ext in _EXTENSIONS or ext in DECODER_EXTENSIONS) and not path.name.startswith(".")


def encoded_output(out: OutputFormat) -> bool:
    """Whether `out` is written through FFmpeg's encoders (the formats extra) rather than libsndfile."""
    return out.extension in ENCODED_OUTPUTS


def pcm_dtype(container: str, subtype: str) -> str | None:
    """"int16" or "int32": how samples of this container and sample format are read and written
    as integers and converted by kemra; None where libsndfile converts to and from float itself."""
    bits = _PCM_BITS.get(subtype)
    if bits is None or container not in _PCM_CONTAINERS:
        return None
    return "int16" if bits <= 16 else "int32"


@dataclass(frozen=True)
class PcmWriting:
    """How float samples become the integers libsndfile is given: packed as the file holds them
    (`_kemra_stream.float_to_wav_bytes`), or as int16 or int32 (`float_to_pcm`)."""
    dtype: str  # "uint8" (packed, written as they are), "int16" or "int32"
    bits: int  # the depth a sample is rounded at: the file's own, in every container
    sample_bytes: int = 0  # packed: bytes a sample


def pcm_writing(out: OutputFormat, subtype: str) -> PcmWriting | None:
    """How to write `subtype` to `out` as integers; None where libsndfile converts from float.
    libsndfile writes the WAV family little-endian unless asked otherwise, and it is never asked."""
    dtype = pcm_dtype(out.format, subtype)
    if dtype is None:
        return None
    bits = _PCM_BITS[subtype]
    if out.format in _PACKED_CONTAINERS:
        return PcmWriting("uint8", bits, bits // 8)
    return PcmWriting(dtype, bits)


def _starts_little_endian(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            return f.read(4) in _LITTLE_ENDIAN_MARKS
    except OSError:
        return False


class IntegerScratch:
    """Memory for a chunk of integer samples, reused from chunk to chunk and grown when a chunk
    needs more: fresh memory costs a page fault per 4 KiB where the allocator hands large blocks
    back as soon as they are freed."""

    def __init__(self) -> None:
        import numpy as np

        self._bytes = np.empty(0, dtype=np.uint8)

    @property
    def nbytes(self) -> int:
        return int(self._bytes.nbytes)

    def rows(self, frames: int, channels: int, dtype: str) -> npt.NDArray[Any]:
        """A C-contiguous (frames, channels) array of `dtype` in this memory."""
        import numpy as np

        need = frames * channels * np.dtype(dtype).itemsize
        if len(self._bytes) < need:
            self._bytes = np.empty(need, dtype=np.uint8)
        return self._bytes[:need].view(dtype).reshape(frames, channels)


def output_subtype(out: OutputFormat, requested: str | None, source_subtype: str | None, name: str) -> str:
    """The sample format to write: the one asked for; else the container's codec; else the source's
    when it is a plain sample format the container holds; else float, or 24-bit where there is no float."""
    if requested is not None:
        subtype = requested.upper()
        if encoded_output(out) and out.codec is not None:
            if subtype != out.codec:
                raise AudioError(f"{name}: .{out.extension} is always written as {out.codec}, not {subtype}")
            return subtype
        if subtype not in soundfile.available_subtypes() or not soundfile.check_format(out.format, subtype):
            valid = [out.codec] if out.codec else sorted(soundfile.available_subtypes(out.format))
            raise AudioError(f"{name}: sample format {requested!r} is not available for .{out.extension} "
                             f"(use one of: {', '.join(valid)})")
        if out.codec is not None and subtype != out.codec:
            raise AudioError(f"{name}: .{out.extension} is always written as {out.codec}, not {subtype}")
        return subtype
    if out.codec is not None:
        return out.codec
    if source_subtype in _PLAIN_SUBTYPES and soundfile.check_format(out.format, source_subtype):
        return source_subtype
    if source_subtype not in _PLAIN_SUBTYPES and soundfile.check_format(out.format, "FLOAT"):
        return "FLOAT"
    if soundfile.check_format(out.format, "PCM_24"):
        return "PCM_24"
    return str(soundfile.default_subtype(out.format))


def clip_advice(out: OutputFormat) -> str:
    """How to keep samples beyond full scale in this container, or what to do when it cannot."""
    if soundfile.check_format(out.format, "FLOAT"):
        return "write float samples with --subtype FLOAT to keep them"
    return (f".{out.extension} holds no float samples: lower the level (e.g. --effect 'limiter ceiling_db=-1') "
            "or write a float format such as .wav with --subtype FLOAT")


def _strip_system(text: str) -> str:
    # libsndfile words an OS failure as "System error : <strerror>."
    text = text.strip()
    for prefix in ("System error : ", "System error: ", "Error : "):
        if text.startswith(prefix):
            text = text[len(prefix):]
    return text.rstrip(".") if text else text


def _reason(exc: BaseException) -> str:
    text = str(exc).strip()
    # libsndfile's messages repeat the path; keep only what follows the last ": " of its first line.
    first = text.splitlines()[0] if text else type(exc).__name__
    if isinstance(exc, soundfile.LibsndfileError):
        first = first.rsplit(": ", 1)[-1] if ": " in first else (exc.error_string or first)
    return _strip_system(first) or type(exc).__name__


def _handle_reason(handle: Any, exc: BaseException) -> str:
    """The reason libsndfile recorded on an open file, which for an OS failure names the OS error
    ("No space left on device") where the error code alone says only "System error"."""
    try:
        raw = soundfile._snd.sf_strerror(handle._file)
        text = soundfile._ffi.string(raw).decode("utf-8", "replace")
    except Exception:
        text = ""
    return _strip_system(text) or _reason(exc)


def _os_reason(exc: OSError) -> str:
    if isinstance(exc, FileExistsError) and exc.filename:
        return os.strerror(errno.ENOTDIR)  # a file sits where a folder is needed
    return exc.strerror or str(exc)


class _DecoderMessages:
    """Keeps the MP3 decoder's own complaints off standard error, and counts them.

    libsndfile decodes MP3 through libmpg123, which prints what it finds wrong with damaged data
    ("Note: Illegal Audio-MPEG-Header ...", "[src/libmpg123/...] error: ...") straight to file
    descriptor 2, where it would tear our one-line messages and progress bar. While any MP3 is
    being decoded, descriptor 2 is a pipe: a thread passes every line on to the real standard
    error unchanged, except the decoder's, which it counts instead. A file's reader compares
    the count before and after each call of the decoder to say, in one line of its own, that the
    data was damaged. Files decoded side by side (`--jobs`) take turns (`decoding`), and each
    call waits until what it printed has been counted (`settle`), so that a complaint counts for
    the file whose decoding printed it, not for every file open at the time."""

    _PREFIXES = (b"Note: ", b"Warning: ", b"[src/libmpg123/")
    _MARK = b"\x1bkemra-decoder-settled"

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.decoding = threading.RLock()  # held around every call into the MPEG decoder
        self.users = 0
        self.count = 0  # decoder lines held back since the process started
        self._saved = -1
        self._thread: threading.Thread | None = None
        self._marks = threading.Condition()
        self._marks_sent = self._marks_seen = 0

    def settle(self) -> None:
        """Returns once every line written to descriptor 2 so far has been looked at (and the
        decoder's counted); the caller holds `decoding`, so nothing else writes meanwhile."""
        with self.lock:
            if self._saved < 0 or self._thread is None:
                return
            with self._marks:
                self._marks_sent += 1
                mark = self._marks_sent
            try:
                os.write(2, self._MARK + b"\n")
            except OSError:
                return
        with self._marks:
            self._marks.wait_for(lambda: self._marks_seen >= mark, timeout=2.0)

    def enter(self) -> None:
        with self.lock:
            self.users += 1
            if self.users > 1:
                return
            try:
                sys.stderr.flush()
            except (OSError, ValueError, AttributeError):
                pass
            try:
                saved = os.dup(2)
            except OSError:
                return  # standard error is closed: there is nothing to keep clean
            try:
                read_end, write_end = os.pipe()
            except OSError:
                os.close(saved)
                return  # no descriptor to spare: the messages show, nothing else changes
            self._saved = saved
            os.dup2(write_end, 2)
            os.close(write_end)
            self._thread = threading.Thread(target=self._pass_on, args=(read_end, self._saved),
                                            name="kemra-decoder-messages", daemon=True)
            self._thread.start()

    def leave(self) -> None:
        with self.lock:
            self.users -= 1
            if self.users or self._saved < 0:
                return
            try:
                sys.stderr.flush()
            except (OSError, ValueError, AttributeError):
                pass
            os.dup2(self._saved, 2)  # the pipe's last writer is gone: the thread reads to its end
            if self._thread is not None:
                # A child process started meanwhile may still hold the pipe open: then the thread
                # stays and keeps passing lines on, and the descriptor it writes to stays open.
                self._thread.join(timeout=1.0)
                if self._thread.is_alive():
                    self._saved = -1
                    self._thread = None
                    return
                self._thread = None
            os.close(self._saved)
            self._saved = -1

    def _pass_on(self, read_end: int, out: int) -> None:
        pending = b""
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while True:
                data = pipe.read(65536)
                if not data:
                    break
                *lines, pending = (pending + data).split(b"\n")
                self._forward(lines, out, newline=True)
        if pending:
            self._forward([pending], out, newline=False)

    def _forward(self, lines: list[bytes], out: int, newline: bool) -> None:
        kept = []
        for line in lines:
            if line == self._MARK:
                with self._marks:
                    self._marks_seen += 1
                    self._marks.notify_all()
            elif line.startswith(self._PREFIXES):
                self.count += 1
            else:
                kept.append(line + (b"\n" if newline else b""))
        if kept:
            try:
                os.write(out, b"".join(kept))
            except OSError:
                pass


_DECODER_MESSAGES = _DecoderMessages()


@contextmanager
def decoder_messages_held(container: str) -> Iterator[None]:
    """Around the decoding of a file of the libsndfile `container` ("MP3" is the one that talks)."""
    if container != "MP3":
        yield
        return
    _DECODER_MESSAGES.enter()
    try:
        # Its turn for the whole of it: what it prints is nobody's complaint, not another file's.
        with _DECODER_MESSAGES.decoding:
            try:
                yield
            finally:
                _DECODER_MESSAGES.settle()
    finally:
        _DECODER_MESSAGES.leave()


# --- reading -------------------------------------------------------------------------------------

_NOT_REGULAR = ((stat.S_ISFIFO, "a FIFO (named pipe)"), (stat.S_ISCHR, "a character device"),
                (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def not_regular(mode: int) -> str | None:
    """What a file of this `st_mode` is, when it is neither a regular file nor a folder:
    "is a FIFO (named pipe), not a regular file"; None for those two."""
    for test, kind in _NOT_REGULAR:
        if test(mode):
            return f"is {kind}, not a regular file; only regular files are read"
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        return "is not a regular file; only regular files are read"
    return None


def check_regular(path: str | Path, shown: str | None = None) -> os.stat_result:
    """The status of a file about to be read, refusing in one line (AudioError naming `shown`, or
    the path) anything but a regular file. Every reader of audio calls this first: opening a FIFO
    for reading waits for a writer, and a device may never end, inside a library call that no
    signal interrupts. The file is looked at, not opened, so nothing blocks and no device is
    touched."""
    name = str(path) if shown is None else shown
    try:
        status = os.stat(path)
    except FileNotFoundError:
        raise AudioError(f"{name}: no such file") from None
    except OSError as exc:
        raise AudioError(f"{name}: cannot read: {_os_reason(exc)}") from None
    if stat.S_ISDIR(status.st_mode):
        raise AudioError(f"{name}: is a folder")
    kind = not_regular(status.st_mode)
    if kind is not None:
        raise AudioError(f"{name}: {kind}")
    return status


def _claimed_frames(path: str, info: soundfile.SoundFile) -> int | None:
    """The frame count that a WAV or AIFF header claims, when it claims a real size.

    libsndfile quietly lowers its frame count to the data actually present; the header is read
    here so that a truncated file can be reported with both lengths."""
    if info.subtype not in _PLAIN_SUBTYPES and info.subtype not in ("ULAW", "ALAW"):
        return None
    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
    except OSError:
        return None
    if len(head) < 12:
        return None
    if head[:4] in (b"RIFF", b"RIFX") and head[8:12] == b"WAVE":
        endian = "<" if head[:4] == b"RIFF" else ">"
        block_align, pos = 0, 12
        while pos + 8 <= len(head):
            chunk, size = head[pos:pos + 4], struct.unpack(endian + "I", head[pos + 4:pos + 8])[0]
            if chunk == b"fmt " and pos + 20 <= len(head):
                block_align = struct.unpack(endian + "H", head[pos + 20:pos + 22])[0]
            elif chunk == b"data":
                # Writers that stream to pipes leave a placeholder size that was never filled in.
                if block_align == 0 or size in (0, 0xFFFFFFFF) or size >= 0x7FFFF000:
                    return None
                return int(size // block_align)
            pos += 8 + size + (size & 1)
        return None
    if head[:4] == b"FORM" and head[8:12] in (b"AIFF", b"AIFC"):
        pos = 12
        while pos + 8 <= len(head):
            chunk, size = head[pos:pos + 4], struct.unpack(">I", head[pos + 4:pos + 8])[0]
            if chunk == b"COMM" and pos + 14 <= len(head):
                return int(struct.unpack(">I", head[pos + 10:pos + 14])[0])
            pos += 8 + size + (size & 1)
    return None


def looks_mpeg(path: str | Path) -> bool:
    """Whether a file's name says MPEG audio, whose decoder prints to standard error."""
    return Path(path).suffix.lower() in (".mp3", ".mp2", ".mpga")


def _mpeg_frame_at(data: bytes, at: int) -> tuple[int, int, bool, bool] | None:
    """The MPEG audio frame header at `at`: (version 1 or 2, layer, mono, CRC), or None."""
    if at + 4 > len(data) or data[at] != 0xFF or data[at + 1] & 0xE0 != 0xE0:
        return None
    version_bits, layer_bits = (data[at + 1] >> 3) & 3, (data[at + 1] >> 1) & 3
    rate_index, sample_rate_index = data[at + 2] >> 4, (data[at + 2] >> 2) & 3
    if version_bits == 1 or layer_bits == 0 or rate_index == 15 or sample_rate_index == 3:
        return None
    return (1 if version_bits == 3 else 2), 4 - layer_bits, data[at + 3] >> 6 == 3, not data[at + 1] & 1


def _mpeg_states_length(path: str) -> bool:
    """Whether an MPEG audio file states its length: a Xing or Info frame with a frame count, or
    a VBRI frame, first among its frames (after an ID3v2 tag). Without one the decoder estimates
    the length from the file's size and its first frame, and what decodes may be longer or shorter
    than that estimate without the file being damaged."""
    try:
        with open(path, "rb") as f:
            head = f.read(10)
            start = 0
            if len(head) == 10 and head[:3] == b"ID3":
                size = (head[6] & 0x7F) << 21 | (head[7] & 0x7F) << 14 | (head[8] & 0x7F) << 7 | head[9] & 0x7F
                start = 10 + size + (10 if head[5] & 0x10 else 0)
            f.seek(start)
            data = f.read(1 << 16)
    except OSError:
        return False
    for at in range(max(0, len(data) - 4)):  # the decoder skips what precedes the first frame
        frame = _mpeg_frame_at(data, at)
        if frame is None:
            continue
        version, _, mono, crc = frame
        side = (17 if mono else 32) if version == 1 else (9 if mono else 17)
        xing = at + 4 + side + (2 if crc else 0)
        if data[xing:xing + 4] in (b"Xing", b"Info"):
            return len(data) >= xing + 8 and bool(data[xing + 7] & 1)  # the flag of the frame count
        return data[at + 36:at + 40] == b"VBRI"
    return False


def checked_frames(chunk: Any, channels: int) -> npt.NDArray[np.float32]:
    """`chunk` as the float32 (frames, channels) array a streamed converter takes, or ValueError."""
    import numpy as np

    array = np.asarray(chunk)
    if array.dtype != np.float32 or array.ndim != 2 or array.shape[1] != channels:
        raise ValueError(f"expected a float32 array of shape (frames, {channels}), got {array.dtype} {array.shape}")
    return array


def take_pending(pending: list[npt.NDArray[np.float32]], count: int, channels: int,
                 out: npt.NDArray[np.float32] | None = None) -> npt.NDArray[np.float32]:
    """The first `count` frames of the pieces queued in `pending` (which must hold that many),
    copied into `out` (or a new array) and taken off the queue: the read of a reader view that
    makes its frames in pieces of its own sizes."""
    import numpy as np

    dest = np.empty((count, channels), dtype=np.float32) if out is None else out[:count]
    filled = 0
    while filled < count:
        piece = pending[0]
        take = min(len(piece), count - filled)
        dest[filled:filled + take] = piece[:take]
        filled += take
        if take == len(piece):
            pending.pop(0)
        else:
            pending[0] = piece[take:]
    return dest


class ReaderView:
    """A reader standing in for another (`_reader`): what a subclass does not define, and closing,
    are the other's."""

    _reader: Any

    def __getattr__(self, name: str) -> Any:
        return getattr(self._reader, name)

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self._reader.__exit__(*exc)


class AudioReader:
    """An input file opened for reading in float32 chunks."""

    def __init__(self, path: str | Path) -> None:
        self.name = str(path)
        p = Path(path)
        check_regular(p, self.name)
        self.decoder_complaints = 0  # the MP3 decoder's lines about damaged data in this file
        self._holding = looks_mpeg(p)
        if self._holding:
            _DECODER_MESSAGES.enter()
        try:
            with self._decoder_turn():
                # As bytes: a name that is not valid UTF-8 (surrogate escapes) still reaches the OS as it is.
                self._file = soundfile.SoundFile(os.fsencode(self.name))
        except (soundfile.LibsndfileError, RuntimeError, TypeError, ValueError) as exc:
            self._release()
            raise AudioError(f"{self.name}: cannot read audio: {_reason(exc)}") from None
        except OSError as exc:
            self._release()
            raise AudioError(f"{self.name}: cannot read: {_os_reason(exc)}") from None
        f = self._file
        if not self._holding and str(f.format) == "MP3":  # MPEG audio under another name
            self._holding = True
            _DECODER_MESSAGES.enter()
        self.sample_rate = int(f.samplerate)
        self.channels = int(f.channels)
        self.frames = int(f.frames)  # what libsndfile found; may be lowered below the header's claim
        self.format = str(f.format)
        # An MPEG file that states no length has the decoder's estimate here, not a claim of the
        # file's: a shorter decode is then no sign of a file cut short.
        self.frames_estimated = self.format == "MP3" and not _mpeg_states_length(self.name)
        self.subtype = str(f.subtype)
        claimed = _claimed_frames(self.name, f)
        self.claimed_frames = claimed if claimed is not None and claimed > self.frames else None
        self.frames_read = 0
        # Integer samples are read as integers and converted by kemra: the same floats, sooner.
        # Such chunks are always finite.
        self._pcm = pcm_dtype(self.format, self.subtype)
        self.integer_samples = self._pcm is not None
        self._scratch: IntegerScratch | None = None
        self.packed_bytes = 0  # bytes a sample, when the file's own bytes are read
        if self._pcm is not None and self.format in _PACKED_CONTAINERS and _starts_little_endian(self.name):
            self.packed_bytes = _PCM_BITS[self.subtype] // 8

    def tags(self) -> dict[str, str]:
        try:
            return {k: v for k, v in self._file.copy_metadata().items() if k in TAGS and v}
        except Exception:  # a damaged tag block must not stop the audio
            return {}

    def read(self, frames: int, out: npt.NDArray[np.float32] | None = None,
             scratch: IntegerScratch | None = None) -> npt.NDArray[np.float32]:
        """Up to `frames` frames; an empty array at the end. With `out` (float32, C-contiguous, at
        least `frames` rows), they are read into its first rows and a view of those is returned.
        Integer samples pass through `scratch` (else memory the reader keeps)."""
        try:
            with self._decoder_turn():
                if self._pcm is None or frames < 0:
                    chunk = self._file.read(frames, dtype="float32", always_2d=True,
                                            out=None if out is None else out[:frames])
                else:
                    chunk = self._read_integers(frames, out, scratch or self._own_scratch())
        except (soundfile.LibsndfileError, RuntimeError, ValueError) as exc:
            raise AudioError(f"{self.name}: cannot read audio{self._where()}: {_handle_reason(self._file, exc)}") from None
        except OSError as exc:
            raise AudioError(f"{self.name}: cannot read{self._where()}: {_os_reason(exc)}") from None
        self.frames_read += len(chunk)
        return chunk  # type: ignore[no-any-return]

    def _own_scratch(self) -> IntegerScratch:
        if self._scratch is None:
            self._scratch = IntegerScratch()
        return self._scratch

    def _read_integers(self, frames: int, out: npt.NDArray[np.float32] | None,
                       scratch: IntegerScratch) -> npt.NDArray[np.float32]:
        import numpy as np

        from _kemra_stream import pcm_to_float, wav_bytes_to_float

        if out is None:  # no larger than what is left, as libsndfile's own reading allocates
            frames = min(frames, max(0, self._file.frames - self._file.tell()))
        if self.packed_bytes:
            width = self.channels * self.packed_bytes
            data = scratch.rows(frames, width, "uint8")
            handle = self._file._file
            got = int(soundfile._snd.sf_read_raw(handle, soundfile._ffi.from_buffer(data), frames * width))
            soundfile._error_check(soundfile._snd.sf_error(handle))
            count = got // width
            chunk = np.empty((count, self.channels), dtype=np.float32) if out is None else out[:count]
            wav_bytes_to_float(data[:count].reshape(-1), chunk, self.packed_bytes)
            return chunk
        assert self._pcm is not None
        integers = self._file.read(frames, out=scratch.rows(frames, self.channels, self._pcm))
        chunk = np.empty(integers.shape, dtype=np.float32) if out is None else out[:len(integers)]
        pcm_to_float(integers, chunk)
        return chunk

    def _where(self) -> str:
        return f" after {self.frames_read} of {self.frames} frames" if self.frames_read else ""

    def close(self) -> None:
        try:
            with self._decoder_turn():
                self._file.close()
        finally:
            self._release()

    @contextmanager
    def _decoder_turn(self) -> Iterator[None]:
        """Around a call into the MPEG decoder: this file's turn, and its complaints counted."""
        if not self._holding:
            yield
            return
        with _DECODER_MESSAGES.decoding:
            before = _DECODER_MESSAGES.count
            try:
                yield
            finally:
                _DECODER_MESSAGES.settle()
                self.decoder_complaints += _DECODER_MESSAGES.count - before

    def _release(self) -> None:
        if self._holding:
            self._holding = False
            _DECODER_MESSAGES.leave()

    def __enter__(self) -> AudioReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# --- writing -------------------------------------------------------------------------------------

_TEMP_MARK = ".kemra-"


def _temporary_glob(final: Path) -> Iterator[Path]:
    prefix = f".{final.name}{_TEMP_MARK}"
    try:
        entries = list(os.scandir(final.parent))
    except OSError:
        return
    for entry in entries:
        if entry.name.startswith(prefix) and entry.name.endswith(".part"):
            yield Path(entry.path)


def remove_stale_temporaries(target: str | Path) -> list[Path]:
    """Removes temporary files that an earlier, dead run left for this target; returns them."""
    final = Path(os.path.realpath(target))
    return [path for path in _temporary_glob(final) if remove_if_stale(path)]


def remove_if_stale(path: str | Path) -> bool:
    """Removes a temporary file that no running process is writing; True if it did.

    A live writer holds an exclusive lock on its temporary file, so a file whose lock can be
    taken belongs to no running process. The lock is held while the file is removed, so a
    writer cannot take it over in between."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:  # held by a live run, or a file system without locks: cannot tell, keep it
        os.close(fd)
        return False
    try:
        os.unlink(path)
        return True
    except OSError:
        return False
    finally:
        os.close(fd)


def _make_parent(final: Path, shown: str) -> None:
    try:
        final.parent.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise AudioError(f"{shown}: cannot write: {_os_reason(exc)}") from None


# Frames decoded from the end of a finished output to show that its last blocks are there.
_VERIFY_TAIL_FRAMES = 8192
# The disk is handed each stretch of this many new bytes as soon as it is written, so that it
# writes while the chain works and the sync before the rename waits for the last stretch only
# (syncing a 10-minute 24-bit WAV took a fifth of the time of processing it).
_WRITEBACK_BYTES = 8 << 20
# libsndfile's frame count for a file whose length it cannot tell.
_NO_LENGTH = 1 << 62


def _why_short(path: Path) -> str:
    """The likely reason a finished file came back short: a file system that filled up."""
    try:
        st = os.statvfs(path.parent)
    except OSError:
        return "is the disk full?"
    free = st.f_bavail * st.f_frsize
    if free < (64 << 20):
        return f"{free // 1024} KiB free on its disk"
    return "its last writes were lost: a file size limit or an I/O error"


def _close_unsynced(handle: Any) -> None:
    """Closes a SoundFile being written without the sync that its close() does first: the
    caller syncs the finished file once, after libsndfile has written the final header, and the
    extra sync made every output wait for the disk one more time."""
    raw, handle._file = handle._file, None
    if raw is not None:
        soundfile._error_check(soundfile._snd.sf_close(raw))


def _sync_folder(folder: Path) -> None:
    """Makes the rename itself durable; a folder that cannot be synced is left as it is."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


@dataclass
class AudioWriter:
    """An output file being written: a locked temporary beside the target, renamed on commit.

    A target that is a symbolic link is written through: the file it points to is replaced and
    the link stays."""

    target: Path
    sample_rate: int
    channels: int
    out: OutputFormat
    subtype: str
    tags: dict[str, str] = field(default_factory=dict)
    dropped_tags: list[str] = field(default_factory=list)
    frames_written: int = 0
    encoder: dict[str, Any] = field(default_factory=dict)  # compression_level, bitrate_mode (kemra.delivery)
    dither: str = "none"  # for float samples written to an integer format (kemra.audio.dither)
    dither_seed: int = 0

    def __post_init__(self) -> None:
        shown = str(self.target)
        self._file: Any = None
        self._dithering: Any = None
        self._fd = -1
        self._handed_to_disk = 0  # bytes of the file whose writing back has been started
        self.final = Path(os.path.realpath(self.target))
        _make_parent(self.final, shown)
        remove_stale_temporaries(self.final)
        self.temporary = self.final.with_name(f".{self.final.name}{_TEMP_MARK}{os.urandom(6).hex()}.part")
        try:
            self._fd = os.open(self.temporary, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except OSError as exc:
            raise AudioError(f"{shown}: cannot write: {_os_reason(exc)}") from None
        try:
            fcntl.flock(self._fd, fcntl.LOCK_EX)
        except OSError:
            pass  # a file system without locks: the write itself does not need one
        try:
            if encoded_output(self.out):
                self._file = self._encoded_file(shown)
            else:
                self._file = soundfile.SoundFile(self._fd, "w", self.sample_rate, self.channels, self.subtype,
                                                 format=self.out.format, closefd=False, **self.encoder)
        except (soundfile.LibsndfileError, RuntimeError, ValueError, TypeError) as exc:
            self._discard()
            reason = _reason(exc)
            if reason.startswith("Format not recognised"):
                reason = (f".{self.out.extension} ({self.subtype}) cannot hold {self.channels} channels "
                          f"at {self.sample_rate} Hz")
            raise AudioError(f"{shown}: cannot write: {reason}") from None
        for key, value in self.tags.items():
            try:
                setattr(self._file, key, value)
            except Exception:
                self.dropped_tags.append(key)

    def _encoded_file(self, shown: str) -> Any:
        from .encoded import AAC_DEFAULT_KBPS, FORMATS_EXTRA, AacFile

        try:
            return AacFile(self._fd, self.sample_rate, self.channels, self.encoder.get("bitrate", AAC_DEFAULT_KBPS))
        except ImportError:
            self._discard()
            raise AudioError(f"{shown}: cannot write: .{self.out.extension} is written with FFmpeg's encoders; "
                             f"{FORMATS_EXTRA}") from None

    def write(self, data: npt.NDArray[Any]) -> None:
        """Float or integer samples (frames, channels), or the file's own bytes (uint8, a row a
        frame; see `pcm_writing`), which are written as they are. Float samples for an integer
        format of up to 24 bits are rounded here (kemra.audio.dither: to nearest at the file's
        depth, dithered as `dither` says), not by libsndfile, whose conversion for most
        containers rounds half a step low."""
        if not len(data):
            return
        if data.dtype.kind == "f" and (dithering := self.dithering) is not None:
            from .dither import round_to_integers

            data = round_to_integers(data, dithering.bits, dithering)
        try:
            if data.dtype.itemsize == 1 and data.dtype.kind == "u":
                handle = self._file._file
                written = soundfile._snd.sf_write_raw(handle, soundfile._ffi.from_buffer(data), data.nbytes)
                soundfile._error_check(soundfile._snd.sf_error(handle))
                if written != data.nbytes:
                    raise RuntimeError("short write")
            else:
                self._file.write(data)
        except (soundfile.LibsndfileError, RuntimeError, AssertionError) as exc:
            raise AudioError(f"{self.target}: cannot write: {_handle_reason(self._file, exc)}") from None
        except OSError as exc:
            raise AudioError(f"{self.target}: cannot write: {_os_reason(exc)}") from None
        self.frames_written += len(data)
        self._start_writeback()

    @property
    def dithering(self) -> Any:
        """How this file's float samples are rounded (a kemra.audio.dither.Dithering, which knows
        how far the file has got), or None when the format is not integer of up to 24 bits. Whoever
        rounds samples for this file before `write` uses this one, so the noise follows the frames."""
        bits = _PCM_BITS.get(self.subtype)
        if self._dithering is None and bits is not None and bits <= 24:
            from .dither import Dithering

            self._dithering = Dithering(self.dither, bits, self.channels, self.dither_seed)
        return self._dithering

    def _start_writeback(self) -> None:
        """Starts writing the new stretch of the file back to the disk, without waiting for it.
        (Linux starts the write-back of a range when asked to drop it from the cache, and drops
        only what is clean by then.) The sync at commit still waits for all of it."""
        try:
            end = os.lseek(self._fd, 0, os.SEEK_CUR)  # libsndfile writes through this descriptor
            if end - self._handed_to_disk >= _WRITEBACK_BYTES:
                os.posix_fadvise(self._fd, self._handed_to_disk, end - self._handed_to_disk, os.POSIX_FADV_DONTNEED)
                self._handed_to_disk = end
        except OSError:
            pass  # only a matter of speed

    def commit(self) -> None:
        """Completes the file, checks that it is whole, and renames it over the target."""
        self.finish()
        self.land()

    def finish(self) -> None:
        """Completes the temporary file and checks that it is whole, leaving the target as it is
        until `land` (a run that writes more than one pass lands only the last).

        libsndfile's close reports no error when the final flush of a compressed container
        (FLAC, Ogg, MP3) fails, for example on a full disk: the temporary file is synced and read
        back, and only a file holding every frame, whose last frames decode, may replace the target."""
        try:
            if encoded_output(self.out):
                self._file.close()  # flushes the encoder and writes the index
            else:
                _close_unsynced(self._file)
            os.fsync(self._fd)  # a deferred write error (quota, network file systems) shows here
            self._verify()
        except (soundfile.LibsndfileError, RuntimeError) as exc:
            self._discard()
            raise AudioError(f"{self.target}: cannot write: {_reason(exc)}") from None
        except OSError as exc:
            self._discard()
            raise AudioError(f"{self.target}: cannot write: {_os_reason(exc)}") from None
        except AudioError:
            self._discard()
            raise
        if self.tags and not encoded_output(self.out):  # libsndfile accepts some tags that a container then does not store
            try:
                with soundfile.SoundFile(os.fsencode(self.temporary)) as f:
                    kept = f.copy_metadata()
                self.dropped_tags = [k for k in TAGS if k in self.tags and k not in kept]
            except Exception:
                pass

    def land(self) -> None:
        """Renames the finished temporary file over the target. Until then the temporary stays
        locked, so that no other run takes it for a dead run's."""
        try:
            os.replace(self.temporary, self.final)
        except OSError as exc:
            self._discard()
            raise AudioError(f"{self.target}: cannot write: {_os_reason(exc)}") from None
        os.close(self._fd)
        self._fd = -1
        _sync_folder(self.final.parent)

    def _verify(self) -> None:
        """Reads the closed temporary file back: its frame count and its last frames."""
        expected = self.frames_written
        unchanged = "the target was left as it was"
        if expected == 0:
            # libsndfile cannot read back an empty FLAC, Ogg or MP3 file of its own making, and
            # there is no audio to lose; only the header must have reached the disk.
            if os.fstat(self._fd).st_size == 0:
                raise AudioError(f"{self.target}: cannot write: the finished file is empty "
                                 f"({_why_short(self.final)}); {unchanged}")
            return
        if encoded_output(self.out):
            self._verify_decoded(expected, unchanged)
            return
        try:
            with decoder_messages_held(self.out.format), soundfile.SoundFile(os.fsencode(self.temporary)) as back:
                found = int(back.frames)
                if found != expected:
                    held = "no valid length" if found >= _NO_LENGTH else f"{found} of the {expected} frames written"
                    raise AudioError(f"{self.target}: cannot write: the finished file holds {held} "
                                     f"({_why_short(self.final)}); {unchanged}")
                last = min(expected, _VERIFY_TAIL_FRAMES)
                if last:
                    back.seek(expected - last)
                    if len(back.read(last, dtype="float32", always_2d=True)) != last:
                        raise AudioError(f"{self.target}: cannot write: the last {last} frames of the finished "
                                         f"file do not decode ({_why_short(self.final)}); {unchanged}")
        except (soundfile.LibsndfileError, RuntimeError, ValueError, TypeError) as exc:
            raise AudioError(f"{self.target}: cannot write: the finished file does not read back "
                             f"({_reason(exc)}; {_why_short(self.final)}); {unchanged}") from None

    def _verify_decoded(self, expected: int, unchanged: str) -> None:
        """The read-back of a file written through FFmpeg's encoders: decoded whole, since an
        MP4's index gives its length only up to the encoder's padding."""
        from .encoded import decoded_frames

        try:
            found = decoded_frames(str(self.temporary))
        except RuntimeError as exc:
            raise AudioError(f"{self.target}: cannot write: the finished file does not read back "
                             f"({_reason(exc)}; {_why_short(self.final)}); {unchanged}") from None
        if found != expected:
            raise AudioError(f"{self.target}: cannot write: the finished file holds {found} of the {expected} "
                             f"frames written ({_why_short(self.final)}); {unchanged}")

    def _discard(self) -> None:
        try:
            if self._file is not None and not self._file.closed:
                self._file.close()
        except Exception:  # the write already failed; its error is the one to report
            pass
        try:
            self.temporary.unlink(missing_ok=True)
        except OSError:
            pass
        if self._fd >= 0:
            os.close(self._fd)
            self._fd = -1

    def abort(self) -> None:
        """Drops the temporary file; the target is left as it was."""
        self._discard()


def same_file(a: str | Path, b: str | Path) -> bool:
    """True when both names reach one file (same path, a symbolic link, or a hard link)."""
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)

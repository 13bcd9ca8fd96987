# SPDX-License-Identifier: BSD-3-Clause
"""A stretch of processed audio kept on disk, to be read again instead of computed again.

Normalising runs over a file more than once: a first pass measures the chain's output, a
loudness landed under a true-peak ceiling tries gains through a true-peak limiter, and a lossy
output may be written again with a corrected gain. The chain's output is the same every time,
so the first pass keeps it here, as the raw float32 frames the chain gave, and the later passes
read it back: the chain, the reading and decoding of the input and any conversion of its
channels or rate run once. The frames are stored as they are, so what is read back is bit for
bit what the chain gave, and memory stays that of one chunk.

The file is an unnamed temporary, in the folder given (the output's, which is on a disk meant
to take audio, where TMPDIR may be memory) or else in TMPDIR, gone when closed or when the process
dies. It costs the output's size in float32 on that disk; when the disk cannot take it, the
recording is given up and the passes compute the chain's output again, as they would without it.
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Iterator
from typing import Any

import numpy as np

__all__ = ["Recording"]


class Recording:
    """Float32 frames of `channels` channels appended in order and read back in chunks."""

    def __init__(self, channels: int, folder: str | os.PathLike[str] | None = None) -> None:
        self.channels = channels
        self.frames = 0
        self._file: Any = None  # a binary temporary file, read back with readinto()
        where = folder if folder is not None and os.path.isdir(folder) else None
        try:
            self._file = tempfile.TemporaryFile(prefix=".kemra-", suffix=".f32", dir=where)
        except OSError:
            self._file = None

    @property
    def usable(self) -> bool:
        """Whether everything added is held (False once a write failed: the disk is full)."""
        return self._file is not None

    def add(self, chunk: np.ndarray) -> None:
        if self._file is None or not len(chunk):
            return
        try:
            self._file.write(memoryview(np.ascontiguousarray(chunk, dtype=np.float32)).cast("B"))
        except OSError:
            self.close()  # a full disk costs the speed-up, never the run
            return
        self.frames += len(chunk)

    def chunks(self, size: int, out: np.ndarray | None = None, limit: int | None = None) -> Iterator[np.ndarray]:
        """The frames from the start, up to `size` at a time (and up to `limit` in all), read
        into `out` when it has room (the chunk is then a view of it, valid until the next)."""
        if self._file is None:
            raise RuntimeError("the recording was given up")
        self._file.flush()
        self._file.seek(0)
        left = self.frames if limit is None else min(limit, self.frames)
        size = max(1, size)
        if out is None or len(out) < size or out.shape[1] != self.channels:
            out = np.empty((size, self.channels), dtype=np.float32)
        try:
            while left > 0:
                count = min(size, left)
                view = out[:count]
                got = self._file.readinto(memoryview(view).cast("B"))
                if got != view.nbytes:
                    raise OSError(f"the recording came back short ({got} of {view.nbytes} bytes)")
                left -= count
                yield view
        finally:
            if self._file is not None:  # what is added later goes after the end, however the reading ended
                self._file.seek(0, os.SEEK_END)

    def close(self) -> None:
        if self._file is not None:
            try:
                self._file.close()
            except OSError:
                pass
            self._file = None

    def __del__(self) -> None:
        # A run that fails part-way drops its recordings without closing them: their space goes
        # back to the disk as soon as they are let go.
        self.close()

    def __enter__(self) -> Recording:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

# SPDX-License-Identifier: BSD-3-Clause
"""Progress of runs over files: the one-line bar, and the wording of counts and durations that the
file layer's messages share.
"""

from __future__ import annotations

import sys
import time
from typing import TextIO

__all__ = ["ProgressBar", "count_text", "duration_text"]


def count_text(n: int, noun: str) -> str:
    return f"{n} {noun}{'' if n == 1 else 's'}"


def duration_text(seconds: float) -> str:
    if seconds < 60:
        return f"{seconds:.2f} s"
    minutes, rest = divmod(seconds, 60)
    if minutes < 60:
        return f"{int(minutes)} min {rest:04.1f} s"
    hours, minutes = divmod(minutes, 60)
    return f"{int(hours)} h {int(minutes):02d} min {rest:04.1f} s"


class ProgressBar:
    """A one-line bar on a terminal, counting files or seconds of audio; silent elsewhere.

    It appears only once a run has taken half a second, so quick runs print nothing extra."""

    DELAY = 0.5  # seconds before the bar first appears

    def __init__(self, total: float, stream: TextIO | None = None, width: int = 30, unit: str = "files",
                 delay: float | None = None) -> None:
        self.total = total
        self.done: float = 0
        self.failed = 0
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.unit = unit
        self.enabled = bool(getattr(self.stream, "isatty", lambda: False)()) and total > 0
        self.started = time.perf_counter()
        self.delay = self.DELAY if delay is None else delay
        self._shown = False
        self._last = 0.0

    def advance(self, failed: bool) -> None:
        self.done += 1
        self.failed += int(failed)
        self.draw()

    def update(self, done: float) -> None:
        self.done = done
        if time.perf_counter() - self._last >= 0.1 or done >= self.total:
            self.draw()

    def draw(self) -> None:
        now = time.perf_counter()
        if not self.enabled or now - self.started < self.delay:
            return
        self._last = now
        self._shown = True
        filled = int(self.width * min(self.done, self.total) / self.total)
        elapsed = now - self.started
        if self.unit == "files":
            count = f"{int(self.done)}/{int(self.total)} files" + (f", {self.failed} failed" if self.failed else "")
        else:
            count = f"{duration_text(self.done)} of {duration_text(self.total)} ({100 * self.done / self.total:.0f}%)"
        self.stream.write(f"\r\033[K[{'#' * filled}{'.' * (self.width - filled)}] {count} {elapsed:.1f}s")
        self.stream.flush()

    def note(self, line: str) -> None:
        """Prints a line above the bar without tearing it."""
        if self._shown:
            self.stream.write("\r\033[K")
        self.stream.write(line + "\n")
        if self._shown:
            self.draw()

    def close(self) -> None:
        if self._shown:
            self.stream.write("\r\033[K")
            self.stream.flush()
            self._shown = False

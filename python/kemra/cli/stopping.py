# SPDX-License-Identifier: BSD-3-Clause
"""Ctrl-C and SIGTERM for the command line's runs: a handler that sets a stop event the file layer
looks at between chunks (and a running core call every 20 ms), so that what stops can clean up
after itself."""

from __future__ import annotations

# Imported where used: threading loads when a run installs its handlers, not for --help.

import signal

TYPE_CHECKING = False  # typing itself costs milliseconds at start-up; type checkers take this as True
if TYPE_CHECKING:
    from types import FrameType
    from typing import Any

__all__ = ["ChainInterrupted", "StopRequest", "install", "interrupting"]


class ChainInterrupted(Exception):
    """A signal ended the reading and checking of the chain."""


class StopRequest:
    """SIGINT/SIGTERM handler: sets the stop event, which the file layer looks at between chunks
    and a running core call every 20 ms. It does not raise, so that what stops can clean up after
    itself; except while the chain is read and checked (`raising`), when nothing is being written
    and a chain file of a million entries would otherwise keep the run going for minutes."""

    def __init__(self) -> None:
        import threading

        self.event = threading.Event()
        self.signum = 0
        self.raising = False

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        if not self.event.is_set():
            self.signum = signum
        self.event.set()
        if self.raising:
            raise ChainInterrupted

    @property
    def status(self) -> int:
        return 128 + self.signum

    @property
    def name(self) -> str:
        return signal.Signals(self.signum).name


def interrupting(stop: StopRequest) -> None:
    """Makes SIGINT and SIGTERM (those `install` handles) raise KeyboardInterrupt after setting
    the stop event: for waiting on a cluster's futures, which no loop of ours can interrupt.
    `install(stop)` makes them quiet again."""
    import threading

    def interrupt(signum: int, frame: FrameType | None) -> None:
        stop(signum, frame)
        raise KeyboardInterrupt

    if threading.current_thread() is threading.main_thread():
        for signum in (signal.SIGINT, signal.SIGTERM):
            if signal.getsignal(signum) is not signal.SIG_IGN:  # as install leaves it
                signal.signal(signum, interrupt)


def install(handler: StopRequest) -> dict[int, Any]:
    import threading

    previous: dict[int, Any] = {}
    if threading.current_thread() is not threading.main_thread():
        return previous  # only the main thread may set handlers; Ctrl-C then stays KeyboardInterrupt
    for signum in (signal.SIGINT, signal.SIGTERM):
        # A shell without job control starts a background job with SIGINT ignored, so that the
        # terminal's Ctrl-C is not meant for it: it stays ignored, as Python itself leaves it.
        if signum == signal.SIGINT and signal.getsignal(signum) is signal.SIG_IGN:
            continue
        previous[signum] = signal.signal(signum, handler)
    return previous

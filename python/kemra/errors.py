# SPDX-License-Identifier: BSD-3-Clause
"""The errors the command line reports as one line, kept apart from libsndfile, NumPy and the
chain checker so that it can name them without loading any of those."""

__all__ = ["AudioError", "ChainError"]


class AudioError(Exception):
    """A file that cannot be read or written; the message is one line naming the file."""


class ChainError(RuntimeError):
    """A mistake in a chain; the message is one line naming the culprit. A RuntimeError, as the
    core's own refusals of a spec are, so that code catching those catches this too."""

# SPDX-License-Identifier: BSD-3-Clause
"""The file layer's error, kept apart from libsndfile so that the command line can name it
without loading any audio library."""

__all__ = ["AudioError"]


class AudioError(Exception):
    """A file that cannot be read or written; the message is one line naming the file."""

# SPDX-License-Identifier: BSD-3-Clause
"""Kemra: audio effect chains as plain data, run by the native core `_kemra_core`.

A chain is a list of effect dicts (`[{"type": "compressor", "ratio": 3}, ...]`), the argument of
`process_pipeline`; it can live in a JSON file. This package adds `Chain` (the same chain fed in
chunks, checked: a misspelt key warns, a wrong value names its effect and key), `check_chain`
(the same check on its own), `Resampler` (streamed sample-rate conversion), streamed file I/O (`kemra.files.process_file`), a command line
(`kemra`), the reference table of the effect types and the demo around the core, whose surface
stays the one function.

The native modules (and NumPy with them) load on first use of `process_pipeline` or `Chain`, so
that the command line starts quickly for commands that process nothing.
"""

from __future__ import annotations

TYPE_CHECKING = False  # typing is not imported at run time: the command line starts without it
if TYPE_CHECKING:
    from typing import Any

try:
    from ._version import __version__  # written when the package is built
except ImportError:  # imported from a source tree that was never built
    __version__ = "unknown"

__all__ = ["process_pipeline", "Chain", "check_chain", "ChainError", "UnreadKeyWarning", "EFFECTS", "Resampler",
           "__version__"]


def __getattr__(name: str) -> Any:
    if name == "process_pipeline":
        from _kemra_core import process_pipeline

        return process_pipeline
    if name == "Chain":
        from .stream import Chain

        return Chain
    if name in ("check_chain", "ChainError", "UnreadKeyWarning"):
        from . import chain

        return getattr(chain, name)
    if name == "Resampler":
        from .rates import Resampler

        return Resampler
    if name == "EFFECTS":
        from .reference import EFFECTS

        return EFFECTS
    raise AttributeError(f"module 'kemra' has no attribute {name!r}")

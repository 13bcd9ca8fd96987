"""Kemra: audio effect chains as plain data, run by the native core `_kemra_core`.

A chain is a list of effect dicts (`[{"type": "compressor", "ratio": 3}, ...]`), the argument of
`process_pipeline`; it can live in a JSON file. This package adds file I/O, a command line
(`kemra`), the reference table of the effect types and the demo around the core, whose surface
stays the one function.
"""

from importlib.metadata import PackageNotFoundError, version

from _kemra_core import process_pipeline
from _kemra_stream import Chain

from .reference import EFFECTS

try:
    __version__ = version("kemra-core")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "unknown"
__all__ = ["process_pipeline", "Chain", "EFFECTS", "__version__"]

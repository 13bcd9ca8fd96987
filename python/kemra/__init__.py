# SPDX-License-Identifier: BSD-3-Clause
"""Kemra: audio effect chains as plain data, run by the native core `_kemra_core`.

A chain is a list of effect dicts (`[{"type": "compressor", "ratio": 3}, ...]`), the argument of
`process_pipeline`; it can live in a JSON file. The package is built in layers, each a
sub-package that imports only the ones before it:

- `kemra.audio`: audio files (reading, writing, decoding, encodings, channels, rates, pitch and
  tempo);
- `kemra.chains`: the reference table of the effect types, checking, impulse responses, the
  streamed `Chain`;
- `kemra.levels`: meters, landing a loudness, the analysis of files;
- `kemra.runs`: one file, folders, a Dask cluster, locations, progress;
- `kemra.augment`: seeded augmentation recipes;
- `kemra.cli`: the command line.

The names below are the package's face, importable from `kemra` itself: among them the one-call
`process(audio, sample_rate, chain)`, `load` and `save` of whole files, and the typed effects
(`kemra.effects.Reverb(decay_s=2.0)`), which every function taking a chain takes as it takes dicts. They load on first use
(the native modules and NumPy with them), so that the command line starts quickly for commands
that process nothing.
"""

from __future__ import annotations

# Imported where used: the public names load on first use, so that `import kemra` (and the command
# line) costs no NumPy.

from ._release import __version__

TYPE_CHECKING = False  # typing is not imported at run time: the command line starts without it
if TYPE_CHECKING:
    from typing import Any

    # For type checkers: the newer names of the face with their own types, not the Any of
    # __getattr__.
    from . import effects as effects
    from .audio.whole import load as load
    from .audio.stretch import Stretcher as Stretcher
    from .audio.stretch import stretch as stretch
    from .audio.whole import save as save
    from .audio.edits import Edits as Edits
    from .audio.edits import edit as edit
    from .runs.combine import join_files as join_files
    from .runs.combine import mix_files as mix_files
    from .chains.effects import Effect as Effect
    from .chains.process import process as process

# Public name -> the module that holds it.
_FACE = {
    "process_pipeline": "_kemra_core",
    "Chain": "kemra.chains.stream",
    "check_chain": "kemra.chains.check",
    "ChainError": "kemra.errors",
    "UnreadKeyWarning": "kemra.chains.check",
    "EFFECTS": "kemra.chains.reference",
    "AudioError": "kemra.errors",
    "Resampler": "kemra.audio.rates",
    "Stretcher": "kemra.audio.stretch",
    "stretch": "kemra.audio.stretch",
    "AudioReader": "kemra.audio.io",
    "AudioWriter": "kemra.audio.io",
    "open_reader": "kemra.audio.decoded",
    "Meter": "kemra.levels.meters",
    "Levels": "kemra.levels.meters",
    "measure_file": "kemra.levels.analysis",
    "Levelling": "kemra.levels.landing",
    "Encoding": "kemra.audio.encodings",
    "process_file": "kemra.runs.files",
    "process_folder": "kemra.runs.folders",
    "effects": "kemra.effects",
    "Effect": "kemra.chains.effects",
    "process": "kemra.chains.process",
    "load": "kemra.audio.whole",
    "save": "kemra.audio.whole",
    "remix": "kemra.audio.channels",
    "edit": "kemra.audio.edits",
    "Edits": "kemra.audio.edits",
    "join_files": "kemra.runs.combine",
    "mix_files": "kemra.runs.combine",
}

__all__ = sorted(_FACE) + ["__version__"]


def __getattr__(name: str) -> Any:
    module = _FACE.get(name)
    if module is None:
        raise AttributeError(f"module 'kemra' has no attribute {name!r}")
    import importlib

    found = importlib.import_module(module)
    value = found if module == f"kemra.{name}" else getattr(found, name)  # a module of the face itself
    globals()[name] = value  # once found, an ordinary attribute
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_FACE))

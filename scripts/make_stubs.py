#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes python/kemra/chains/effects.pyi, the typed signatures of the typed effects, from the
reference table: one class per effect type, its keys as keyword-only arguments (float, int for
an integer key, an array, a file name or a number for a key of samples) with the table's
defaults, and as read-only properties. tests/test_effects.py regenerates the text and fails
when the committed file differs: run this after changing the table.

    python scripts/make_stubs.py          # writes the file
    python scripts/make_stubs.py --check  # exit status 1 when the file is out of date
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "python" / "kemra" / "chains" / "effects.pyi"

HEAD = '''\
# SPDX-License-Identifier: BSD-3-Clause
# Written by scripts/make_stubs.py from the reference table: edit the table, then run it.
"""Typed effects: one class per effect type of the reference table."""

import os
from abc import ABCMeta
from collections.abc import Iterator, Mapping, Sequence
from typing import Any, ClassVar, NoReturn

import numpy.typing as npt

from .reference import Effect as Entry

__all__ = [{names}]

# A key of samples: an array (frames,) or (frames, channels), a sound file's name, or a number.
_Samples = float | str | os.PathLike[str] | npt.NDArray[Any] | Sequence[float]

def class_name(kind: str) -> str: ...
def effect_classes() -> dict[str, type[Effect]]: ...

class _EffectType(ABCMeta):
    @property
    def __signature__(cls) -> Any: ...

class Effect(Mapping[str, Any], metaclass=_EffectType):
    """The base of the typed effects: `Effect.from_dict(spec)` makes the effect of any type."""

    type: ClassVar[str]
    entry: ClassVar[Entry]
    def __init__(self, **values: Any) -> None: ...
    @classmethod
    def from_dict(cls, spec: Mapping[str, Any]) -> Effect: ...
    def to_dict(self, *, defaults: bool = True) -> dict[str, Any]: ...
    def __getitem__(self, key: str) -> Any: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __setattr__(self, name: str, value: Any) -> NoReturn: ...
    def __delattr__(self, name: str) -> NoReturn: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
'''


def _literal(value: object) -> str:
    return repr(value)


def stub_text() -> str:
    """The text of effects.pyi for the reference table of the package beside this script."""
    sys.path.insert(0, str(ROOT / "python"))
    try:
        from kemra.chains.effects import _doc, effect_classes
    finally:
        sys.path.pop(0)
    classes = effect_classes()
    names = ", ".join(f'"{n}"' for n in ["Effect", "class_name", "effect_classes",
                                         *(c.__name__ for c in classes.values())])
    parts = [HEAD.format(names=names)]
    for cls in classes.values():
        arguments, properties = [], []
        for key, default in cls._defaults.items():
            param = cls._params.get(key)
            if param is None:  # the rate of a key of samples
                given, held = "int | None", "int | None"
            elif param.samples:
                given, held = "_Samples", "float | str | npt.NDArray[Any]"
            else:
                given = held = "int" if param.integer else "float"
            arguments.append(f"{key}: {given} = {_literal(default)}")
            properties.append(f"    @property\n    def {key}(self) -> {held}: ...")
        doc = _doc(cls.entry, cls._rates)
        assert '"""' not in doc and "\\" not in doc, cls.__name__
        signature = f"self, *, {', '.join(arguments)}" if arguments else "self"
        doc = "\n".join(f"    {line}" if line else "" for line in doc.splitlines())
        body = [f'    """{doc.lstrip()}\n    """', "", f"    def __init__({signature}) -> None: ...", *properties]
        parts.append(f"\nclass {cls.__name__}(Effect):\n" + "\n".join(body) + "\n")
    return "".join(parts)


def main(argv: list[str]) -> int:
    text = stub_text()
    if "--check" in argv:
        current = STUB.read_text() if STUB.exists() else ""
        if current != text:
            print(f"{STUB.relative_to(ROOT)} is out of date: run python scripts/make_stubs.py", file=sys.stderr)
            return 1
        return 0
    STUB.write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

# SPDX-License-Identifier: BSD-3-Clause
"""Writes python/kemra/chains/defaults.py: the default of every key, as the core's builders read
it. The builders are where a default is stated; the reference table, `kemra effects`, the docs and
the typed effects take it from the file this writes, and tests/test_reference.py fails when the
file and the core disagree. Run after changing a default in a builder:

    .venv/bin/python scripts/make_defaults.py
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np

TARGET = Path(__file__).resolve().parent.parent / "python" / "kemra" / "chains" / "defaults.py"


def _shown(value: float | int | None, kind: str) -> str:
    if value is None:  # a block of samples: the unit impulse, one sample of 1
        return "1.0"
    if kind == "int":
        return str(int(value))
    # The shortest decimal that reads back as the same float32, as the builders write it.
    text = np.format_float_positional(np.float32(value), unique=True, trim="0")
    return text if "." in text else text + ".0"


def text() -> str:
    import _kemra_testing

    lines = [
        "# SPDX-License-Identifier: BSD-3-Clause",
        '"""The default of every key of every effect type, as the core\'s builders read it: type -> key -> value.',
        "",
        "Written by scripts/make_defaults.py from the core; do not edit. The builders state each default",
        "once; the reference table, the docs and the typed effects read it here. A block of samples",
        "(an impulse response) defaults to one sample of 1, a unit impulse.",
        '"""',
        "",
        "DEFAULTS: dict[str, dict[str, float | int]] = {",
    ]
    for name, keys in _kemra_testing.effect_table():
        inner = ", ".join(f'"{key}": {_shown(default, kind)}' for key, default, kind in keys)
        lines.append(f'    "{name}": {{{inner}}},')
    lines.append("}")
    return "\n".join(lines) + "\n"


def main() -> int:
    TARGET.write_text(text())
    print(f"wrote {TARGET}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

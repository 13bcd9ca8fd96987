# SPDX-License-Identifier: BSD-3-Clause
"""Draws docs/img/architecture.png: the layers of the native core (src/) and of the Python package
(python/kemra/), bottom to top, each with the layers below it that it uses and how many include
lines or import statements say so, read from the sources by scripts/package_graph.py. The arrows
between the two sides are the package's imports of the native modules.

Usage (matplotlib comes with the `docs` extra): .venv/bin/python docs/make_architecture.py
"""

from __future__ import annotations

import sys
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from package_graph import CORE_LAYERS, LAYERS, core_includes, layer, python_imports  # noqa: E402

IMAGE = Path(__file__).resolve().parent / "img" / "architecture.png"

# What each layer holds, in a few words, under its name.
CORE_HOLDS = {
    "memory": "allocation accounting",
    "dsp": "biquads, delay lines, FFT, level\nmeter, library maths, PCM conversion",
    "engine": "effect, chain, walk,\nworker team, interruption",
    "effects": "the types and their registry",
    "augment": "mixing, seeding, the plan pool",
    "module": "bindings: _kemra_core,\n_kemra_stream, _kemra_testing",
}
HOLDS = {
    "base": "errors, version",
    "audio": "files: read, write, decode,\nencodings, channels, rates",
    "chains": "reference table, checking,\nimpulse responses, Chain",
    "levels": "meters, landing,\nanalysis of files",
    "runs": "one file, folders, cluster,\nlocations, progress",
    "augment": "seeded recipes and their runs",
    "cli": "every argparse face",
    "face": "kemra: the public names",
}


def edges() -> tuple[Counter[tuple[str, str]], Counter[tuple[str, str]], Counter[str]]:
    """Include counts between core folders, import counts between package layers, and imports of
    the native modules by layer."""
    core: Counter[tuple[str, str]] = Counter((a, b) for a, b, _ in core_includes())
    package: Counter[tuple[str, str]] = Counter()
    native: Counter[str] = Counter()
    imports, _ = python_imports()
    for i in imports:
        if i.target.startswith("kemra"):
            a, b = layer(i.source), layer(i.target)
            if a != b and not i.type_only:
                package[(a, b)] += 1
        elif i.target.startswith("_kemra_") and not i.type_only:
            native[layer(i.source)] += 1
    return core, package, native


def draw() -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    core, package, native = edges()
    fig, ax = plt.subplots(figsize=(12.5, 9.5))
    ax.set_xlim(-0.5, 12.5)
    ax.set_ylim(-0.6, 9)
    ax.axis("off")
    width, height = 2.6, 0.72
    where: dict[str, tuple[float, float]] = {}
    for column, names, x, colour in ((0, CORE_LAYERS, 2.4, "#dbe8f5"), (1, LAYERS, 7.0, "#e4f2df")):
        step = 8.4 / len(names)
        for row, name in enumerate(names):
            y = row * step + (0.9 if column == 0 else 0.0)
            where[f"{column}:{name}"] = (x, y)
            ax.add_patch(plt.Rectangle((x, y), width, height, facecolor=colour, edgecolor="#444444"))
            ax.text(x + width / 2, y + height - 0.2, name, ha="center", va="center", fontsize=10, weight="bold")
            holds = (CORE_HOLDS if column == 0 else HOLDS)[name]
            ax.text(x + width / 2, y + 0.24, holds, ha="center", va="center", fontsize=7, linespacing=1.0)
    ax.text(2.4 + width / 2, 8.7, "native core (src/)", ha="center", fontsize=12, weight="bold")
    ax.text(7.0 + width / 2, 8.7, "Python package (python/kemra/)", ha="center", fontsize=12, weight="bold")

    def uses(column: int, name: str, counts: Counter[tuple[str, str]]) -> str:
        below = sorted(((b, n) for (a, b), n in counts.items() if a == name),
                       key=lambda item: -(CORE_LAYERS if column == 0 else LAYERS).index(item[0]))
        return "uses " + ", ".join(f"{b} ({n})" for b, n in below) if below else "uses nothing below"

    for column, names, counts in ((0, CORE_LAYERS, core), (1, LAYERS, package)):
        for name in names:
            x, y = where[f"{column}:{name}"]
            side = x - 0.1 if column == 0 else x + width + 0.1
            ax.text(side, y + height / 2, uses(column, name, counts), fontsize=7, color="#333333",
                    ha="right" if column == 0 else "left", va="center", wrap=True)
    module_x, module_y = where["0:module"]
    for name, n in sorted(native.items()):
        x, y = where[f"1:{name}"]
        ax.annotate("", xy=(module_x + width, module_y + height / 2), xytext=(x, y + height / 2),
                    arrowprops={"arrowstyle": "->", "color": "#9b3b2e", "lw": 0.9})
        ax.text(x - 0.08, y + height / 2 + 0.12, f"{n}", fontsize=7, color="#9b3b2e", ha="right")
    ax.text(6.0, -0.45, "Beside each layer: the layers below it that it uses, with the number of include lines (core) or "
            "import statements (package).\nRed: the package's imports of the native modules. tests/test_layers.py and "
            "tests/test_package_layers.py fail on a use that points up, and on any loop.", ha="center", fontsize=8)
    IMAGE.parent.mkdir(exist_ok=True)
    fig.savefig(IMAGE, dpi=90, bbox_inches="tight")
    print(f"wrote {IMAGE}")


if __name__ == "__main__":
    draw()

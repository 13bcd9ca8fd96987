# SPDX-License-Identifier: BSD-3-Clause
"""The Python package's layers, read from its sources: each sub-package imports only itself and the
layers before it, no modules import each other in a loop (not even through imports inside
functions or for type checking only), and an import placed inside a function says why."""

import sys
from collections import defaultdict
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
from package_graph import LAYERS, PACKAGE, layer, python_imports  # noqa: E402

sys.path.pop(0)
# The mark of a module whose imports inside functions share one reason, given after it.
REASON_MARK = "# Imported where used:"


IMPORTS, SOURCES = python_imports()
OURS = [i for i in IMPORTS if i.target == "kemra" or i.target.startswith("kemra.")]


def test_every_module_is_in_a_known_layer():
    assert {layer(m) for m in SOURCES} <= set(LAYERS)
    # A sub-package's opening line says what it holds.
    for init in sorted(PACKAGE.glob("*/__init__.py")):
        lines = init.read_text().splitlines()
        assert lines[0].startswith("# SPDX") and lines[1].startswith('"""') and len(lines[1]) > 10, init


def test_no_import_runs_up_a_layer():
    upward = [i for i in OURS if LAYERS.index(layer(i.target)) > LAYERS.index(layer(i.source))]
    assert upward == []


def test_no_modules_import_each_other_in_a_loop():
    graph: dict[str, set[str]] = defaultdict(set)
    for i in OURS:
        if i.source != i.target:
            graph[i.source].add(i.target)
    cycles = []
    state: dict[str, int] = {}
    path: list[str] = []

    def walk(node: str) -> None:
        state[node] = 1
        path.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                cycles.append(path[path.index(nxt):] + [nxt])
            elif nxt not in state:
                walk(nxt)
        path.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            walk(node)
    assert cycles == []


def test_imports_inside_functions_give_their_reason():
    unexplained = []
    for i in IMPORTS:
        if not i.in_function or i.type_only:
            continue
        lines = SOURCES[i.source]
        own = lines[i.line - 1]
        above = lines[i.line - 2].strip() if i.line >= 2 else ""
        if "#" in own or above.startswith("#") or any(line.startswith(REASON_MARK) for line in lines):
            continue
        unexplained.append(i)
    assert unexplained == []


@pytest.mark.parametrize("module", sorted(m for m in SOURCES if layer(m) not in ("face", "cli")))
def test_a_module_below_the_command_line_imports_no_argparse_face(module):
    """Argument parsing belongs to the command line; the layers below take plain values."""
    assert not any(i.source == module and i.target == "argparse" for i in IMPORTS)

# SPDX-License-Identifier: BSD-3-Clause
"""The Python package's layers, read from its sources: each sub-package imports only itself and the
layers before it, no modules import each other in a loop (not even through imports inside
functions or for type checking only), and an import placed inside a function says why."""

import ast
from collections import defaultdict
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parent.parent / "python" / "kemra"

# Bottom to top. "base" is the errors and the version every layer may use; "face" is the
# package's own __init__ (the public names, re-exported) and `python -m kemra`.
LAYERS = ["base", "audio", "chains", "levels", "runs", "augment", "cli", "face"]
BASE = {"kemra.errors", "kemra._release", "kemra._version"}
# The mark of a module whose imports inside functions share one reason, given after it.
REASON_MARK = "# Imported where used:"


def _module_name(path: Path) -> tuple[str, bool]:
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    package = parts[-1] == "__init__"
    return ".".join(parts[:-1] if package else parts), package


def _layer(module: str) -> str:
    if module in BASE:
        return "base"
    if module in ("kemra", "kemra.__main__"):
        return "face"
    return module.split(".")[1]


def _is_module(name: str) -> bool:
    path = PACKAGE.parent / name.replace(".", "/")
    return path.with_suffix(".py").is_file() or (path / "__init__.py").is_file()


class Import:
    def __init__(self, source: str, target: str, line: int, in_function: bool, type_only: bool):
        self.source, self.target, self.line = source, target, line
        self.in_function, self.type_only = in_function, type_only

    def __repr__(self) -> str:
        return f"{self.source}:{self.line} imports {self.target}"


def _imports() -> tuple[list[Import], dict[str, list[str]]]:
    found: list[Import] = []
    sources: dict[str, list[str]] = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        module, is_package = _module_name(path)
        here = module if is_package else module.rpartition(".")[0]
        text = path.read_text()
        sources[module] = text.splitlines()

        def visit(node: ast.AST, in_function: bool, type_only: bool) -> None:
            for child in ast.iter_child_nodes(node):
                function = in_function or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
                typing = type_only or (isinstance(child, ast.If) and "TYPE_CHECKING" in ast.unparse(child.test))
                targets: list[str] = []
                if isinstance(child, ast.ImportFrom):
                    if child.level:
                        parts = here.split(".")
                        base = ".".join(parts[:len(parts) - child.level + 1] + ([child.module] if child.module else []))
                    else:
                        base = child.module or ""
                    # "from . import folders" names a module; "from .io import X" names things in one.
                    targets = [f"{base}.{a.name}" if _is_module(f"{base}.{a.name}") else base for a in child.names]
                elif isinstance(child, ast.Import):
                    targets = [a.name for a in child.names]
                for target in dict.fromkeys(targets):
                    found.append(Import(module, target, child.lineno, function, typing))
                visit(child, function, typing)

        visit(ast.parse(text), False, False)
    return found, sources


IMPORTS, SOURCES = _imports()
OURS = [i for i in IMPORTS if i.target == "kemra" or i.target.startswith("kemra.")]


def test_every_module_is_in_a_known_layer():
    assert {_layer(m) for m in SOURCES} <= set(LAYERS)
    # A sub-package's opening line says what it holds.
    for init in sorted(PACKAGE.glob("*/__init__.py")):
        lines = init.read_text().splitlines()
        assert lines[0].startswith("# SPDX") and lines[1].startswith('"""') and len(lines[1]) > 10, init


def test_no_import_runs_up_a_layer():
    upward = [i for i in OURS if LAYERS.index(_layer(i.target)) > LAYERS.index(_layer(i.source))]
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


@pytest.mark.parametrize("module", sorted(m for m in SOURCES if _layer(m) not in ("face", "cli")))
def test_a_module_below_the_command_line_imports_no_argparse_face(module):
    """Argument parsing belongs to the command line; the layers below take plain values."""
    assert not any(i.source == module and i.target == "argparse" for i in IMPORTS)

# SPDX-License-Identifier: BSD-3-Clause
"""The import graph of the Python package and the include graph of the native core, read from the
sources: what tests/test_package_layers.py holds to the layers and docs/make_architecture.py draws.
Standard library only."""

from __future__ import annotations

import ast
import re
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "kemra"
SRC = ROOT / "src"

# Bottom to top. "base" is the errors and the version every layer may use; "face" is the
# package's own __init__ (the public names, re-exported), `kemra.effects` (the typed effects,
# re-exported) and `python -m kemra`.
LAYERS = ["base", "audio", "chains", "levels", "runs", "augment", "cli", "face"]
BASE = {"kemra.errors", "kemra._release", "kemra._version"}
# The native core's folders, bottom to top (the modules Python imports are built in "module").
CORE_LAYERS = ["memory", "dsp", "engine", "effects", "augment", "module"]


@dataclass(frozen=True)
class Import:
    source: str  # the importing module, "kemra.audio.io"
    target: str  # the module imported, "kemra.errors", "numpy"
    line: int
    in_function: bool
    type_only: bool  # under `if TYPE_CHECKING:`

    def __repr__(self) -> str:
        return f"{self.source}:{self.line} imports {self.target}"


def module_name(path: Path) -> tuple[str, bool]:
    """The dotted name of a source file, and whether it is a package's __init__."""
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    package = parts[-1] == "__init__"
    return ".".join(parts[:-1] if package else parts), package


def layer(module: str) -> str:
    if module in BASE:
        return "base"
    if module in ("kemra", "kemra.__main__", "kemra.effects"):
        return "face"
    return module.split(".")[1]


def _is_module(name: str) -> bool:
    path = PACKAGE.parent / name.replace(".", "/")
    return path.with_suffix(".py").is_file() or (path / "__init__.py").is_file()


def python_imports() -> tuple[list[Import], dict[str, list[str]]]:
    """Every import statement of the package (top level, inside functions, for type checking
    only), and each module's source lines."""
    found: list[Import] = []
    sources: dict[str, list[str]] = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        module, is_package = module_name(path)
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


def core_includes() -> list[tuple[str, str, str]]:
    """(folder, included folder, file) for every #include of one core folder's file by another's."""
    found = []
    for path in sorted(SRC.rglob("*.[ch]pp")):
        folder = path.relative_to(SRC).parts[0]
        for included in re.findall(r'^#include "([a-z_]+)/', path.read_text(), flags=re.MULTILINE):
            if included != folder:
                found.append((folder, included, path.relative_to(SRC).as_posix()))
    return found

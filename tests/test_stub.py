# SPDX-License-Identifier: BSD-3-Clause
"""The installed type information: mypy sees process_pipeline's signature and checks the kemra package;
the stubs of both modules match what the modules offer."""

import ast
import inspect
import textwrap
from pathlib import Path

import pytest

import _kemra_core
import _kemra_stream

# Lines marked "# error" must be reported by mypy, every other line must pass.
SNIPPET = textwrap.dedent('''\
    import numpy as np
    import numpy.typing as npt
    from _kemra_core import process_pipeline

    chain = [{"type": "gain", "db": -6.0}, {"type": "lowpass", "stages": 2}]
    audio = np.zeros((480, 2), dtype=np.float32)
    out: npt.NDArray[np.float32] = process_pipeline(audio, 48000, chain)
    out = process_pipeline([[0.0, 1.0]], sample_rate=44100, specs=[], block_size=0, workers=4)
    out = process_pipeline(audio, np.int32(48000), chain, 512, 2)
    text: str = process_pipeline(audio, 48000, chain)  # error
    out = process_pipeline(audio, 48000.0, chain)  # error
    out = process_pipeline(audio, 48000, tuple(chain))  # error
    out = process_pipeline(audio, 48000, chain, block_size=1.5)  # error
    out = process_pipeline(audio, 48000, chain, threads=2)  # error
    out = process_pipeline(audio)  # error
    import kemra
    from kemra.effects import Convolution, Effect, Phaser, Reverb
    reverb: Reverb = Reverb(decay_s=2.0, mix=0.3)
    seconds: float = reverb.decay_s + Phaser(stages=3).stages
    stages: int = Phaser(stages=3).stages
    some: Effect = Effect.from_dict({"type": "gain", "db": -6.0})
    room = Convolution(impulse_response="room.wav", predelay_ms=5)
    room = Convolution(impulse_response=np.zeros(64, dtype=np.float32), impulse_response_rate=48000)
    out = kemra.process(audio, 48000, [reverb, {"type": "gain", "db": -6.0}], workers=2)
    loaded, rate = kemra.load("in.wav", sample_rate=16000)
    kemra.save("out.flac", loaded, rate, subtype="PCM_24")
    reverb = Reverb(decay=2.0)  # error
    stages = Phaser(stages=2.5).stages  # error
    reverb = Reverb(2.0)  # error
    reverb.mix = 0.5  # error
    text = kemra.process(audio, 48000, [reverb])  # error
    ''')


def _mypy(tmp_path, *targets):
    mypy_api = pytest.importorskip("mypy.api", reason="mypy is part of the test extra")
    stdout, stderr, status = mypy_api.run([
        "--strict", "--no-error-summary", "--show-error-codes", "--cache-dir", str(tmp_path / "cache"), *targets,
    ])
    return stdout + stderr, status


def test_mypy_checks_calls_against_the_stub_and_the_package_is_clean(tmp_path):
    output, status = _mypy(tmp_path, "-p", "kemra")
    assert status == 0 and "error" not in output, output

    snippet = tmp_path / "use_core.py"
    snippet.write_text(SNIPPET)
    output, status = _mypy(tmp_path, str(snippet))
    assert "Cannot find implementation or library stub" not in output, output
    reported = {int(line.split(":")[1]) for line in output.splitlines() if ": error:" in line}
    expected = {n for n, text in enumerate(SNIPPET.splitlines(), start=1) if text.endswith("# error")}
    assert reported == expected, output
    assert status == 1


def _parameters(pybind_doc):
    """(name, keyword-only, default text or None) of each parameter but self in a pybind11 signature line."""
    text = pybind_doc.splitlines()[0]
    inner, depth, parts, current = text[text.index("(") + 1:text.rindex(") ->")], 0, [], ""
    for char in inner:
        depth += (char in "[(") - (char in "])")
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    parts.append(current.strip())
    out, keyword_only = [], False
    for part in filter(None, parts):
        if part == "*":
            keyword_only = True
            continue
        name = part.split(":")[0].strip()
        default = part.split(" = ", 1)[1].strip() if " = " in part else None
        if name != "self":
            out.append((name, keyword_only, default))
    return out


def _stub_parameters(function):
    arguments = function.args
    positional = [a.arg for a in arguments.args]
    defaults = [None] * (len(positional) - len(arguments.defaults)) + [ast.unparse(d) for d in arguments.defaults]
    out = [(name, False, default) for name, default in zip(positional, defaults) if name != "self"]
    out += [(a.arg, True, None if d is None else ast.unparse(d))
            for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    return out


def _is_property(function):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in function.decorator_list)


@pytest.mark.parametrize("module", [_kemra_core, _kemra_stream], ids=lambda m: m.__name__)
def test_stub_and_module_offer_the_same_surface(module):
    """Every name, method, property, parameter, keyword-only marker and default of the module is in
    its stub and the stub declares nothing the module lacks, so neither can change without the other."""
    stub_path = Path(module.__file__).with_name(f"{module.__name__}.pyi")
    stub = stub_path.read_text()
    assert (stub_path.parent / f"{module.__name__}-stubs" / "__init__.pyi").read_text() == stub
    tree = ast.parse(stub)
    assert " ".join(inspect.getdoc(module).split()) == " ".join(ast.get_docstring(tree).replace("`", "").split())

    declared = {node.name: node for node in tree.body if isinstance(node, (ast.ClassDef, ast.FunctionDef))}
    # Protocols are the stub's own vocabulary for argument types, not objects of the module.
    helpers = {name for name, node in declared.items() if isinstance(node, ast.ClassDef)
               and any(isinstance(b, ast.Name) and b.id == "Protocol" for b in node.bases)}
    offered = {name for name in vars(module) if not name.startswith("__")}
    assert offered == set(declared) - helpers

    for name in sorted(offered):
        node, thing = declared[name], getattr(module, name)
        if isinstance(node, ast.FunctionDef):
            assert _stub_parameters(node) == _parameters(thing.__doc__), name
            continue
        if issubclass(thing, BaseException):
            assert [b.id for b in node.bases] == [base.__name__ for base in thing.__bases__], name
            assert ast.get_docstring(node) == thing.__doc__, name
            continue
        members = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
        # (pybind11 gives every class a _pybind11_conduit_v1_ of its own, for other bindings.)
        own = {m for m in vars(thing) if not m.startswith(("__", "_pybind11_")) or m == "__init__"}
        assert own == set(members), name
        for member, function in members.items():
            attribute = vars(thing)[member]
            assert isinstance(attribute, property) == _is_property(function), (name, member)
            if not _is_property(function):
                assert _stub_parameters(function) == _parameters(attribute.__doc__), (name, member)

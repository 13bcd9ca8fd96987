# SPDX-License-Identifier: BSD-3-Clause
"""The installed type information: mypy sees process_pipeline's signature and checks the kemra package."""

import inspect
import textwrap
from pathlib import Path

import pytest

import _kemra_core

mypy_api = pytest.importorskip("mypy.api", reason="mypy is part of the test extra")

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
    ''')


def _mypy(tmp_path, *targets):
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


def test_stub_parameters_match_the_module():
    """The stub's parameter names and defaults are those of the compiled function's signature."""
    stub = Path(_kemra_core.__file__).with_name("_kemra_core.pyi").read_text()
    assert (Path(_kemra_core.__file__).parent / "_kemra_core-stubs" / "__init__.pyi").read_text() == stub
    generated = _kemra_core.process_pipeline.__doc__.splitlines()[0]
    for fragment in ("input", "sample_rate", "specs", "block_size", "workers"):
        assert f"{fragment}:" in generated and f"{fragment}:" in stub
    assert "block_size: SupportsIndex = 2048" in stub and "block_size" in generated and "= 2048" in generated
    assert "workers: SupportsIndex = 1" in stub and "= 1" in generated
    assert inspect.getdoc(_kemra_core) in stub

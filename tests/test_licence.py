# SPDX-License-Identifier: BSD-3-Clause
"""Every source file says its licence in its first comment line, so that a file added later
cannot be missed (untracked files count too, until they are ignored)."""
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SOURCE_NAME = re.compile(r"(\.(cpp|hpp|py|pyi|sh|cmake)|^CMakeLists\.txt)$")


def is_source(path):
    """C++, Python and its stubs, CMake and shell scripts (by extension or by a shebang); the
    fuzzer's saved inputs are bytes, whatever they start with."""
    if SOURCE_NAME.search(path.name):
        return True
    if path.relative_to(ROOT).parts[:2] == ("fuzz", "regressions"):
        return False
    with path.open("rb") as f:
        return f.read(2) == b"#!"


def spdx_line(path):
    return ("// " if path.suffix in (".cpp", ".hpp") else "# ") + "SPDX-License-Identifier: BSD-3-Clause"


def project_files():
    if shutil.which("git") is None or not (ROOT / ".git").exists():
        pytest.skip("not a git checkout: the project's file list comes from git")
    listed = subprocess.run(
        ["git", "ls-files", "--cached", "--others", "--exclude-standard", "-z"],
        cwd=ROOT, capture_output=True, check=True,
    ).stdout.decode().split("\0")
    return [ROOT / name for name in listed if name and (ROOT / name).is_file()]


def test_every_source_file_carries_the_spdx_line_first():
    sources = [p for p in project_files() if is_source(p)]
    # The rule must see the project, not an empty or partial list.
    names = {p.relative_to(ROOT).as_posix() for p in sources}
    assert {"src/dsp/library_math.cpp", "python/kemra/__init__.py", "scripts/test.sh",
            "src/core_sources.cmake", "CMakeLists.txt", ".ci/run"} <= names
    missing = []
    for path in sources:
        lines = path.read_text(encoding="utf-8").splitlines()
        first = 1 if lines and lines[0].startswith("#!") else 0
        if len(lines) <= first or lines[first] != spdx_line(path):
            missing.append(path.relative_to(ROOT).as_posix())
    assert missing == [], "these files lack the SPDX line as their first comment line"


def test_package_metadata_names_the_licence_and_its_notices():
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    assert re.search(r'^license = "BSD-3-Clause"$', pyproject, re.M)
    assert (ROOT / "LICENSE").read_text(encoding="utf-8").startswith("BSD 3-Clause License")
    notice = (ROOT / "NOTICE").read_text(encoding="utf-8")
    # The third-party notices the lane-wise library functions need.
    assert "Copyright (c) 1999-2019, Arm Limited." in notice
    assert "Copyright (C) 1993 by Sun Microsystems, Inc." in notice

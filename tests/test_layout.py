# SPDX-License-Identifier: BSD-3-Clause
"""The C++ sources are laid out as .clang-format says."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
# The layout is clang-format 14's (Debian 12's, which .ci/run installs): other versions break some
# lines differently under the same settings, so they are not asked.
VERSION = 14


def _unavailable(reason):
    # .ci/run sets KEMRA_LAYOUT_CHECK=required: there a missing or other clang-format fails the
    # check instead of skipping it.
    if os.environ.get("KEMRA_LAYOUT_CHECK") == "required":
        pytest.fail(reason)
    pytest.skip(reason)


def test_cpp_sources_follow_clang_format():
    tool = shutil.which("clang-format")
    if tool is None:
        _unavailable("clang-format is not installed (apt-get install clang-format)")
    version = subprocess.run([tool, "--version"], capture_output=True, text=True, check=True).stdout.strip()
    major = re.search(r"version (\d+)\.", version)
    if major is None or int(major.group(1)) != VERSION:
        _unavailable(f"the layout is clang-format {VERSION}'s, not that of {version!r}")
    sources = sorted(str(path.relative_to(ROOT)) for folder in ("src", "fuzz", "scripts")
                     for path in (ROOT / folder).rglob("*.[ch]pp"))
    assert sources, "no C++ sources found beside tests/"
    result = subprocess.run([tool, "--dry-run", "-Werror", *sources], cwd=ROOT, capture_output=True, text=True)
    differing = sorted({line.split(":", 1)[0] for line in result.stderr.splitlines() if ": error: " in line})
    assert result.returncode == 0 and not differing, (
        f"laid out otherwise than .clang-format says; `clang-format -i {' '.join(differing)}` fixes it\n"
        + result.stderr[-3000:])

# SPDX-License-Identifier: BSD-3-Clause
"""The native core's layers: each folder includes only the folders below it, so that the building
blocks can be used, and tested, without the engine or the effects."""

import re
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parent.parent / "src"
# Each folder of src/ and the folders its files may include besides their own.
MAY_INCLUDE = {
    "memory": set(),
    "dsp": {"memory"},
    "engine": {"memory"},
    "effects": {"memory", "dsp", "engine"},
    "augment": {"memory", "dsp", "engine"},
    "module": {"memory", "dsp", "engine", "effects", "augment"},
}


@pytest.mark.parametrize("layer", sorted(MAY_INCLUDE))
def test_a_layer_includes_only_the_layers_below_it(layer):
    reached = {}
    for path in sorted((SRC / layer).rglob("*.[ch]pp")):
        for folder in re.findall(r'^#include "([a-z_]+)/', path.read_text(), flags=re.MULTILINE):
            if folder != layer and folder not in MAY_INCLUDE[layer]:
                reached.setdefault(folder, []).append(path.relative_to(SRC).as_posix())
    assert not reached, f"{layer} reaches into {reached}"


def test_every_folder_of_the_core_has_its_place():
    assert {p.name for p in SRC.iterdir() if p.is_dir()} == set(MAY_INCLUDE)

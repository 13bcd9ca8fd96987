#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The typed effects' stub file: written from the reference table as committed, and true to the
# module it describes (mypy's stubtest, over the package's sources). Run by .ci/run after the
# suite; it takes a few seconds, which is why the suite itself does not run stubtest.
KEMRA_EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$KEMRA_ROOT"
"$PY" scripts/make_stubs.py --check
cd "$KEMRA_ROOT/python"
exec "$PY" -m mypy.stubtest kemra.chains.effects

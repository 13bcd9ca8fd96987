#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds and installs the core into .venv, then runs the whole test suite.
KEMRA_EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$KEMRA_ROOT"
exec "$PY" -m pytest "$@"

#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds and installs the core and the kemra package into .venv, then runs `kemra demo`: the demo
# chain over IN (default: built-in synthesised music), written to OUT (default: out/demo.wav).
# Usage: scripts/demo.sh [IN] [OUT] [--workers N]
KEMRA_EXTRAS=
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$KEMRA_ROOT"
exec "$KEMRA_VENV/bin/kemra" demo "$@"

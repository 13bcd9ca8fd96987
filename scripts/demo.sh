#!/usr/bin/env bash
# Builds and installs the core into .venv, then runs the demo chain.
# Usage: scripts/demo.sh [IN.wav] [OUT.wav]
KEMRA_EXTRAS=test
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$KEMRA_ROOT"
exec "$PY" scripts/demo.py "$@"

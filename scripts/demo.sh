#!/usr/bin/env bash
# Builds and installs the core and the kemra package into .venv, then runs `kemra demo`: the demo
# chain over IN (default: built-in synthesised music), written to OUT (default: out/demo.wav).
# Usage: scripts/demo.sh [IN] [OUT] [--workers N]
KEMRA_EXTRAS=
# The first build is quiet for about a minute: say so rather than look hung.
if [ ! -d "$(dirname "${BASH_SOURCE[0]}")/../build" ]; then
    echo "Building the native core into build/ (the first build takes about a minute) ..." >&2
fi
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
cd "$KEMRA_ROOT"
exec "$KEMRA_VENV/bin/kemra" demo "$@"

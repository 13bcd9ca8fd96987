# SPDX-License-Identifier: BSD-3-Clause
# Sourced by the other scripts: finds CPython 3.13, creates or reuses .venv, and installs the
# package (an incremental rebuild of the native core) with the extras named in KEMRA_EXTRAS.
set -euo pipefail

KEMRA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KEMRA_VENV="${KEMRA_VENV:-$KEMRA_ROOT/.venv}"

find_python313() {
    local candidate
    for candidate in python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3.13 \
                     /usr/local/bin/python3.13 /usr/bin/python3.13; do
        if command -v "$candidate" >/dev/null 2>&1 &&
           "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "error: CPython 3.13 (python3.13) was not found" >&2
    return 1
}

if [ ! -x "$KEMRA_VENV/bin/python" ]; then
    "$(find_python313)" -m venv "$KEMRA_VENV"
fi
PY="$KEMRA_VENV/bin/python"

# The installed package is a copy, so it is reinstalled whenever anything it is built from has
# changed (the native rebuild itself stays incremental in build/). When nothing has, the pip
# steps are skipped: they cost about 15 s even with nothing to do. Two stamps in the venv say what
# is there: one for the package's sources, shared by every script, and one per set of extras (each
# script installs its own: none for demo.sh, `test` for test.sh, ...). So alternating scripts
# installs nothing, and a script that needs fewer extras never removes or downgrades what another
# installed (pip only adds what is missing).
source_fingerprint() {
    (
        cd "$KEMRA_ROOT"
        "$PY" --version
        find pyproject.toml CMakeLists.txt src python -type f ! -name '*.pyc' -print0 | sort -z |
            xargs -0 sha256sum
    ) | sha256sum | cut -d' ' -f1
}
extras_fingerprint() {
    (
        printf 'extras=%s\n' "$KEMRA_EXTRAS"
        "$PY" --version
        sha256sum "$KEMRA_ROOT/pyproject.toml"
    ) | sha256sum | cut -d' ' -f1
}
STAMP="$KEMRA_VENV/.kemra-install-stamp"
FINGERPRINT="$(source_fingerprint)"
EXTRAS_STAMP=""
EXTRAS_FINGERPRINT=""
if [ -n "${KEMRA_EXTRAS:-}" ]; then
    EXTRAS_STAMP="$KEMRA_VENV/.kemra-extras-stamp-${KEMRA_EXTRAS//,/-}"
    EXTRAS_FINGERPRINT="$(extras_fingerprint)"
fi
if [ "$(cat "$STAMP" 2>/dev/null)" != "$FINGERPRINT" ] ||
   { [ -n "$EXTRAS_STAMP" ] && [ "$(cat "$EXTRAS_STAMP" 2>/dev/null)" != "$EXTRAS_FINGERPRINT" ]; }; then
    if [ ! -d "$KEMRA_ROOT/build" ]; then
        # The first build is quiet for minutes: say so rather than look hung.
        echo "Building the native core into build/ (the first build takes 3 to 5 minutes) ..." >&2
    fi
    rm -f "$STAMP" ${EXTRAS_STAMP:+"$EXTRAS_STAMP"}
    "$PY" -m pip install --quiet --upgrade pip
    # Build requirements live in the venv so that rebuilds reuse build/ instead of starting over.
    "$PY" -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3,<4"
    "$PY" -m pip install --quiet --no-build-isolation "$KEMRA_ROOT${KEMRA_EXTRAS:+[$KEMRA_EXTRAS]}"
    echo "$FINGERPRINT" > "$STAMP"
    [ -z "$EXTRAS_STAMP" ] || echo "$EXTRAS_FINGERPRINT" > "$EXTRAS_STAMP"
    echo "kemra is installed in $KEMRA_VENV/bin: \`source $KEMRA_VENV/bin/activate\` puts it on PATH." >&2
fi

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
# steps are skipped: they cost about 15 s even with nothing to do.
install_fingerprint() {
    (
        cd "$KEMRA_ROOT"
        printf 'extras=%s\n' "${KEMRA_EXTRAS:-}"
        "$PY" --version
        find pyproject.toml CMakeLists.txt src python -type f ! -name '*.pyc' -print0 | sort -z |
            xargs -0 sha256sum
    ) | sha256sum | cut -d' ' -f1
}
STAMP="$KEMRA_VENV/.kemra-install-stamp"
FINGERPRINT="$(install_fingerprint)"
if [ "$(cat "$STAMP" 2>/dev/null)" != "$FINGERPRINT" ]; then
    rm -f "$STAMP"
    "$PY" -m pip install --quiet --upgrade pip
    # Build requirements live in the venv so that rebuilds reuse build/ instead of starting over.
    "$PY" -m pip install --quiet "scikit-build-core>=0.10" "pybind11>=3,<4"
    "$PY" -m pip install --quiet --no-build-isolation "$KEMRA_ROOT${KEMRA_EXTRAS:+[$KEMRA_EXTRAS]}"
    echo "$FINGERPRINT" > "$STAMP"
fi

#!/usr/bin/env bash
# Fails, naming the places, when a tracked .cpp or .h file does not match .clang-format
# (Debian's clang-format 14).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
formatter="$(command -v clang-format-14 || command -v clang-format || true)"
if [ -z "$formatter" ]; then
    echo "clang-format is missing: scripts/install-deps.sh installs it" >&2
    exit 1
fi
git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r "$formatter" --dry-run -Werror

#!/usr/bin/env bash
# Builds everything (installing what is missing) and runs every test.
#   scripts/test.sh              the normal build in build/
#   scripts/test.sh --sanitize   an AddressSanitizer/UBSan build in build-sanitize/
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--sanitize" ]; then
    shift
    "$root/scripts/install-deps.sh"
    cmake -S "$root" -B "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug -DUPDATE_SANITIZE=ON \
        -DUPDATE_BUILD_BENCH=OFF >/dev/null
    cmake --build "$root/build-sanitize" --parallel "$(nproc)"
    cd "$root/build-sanitize"
else
    "$root/scripts/build.sh"
    cd "$root/build"
fi
# The include floors and the formatting are part of the suite.
"$root/scripts/check-layers.sh"
"$root/scripts/check-format.sh"
ctest --output-on-failure --parallel "$(nproc)" "$@"

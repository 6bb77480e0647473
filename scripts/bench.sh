#!/usr/bin/env bash
# Builds and runs the benchmarks; each prints its own figures and ratios. None of them is a test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
python3 "$root/bench/update-server-load/load.py" --bin-dir "$root/build/bin"

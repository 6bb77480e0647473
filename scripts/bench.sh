#!/usr/bin/env bash
# Builds everything, then runs every benchmark: the in-process ones of build/bin and the whole-tool ones of
# bench/tool (the real update.exe against the real update-server and nginx on 127.0.0.1). Each prints its figures
# and a RATIO line (1.0: as fast as the same work done plainly) or a LIMIT line. They are not tests.
#   scripts/bench.sh                 all of them
#   scripts/bench.sh tcp-big-file    only those whose name holds one of the words
# Quick run:  BENCH_RUNS=1 BENCH_TCP_BIG_MIB=32 BENCH_HTTP_BIG_MIB=64 BENCH_SMALL_COUNT=200 BENCH_APPLY_BIG_MIB=64
#             BENCH_MEM_BIG_MIB=64
# Set BENCH_NO_BUILD=1 to use build/bin as it is, BENCH_TMPDIR to put the temporary installations elsewhere.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
[ "${BENCH_NO_BUILD:-}" = "1" ] || "$root/scripts/build.sh"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

wanted() {
    [ $# -eq 1 ] && return 0
    local name="$1" word
    shift
    for word in "$@"; do
        [[ "$name" == *"$word"* ]] && return 0
    done
    return 1
}

for name in manifest http-download tcp-download; do
    wanted "bench-$name" "$@" || continue
    echo "== bench-$name"
    "$root/build/bin/bench-$name"
done
for script in tcp-big-file signed-file tcp-small-files http-big-file http-small-files apply no-update-check tcp-memory patches \
    self-update; do
    wanted "$script" "$@" || continue
    echo "== $script"
    python3 "$root/bench/tool/$script.py"
done
# The HTTP benches again over TLS.
for script in http-big-file http-small-files; do
    wanted "https${script#http}" "$@" || continue
    echo "== https${script#http}"
    python3 "$root/bench/tool/$script.py" --https
done
if wanted publish-hash "$@"; then
    echo "== publish-hash"
    python3 "$root/bench/tool/publish-hash.py"
fi
if wanted update-server-load "$@"; then
    echo "== update-server-load"
    python3 "$root/bench/update-server-load/load.py" --bin-dir "$root/build/bin"
fi

#!/usr/bin/env bash
# Builds the libFuzzer programs of fuzz/ with clang 14 (AddressSanitizer + UBSan, coverage-guided) in build-fuzz/
# and runs each target for SECONDS (default 60), starting from its committed corpus and dictionary. Prints the
# executions, coverage and findings of every target. A finding's input is copied to fuzz/regressions/<target>/,
# whose files the normal test suite replays (fuzz_replay_<target>): fix the fault, keep the input.
#   scripts/fuzz.sh [SECONDS] [TARGET...]         every target when none is named
#   FUZZ_JOBS=4 scripts/fuzz.sh 600 tcp_stream    four processes per target (libFuzzer's fork mode)
# New corpus entries go to build-fuzz/work/<target>/corpus, not into the repository; to keep some, minimize them
# with "fuzz-<target> -merge=1 fuzz/corpus/<target> build-fuzz/work/<target>/corpus".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
[ $# -gt 0 ] && shift
jobs="${FUZZ_JOBS:-1}"
build="$root/build-fuzz"

for tool in clang-14 clang++-14; do
    command -v "$tool" >/dev/null || { echo "fuzz.sh needs $tool (apt-get install clang-14 libclang-rt-14-dev)" >&2; exit 1; }
done
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_FUZZ=ON \
    -DUPDATE_BUILD_TESTS=OFF -DUPDATE_BUILD_BENCH=OFF >/dev/null

if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets < <(sed -n 's/^set(fuzz_target_names \(.*\))$/\1/p' "$root/fuzz/CMakeLists.txt" | tr ' ' '\n')
fi
programs=()
for target in "${targets[@]}"; do programs+=("fuzz-$target"); done
cmake --build "$build" --parallel "$(( jobs > 4 ? jobs : 4 ))" --target "${programs[@]}"

dictionary_of() {
    case "$1" in
        manifest) echo manifest ;;
        settings | version_file) echo ini ;;
        http_response) echo http ;;
        *) echo protocol ;;
    esac
}

# Longer inputs only repeat what shorter ones reach (a reply of more entries, a longer stream) at a fraction of
# the rate; 0 lets libFuzzer choose.
max_len_of() {
    case "$1" in
        version_reply | file_data) echo 1200 ;;
        *) echo 0 ;;
    esac
}

export LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
summary=()
found=0
for target in "${targets[@]}"; do
    work="$build/work/$target"
    rm -rf "$work/findings"
    # The targets write and delete small files on every input: their scratch folders live in memory when they can.
    scratch="$work/tmp"
    [ -d /dev/shm ] && [ -w /dev/shm ] && scratch="$(mktemp -d /dev/shm/update-fuzz-XXXXXX)"
    mkdir -p "$work/corpus" "$work/findings" "$scratch"
    log="$work/fuzz.log"
    options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -max_len="$(max_len_of "$target")"
             -dict="$root/fuzz/dict/$(dictionary_of "$target").dict" -artifact_prefix="$work/findings/")
    [ "$jobs" -gt 1 ] && options+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
    echo "== $target: $seconds s on $jobs process(es), log in $log"
    TMPDIR="$scratch" "$build/bin/fuzz-$target" "${options[@]}" "$work/corpus" "$root/fuzz/corpus/$target" \
        >"$log" 2>&1 || true
    rm -rf "$scratch"

    # The last status line carries the totals: "#<executions> ... cov: <edges> ft: <features> corp: <entries>".
    status="$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -n 1 || true)"
    executions="$(sed -n 's/^#\([0-9]*\).*/\1/p' <<<"$status")"
    edges="$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$status")"
    features="$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$status")"
    findings=0
    mkdir -p "$root/fuzz/regressions/$target"
    for input in "$work/findings"/*; do
        [ -f "$input" ] || continue
        cp "$input" "$root/fuzz/regressions/$target/"
        echo "   finding: fuzz/regressions/$target/$(basename "$input")"
        findings=$((findings + 1))
    done
    [ "$findings" -gt 0 ] && grep -E '^(==[0-9]+==ERROR|==== invariant|SUMMARY)' "$log" | sort | uniq -c | head -n 20
    found=$((found + findings))
    summary+=("$(printf '%-15s executions %12s  edges %6s  features %7s  findings %d' \
        "$target" "${executions:-?}" "${edges:-?}" "${features:-?}" "$findings")")
done
echo
printf '%s\n' "${summary[@]}"
[ "$found" -eq 0 ]

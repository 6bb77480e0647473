#!/usr/bin/env bash
# Builds the Windows programs and tests with mingw-w64 and runs them under Wine, installing what is missing.
# Qt and the libraries are built once into a cache outside the checkout (scripts/windows/build-deps.sh).
#   scripts/test-windows.sh        ends with a line "N passed, M failed" (N and M count test functions)
# UPDATE_WINDOWS_CACHE overrides the cache folder (default ~/.cache/update-exe-windows).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-windows"
start=$SECONDS
say() { printf '[windows] %s\n' "$*" >&2; }

"$root/scripts/windows/install-tools.sh"
cache="$("$root/scripts/windows/build-deps.sh" | tail -n 1)"
# shellcheck disable=SC1091
source "$cache/prefixes.env"
say "dependencies ready after $((SECONDS - start)) s"

extra=()
[ "${CI:-}" = "true" ] && extra+=(-DUPDATE_WERROR=ON)
prefixes="$UPDATE_WINDOWS_QT;$UPDATE_WINDOWS_OPENSSL;$UPDATE_WINDOWS_SODIUM;$UPDATE_WINDOWS_FMT;$UPDATE_WINDOWS_SPDLOG"
prefixes+=";$UPDATE_WINDOWS_ZSTD"
# A library rebuilt with other options lives under another prefix: the packages found before must be found again.
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$build/prefixes" 2>/dev/null)" != "$prefixes" ]; then
    rm -f "$build/CMakeCache.txt"
fi
mkdir -p "$build" && printf '%s' "$prefixes" >"$build/prefixes"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/scripts/windows/mingw-w64.cmake" \
    -DUPDATE_WINDOWS_PREFIXES="$prefixes" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CROSSCOMPILING_EMULATOR="$root/scripts/windows/wine-run.sh" \
    -DUPDATE_BUILD_BENCH=OFF "${extra[@]}" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
say "cross-built after $((SECONDS - start)) s"
# update.exe and update-helper.exe are single files (nothing of the application folder is loaded).
"$root/scripts/windows/check-imports.sh" "$build/bin/update.exe" "$build/bin/update-helper.exe" >&2

# The end-to-end tests are the Linux test programs driving the Windows programs: the Linux build too. Wine
# under load now and then ends a run as Windows would not (seen: exit code 1 after a whole check, once in
# some ten runs of the leg; a unit program that ended at once with no report, while a dozen others started
# beside it in the fresh prefix); such a test program gets one more try, which ctest reports.
"$root/scripts/build.sh"

# A fresh prefix of our own. Wine hands no QT_* variable to Windows programs, so the platform plugin is set in
# the prefix's environment.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX" && mkdir -p "$WINEPREFIX"
# The server and Wine's own services outlive the programs: with the null device as their standard streams, so
# that no test's output pipe stays open behind them. One server for every run below, ended at the end.
wineserver -p 600 </dev/null >/dev/null 2>&1
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /d offscreen /f </dev/null >/dev/null 2>&1
say "Wine prefix ready after $((SECONDS - start)) s"

# Each end-to-end test starts Wine processes by the dozen: at most 8 at once keep the machine from thrashing.
e2e_jobs=$(($(nproc) < 8 ? $(nproc) : 8))
results="$build/results"
rm -rf "$results" && mkdir -p "$results"
status=0
(cd "$build" && ctest --output-on-failure --parallel "$(nproc)" --repeat until-pass:2 \
    --output-junit "$results/windows-units.xml") ||
    status=1
(cd "$root/build" && UPDATE_CLIENT_BIN_DIR="$build/bin" UPDATE_WINE="$root/scripts/windows/wine-chinese.sh" \
    ctest --output-on-failure --parallel "$e2e_jobs" -L windows-e2e --repeat until-pass:2 \
        --output-junit "$results/windows-e2e.xml") ||
    status=1

python3 "$root/scripts/windows/count-results.py" "$results/windows-units.xml" "$results/windows-e2e.xml"
say "finished after $((SECONDS - start)) s"
exit "$status"

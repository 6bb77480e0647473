#!/usr/bin/env bash
# Runs one Windows program under Wine for ctest (CMAKE_CROSSCOMPILING_EMULATOR). A Qt Test program writes its
# report to a file (under Wine it prints nothing to standard output), which is then shown; its exit code
# (the number of failed tests) is passed on.
#   wine-run.sh program.exe [arguments...]
set -uo pipefail
program="$1"
shift
case "$(basename "$program")" in
tst_*)
    report="$(mktemp "${TMPDIR:-/tmp}/wine-report.XXXXXX")"
    wine "$program" "$@" -o "Z:${report//\//\\}",txt </dev/null >/dev/null 2>&1
    status=$?
    cat "$report"
    rm -f "$report"
    exit "$status"
    ;;
*)
    exec wine "$program" "$@" </dev/null
    ;;
esac

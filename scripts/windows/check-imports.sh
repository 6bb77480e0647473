#!/usr/bin/env bash
# Fails when a Windows program loads a DLL that Windows itself does not ship: update.exe and update-helper.exe
# must be single files, so that an update may replace any DLL of the application folder (Qt5Core.dll, the
# C++ runtime) while they run. Prints each program's size and the DLLs it loads.
#   check-imports.sh program.exe...
set -euo pipefail
system_dlls='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|uuid|comdlg32|winspool|ws2_32|crypt32|imm32|winmm|version|netapi32|userenv|dwmapi|uxtheme|iphlpapi|dnsapi|mpr|secur32|wtsapi32|shlwapi|msvcrt|bcrypt|setupapi|cfgmgr32|ntdll|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
for program in "$@"; do
    dlls="$(x86_64-w64-mingw32-objdump -p "$program" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)"
    foreign="$(grep -vE "$system_dlls" <<<"$dlls" || true)"
    printf '%s: %.1f MB, loads %s\n' "$(basename "$program")" "$(($(stat -c %s "$program") * 10 / 1048576))e-1" \
        "$(tr '\n' ' ' <<<"$dlls")"
    if [ -n "$foreign" ]; then
        printf '%s loads DLLs that Windows does not ship: %s\n' "$program" "$(tr '\n' ' ' <<<"$foreign")" >&2
        status=1
    fi
done
exit "$status"

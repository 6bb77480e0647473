#!/usr/bin/env bash
# Builds what a user ships, without the tests' fault seams, into dist/:
#   dist/update-exe-<version>-windows-x64.zip   update.exe, update-helper.exe, update-publish.exe,
#                                               update-keygen.exe (single files, nothing else to copy) and INSTALL.txt
#   dist/update-exe-<version>-linux-x64.tar.gz  the same programs and update-server for Linux, stripped, with
#                                               INSTALL.txt naming the Debian packages they load
#   scripts/package.sh [--linux-only | --windows-only]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dist="$root/dist"
version="$(sed -n 's/^project(QtAutoUpdate VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
what="${1:-both}"
mkdir -p "$dist"
say() { printf '[package] %s\n' "$*" >&2; }

# The programs a user ships; the servers' side (update-server, the Debian package) only for Linux.
client_programs=(update.exe update-helper update-publish update-keygen)

# A release build of the shipped programs only: no tests, no benchmarks, no fault seams.
release_build() { # folder, extra cmake arguments...
    local folder="$1"
    shift
    cmake -S "$root" -B "$folder" -DCMAKE_BUILD_TYPE=Release -DUPDATE_BUILD_TESTS=OFF -DUPDATE_BUILD_BENCH=OFF \
        -DUPDATE_FAULT_INJECTION=OFF "$@" >/dev/null
    cmake --build "$folder" --parallel "$(nproc)"
}

write_zip() { # zip file, folder whose files go in at the top
    python3 - "$1" "$2" <<'PYTHON'
import os, sys, zipfile
target, folder = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
    for name in sorted(os.listdir(folder)):
        archive.write(os.path.join(folder, name), name)
PYTHON
}

package_windows() {
    "$root/scripts/windows/install-tools.sh"
    local cache
    cache="$("$root/scripts/windows/build-deps.sh" | tail -n 1)"
    # shellcheck disable=SC1091
    source "$cache/prefixes.env"
    local build="$root/build-dist-windows"
    release_build "$build" -DCMAKE_TOOLCHAIN_FILE="$root/scripts/windows/mingw-w64.cmake" \
        -DUPDATE_WINDOWS_PREFIXES="$UPDATE_WINDOWS_QT;$UPDATE_WINDOWS_OPENSSL;$UPDATE_WINDOWS_SODIUM;$UPDATE_WINDOWS_FMT;$UPDATE_WINDOWS_SPDLOG;$UPDATE_WINDOWS_ZSTD"
    local stage="$build/stage"
    rm -rf "$stage" && mkdir -p "$stage"
    for program in "${client_programs[@]}"; do
        local file="$program"
        [ "$program" = update.exe ] || file="$program.exe"
        x86_64-w64-mingw32-strip -o "$stage/$file" "$build/bin/$file"
    done
    "$root/scripts/windows/check-imports.sh" "$stage"/*.exe >&2
    cp "$root/packaging/windows/INSTALL.txt" "$stage/INSTALL.txt"
    local zip="$dist/update-exe-$version-windows-x64.zip"
    rm -f "$zip"
    write_zip "$zip" "$stage"
    say "$zip"
}

package_linux() {
    "$root/scripts/install-deps.sh"
    local build="$root/build-dist-linux"
    release_build "$build"
    local name="update-exe-$version-linux-x64"
    local stage="$build/stage/$name"
    rm -rf "$build/stage" && mkdir -p "$stage"
    for program in "${client_programs[@]}" update-server; do
        strip -o "$stage/$program" "$build/bin/$program"
    done
    # What they load, as the Debian packages that hold it (dpkg knows a library under /usr/lib or /lib).
    local packages library
    packages="$(for program in "$stage"/*; do ldd "$program"; done | awk '/=> \// {print $3}' | sort -u |
        while read -r library; do
            dpkg -S "$library" 2>/dev/null || dpkg -S "/usr$library" 2>/dev/null || dpkg -S "${library#/usr}" 2>/dev/null
        done | cut -d: -f1 | sort -u | grep -vE '^(libc6|libgcc-s1|libstdc\+\+6)$' | tr '\n' ' ')"
    sed "s|@PACKAGES@|$packages|" "$root/packaging/linux/INSTALL.txt" >"$stage/INSTALL.txt"
    local tarball="$dist/$name.tar.gz"
    tar -C "$build/stage" -czf "$tarball" "$name"
    say "$tarball"
}

case "$what" in
both) package_linux && package_windows ;;
--linux-only) package_linux ;;
--windows-only) package_windows ;;
*) echo "usage: scripts/package.sh [--linux-only | --windows-only]" >&2; exit 2 ;;
esac

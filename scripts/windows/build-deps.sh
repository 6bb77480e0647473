#!/usr/bin/env bash
# Cross-builds the Windows dependencies (static Qt 5.15, OpenSSL, libsodium, fmt, spdlog, libzstd) from Debian's
# source packages into a cache outside the checkout. Each library's prefix is named after its source version
# and its build options, so it is built once and again only when one of them changes.
#   scripts/windows/build-deps.sh          prints the cache folder on its last line
# UPDATE_WINDOWS_CACHE overrides the cache folder (default ~/.cache/update-exe-windows).
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The user's cache folder, also where HOME is not set (a CI runner's environment may lack it).
home="${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}"
cache="${UPDATE_WINDOWS_CACHE:-${home:-/tmp}/.cache/update-exe-windows}"
jobs="$(nproc)"
host=x86_64-w64-mingw32
mkdir -p "$cache/src" "$cache/logs"

log() { printf '[windows deps] %s\n' "$*" >&2; }

# The version of a Debian source package as apt would fetch it now.
source_version() {
    apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n 1
}

# Unpacks a Debian source package (patches applied) once per version; prints its folder.
fetch_source() {
    local package="$1" version="$2" dir="$cache/src/$1-${2//:/_}"
    if [ ! -f "$dir/.unpacked" ]; then
        rm -rf "$dir" "$dir.tmp"
        mkdir -p "$dir.tmp"
        (cd "$dir.tmp" && apt-get source -qq "$package=$version" >"$cache/logs/source-$package.log" 2>&1) || {
            log "apt-get source $package=$version failed:"; tail -n 20 "$cache/logs/source-$package.log" >&2; exit 1; }
        local unpacked
        unpacked="$(find "$dir.tmp" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
        mv "$unpacked" "$dir"
        rm -rf "$dir.tmp"
        touch "$dir/.unpacked"
    fi
    printf '%s\n' "$dir"
}

# A prefix whose name carries the version and a digest of the options; built by the given function once.
# Built in place (pkg-config files and CMake packages name their prefix), marked whole by .built at the end.
build_once() {
    local name="$1" version="$2" options="$3" builder="$4"
    local key
    key="$(printf '%s' "$options" | sha256sum | cut -c1-12)"
    # No epoch colon in a path: make and PKG_CONFIG_LIBDIR take it for a separator.
    local prefix="$cache/$name-${version//:/_}-$key"
    if [ ! -f "$prefix/.built" ]; then
        log "building $name $version (first time for these options; log in $cache/logs/$name.log)"
        rm -rf "$prefix"
        local start=$SECONDS
        # In the background so that errexit holds inside the builder (a tested command would switch it off).
        local status=0
        "$builder" "$prefix" "$version" >"$cache/logs/$name.log" 2>&1 &
        wait $! || status=$?
        if [ "$status" -ne 0 ]; then
            log "building $name failed; the end of its log:"; tail -n 40 "$cache/logs/$name.log" >&2; exit 1
        fi
        touch "$prefix/.built"
        log "built $name in $((SECONDS - start)) s"
    fi
    printf '%s\n' "$prefix"
}

# OpenSSL's Configure and autotools build in the source tree: a scratch copy of it, removed afterwards.
in_scratch_copy() { # source folder, command...
    local src="$1"
    shift
    rm -rf "$src.build" && cp -a "$src" "$src.build"
    (cd "$src.build" && "$@")
    rm -rf "$src.build"
}

openssl_options="mingw64 no-shared no-tests no-module"
openssl_steps() { # prefix
    # shellcheck disable=SC2086
    ./Configure $openssl_options --cross-compile-prefix=$host- --prefix="$1" --libdir=lib
    make -j"$jobs" build_libs
    make install_dev
}
build_openssl() { in_scratch_copy "$(fetch_source openssl "$2")" openssl_steps "$1"; }

sodium_options="--host=$host --disable-shared --enable-static"
sodium_steps() { # prefix
    autoreconf -fi
    # shellcheck disable=SC2086
    ./configure $sodium_options --prefix="$1"
    make -j"$jobs"
    make install
}
build_sodium() { in_scratch_copy "$(fetch_source libsodium "$2")" sodium_steps "$1"; }

# A CMake library, cross-built with our toolchain file and installed into prefix.
cmake_install() { # source folder, prefix, cmake options...
    local src="$1" prefix="$2"
    shift 2
    cmake -S "$src" -B "$prefix.build" -DCMAKE_TOOLCHAIN_FILE="$here/mingw-w64.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
    cmake --build "$prefix.build" --parallel "$jobs" --target install
    rm -rf "$prefix.build"
}

cmake_library_options="-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF"
build_fmt() {
    # shellcheck disable=SC2086
    cmake_install "$(fetch_source fmtlib "$2")" "$1" $cmake_library_options -DFMT_TEST=OFF -DFMT_DOC=OFF
}

# Wide file names: a narrow one goes through the ANSI code page, and a log folder with a name outside it
# (a Chinese folder on another Windows, or any non-ASCII name given as UTF-8) would come out garbled.
spdlog_options="$cmake_library_options -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_WCHAR_FILENAMES=ON"
build_spdlog() {
    # shellcheck disable=SC2086
    cmake_install "$(fetch_source spdlog "$2")" "$1" $spdlog_options -DSPDLOG_BUILD_EXAMPLE=OFF \
        -DSPDLOG_BUILD_TESTS=OFF -DCMAKE_PREFIX_PATH="$fmt_prefix" -DUPDATE_WINDOWS_PREFIXES="$fmt_prefix"
}

# libzstd alone: no programs, no threads of its own (a patch is decoded on the GUI thread's download).
zstd_options="$cmake_library_options -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_PROGRAMS=OFF
 -DZSTD_BUILD_TESTS=OFF -DZSTD_BUILD_CONTRIB=OFF -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF"
build_zstd() {
    # shellcheck disable=SC2086
    cmake_install "$(fetch_source libzstd "$2")/build/cmake" "$1" $zstd_options
}

# Static Qt and a static runtime: the Windows programs are single files that load no DLL of the application
# folder, so an update may replace the application's own Qt5Core.dll while update.exe runs.
qt_options="-xplatform win32-g++ -device-option CROSS_COMPILE=$host- -opensource -confirm-license -release
 -static -static-runtime -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-fontconfig
 -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -qt-harfbuzz -qt-freetype
 -no-feature-sql -no-feature-concurrent -no-feature-printer -no-feature-tabletevent -no-feature-xml
 -openssl-linked -make libs -make tools"
build_qt() {
    local prefix="$1" src
    src="$(fetch_source qtbase-opensource-src "$2")"
    rm -rf "$prefix.build" && mkdir -p "$prefix.build" && cd "$prefix.build"
    export PATH="$posix_bin:$PATH"
    # configure builds qmake with make: in parallel, too.
    export MAKEFLAGS="-j$jobs"
    # shellcheck disable=SC2086
    "$src/configure" $qt_options -prefix "$prefix" \
        OPENSSL_INCDIR="$openssl_prefix/include" OPENSSL_LIBDIR="$openssl_prefix/lib" \
        OPENSSL_LIBS="-lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32 -luser32 -ladvapi32"
    make -j"$jobs"
    make install
    cd / && rm -rf "$prefix.build"
}

# Qt's configure calls the cross compiler by its plain name; these point that name at the posix thread model,
# which Qt's threads need (Debian's default alternative is the win32 model).
posix_bin="$cache/posix-bin"
mkdir -p "$posix_bin"
for tool in gcc g++; do ln -sfn "/usr/bin/$host-$tool-posix" "$posix_bin/$host-$tool"; done

openssl_prefix="$(build_once openssl "$(source_version openssl)" "$openssl_options" build_openssl)"
sodium_prefix="$(build_once libsodium "$(source_version libsodium)" "$sodium_options" build_sodium)"
fmt_prefix="$(build_once fmt "$(source_version fmtlib)" "$cmake_library_options" build_fmt)"
spdlog_prefix="$(build_once spdlog "$(source_version spdlog)" "$spdlog_options fmt=$fmt_prefix" build_spdlog)"
zstd_prefix="$(build_once zstd "$(source_version libzstd)" "$zstd_options" build_zstd)"
qt_prefix="$(build_once qt "$(source_version qtbase-opensource-src)" "$qt_options openssl=$openssl_prefix" build_qt)"

# One file that names the prefixes, read by the toolchain file and the test script.
cat >"$cache/prefixes.env" <<EOF
UPDATE_WINDOWS_QT=$qt_prefix
UPDATE_WINDOWS_OPENSSL=$openssl_prefix
UPDATE_WINDOWS_SODIUM=$sodium_prefix
UPDATE_WINDOWS_FMT=$fmt_prefix
UPDATE_WINDOWS_SPDLOG=$spdlog_prefix
UPDATE_WINDOWS_ZSTD=$zstd_prefix
EOF
printf '%s\n' "$cache"

#!/usr/bin/env bash
# Installs the cross compiler, Wine and what building the Windows dependencies from Debian's source packages
# needs, and adds the deb-src entry that apt-get source reads. Safe to run again.
set -euo pipefail
packages=(
    mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
    wine wine64
    dpkg-dev autoconf automake libtool cmake pkg-config python3 perl
    xvfb xauth locales
)
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

sources=/etc/apt/sources.list.d/update-exe-deb-src.sources
have_sources() { apt-cache showsrc qtbase-opensource-src 2>/dev/null | grep -q '^Version:'; }
updated=false
if ! have_sources; then
    # Debian's own archive, as the machine's deb entries name it.
    if ! grep -rqs '^Types: *deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
        "${sudo[@]}" tee "$sources" >/dev/null <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    updated=true
fi

# The end-to-end runs play a Chinese Windows (code page 936): Wine reads the Unix side's names through this locale.
ensure_chinese_locale() {
    locale -a 2>/dev/null | grep -qix 'zh_CN.utf8' && return 0
    "${sudo[@]}" sed -i 's/^# *zh_CN.UTF-8 UTF-8/zh_CN.UTF-8 UTF-8/' /etc/locale.gen
    grep -q '^zh_CN.UTF-8 UTF-8' /etc/locale.gen || echo 'zh_CN.UTF-8 UTF-8' | "${sudo[@]}" tee -a /etc/locale.gen >/dev/null
    "${sudo[@]}" locale-gen >/dev/null
}

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $updated || "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
ensure_chinese_locale

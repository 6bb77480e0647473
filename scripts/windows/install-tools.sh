#!/usr/bin/env bash
# Installs the cross compiler, Wine and what building the Windows dependencies from Debian's source packages
# needs, and adds the deb-src entry that apt-get source reads. Safe to run again.
set -euo pipefail
packages=(
    mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
    wine wine64
    dpkg-dev autoconf automake libtool cmake pkg-config python3 perl
    xvfb xauth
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

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
$updated || "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

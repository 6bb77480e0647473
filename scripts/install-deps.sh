#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the demo need. Safe to run again.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qtbase5-dev qtbase5-dev-tools
    libspdlog-dev libfmt-dev
    libsodium-dev libssl-dev
    libzstd-dev
    nginx-light libnginx-mod-stream curl python3 openssl
    # the proxy of the proxy tests
    tinyproxy
    libasio-dev
    clang-format
    # chattr, mount and the util-linux programs the tests start (setsid, unshare, setpriv, prlimit)
    e2fsprogs mount util-linux
    fonts-wqy-microhei
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

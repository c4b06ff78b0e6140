#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang-format
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libcpp-httplib-dev
    libxlsxwriter-dev libminizip-dev libpugixml-dev
    qt6-base-dev qt6-charts-dev libqt6opengl6-dev
    qt6-translations-l10n xvfb fonts-wqy-zenhei fonts-noto-color-emoji
)

# The Windows cross-build and its test run (scripts/test.sh windows): MinGW-w64 with posix
# threads, wine to run the result, Windows zlib, what apt-get source unpacks with, and the
# locales that the Chinese test run's zh_CN.UTF-8 is generated from.
if [ "${1:-}" = windows ]; then
    packages+=(g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev dpkg-dev googletest
        locales)
fi

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# wine takes a Chinese user's code page (936) from the zh_CN locale of the machine, which
# Debian generates only when /etc/locale.gen names it.
ensure_chinese_locale() {
    locale -a 2>/dev/null | grep -ix 'zh_CN.utf8' >/dev/null && return
    if ! grep -qx 'zh_CN.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
        echo 'zh_CN.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
    fi
    $sudo locale-gen >/dev/null
}

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
fi
if [ "${1:-}" = windows ]; then
    ensure_chinese_locale
fi

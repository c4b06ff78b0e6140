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
# threads, wine to run the result, Windows zlib, and what apt-get source unpacks with.
if [ "${1:-}" = windows ]; then
    packages+=(g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev dpkg-dev googletest)
fi

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"

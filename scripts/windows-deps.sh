#!/usr/bin/env bash
# Cross-builds the engine's libraries for Windows from Debian's own source packages, once, into
# build-windows/deps (Debian ships none of them for MinGW-w64 but zlib). A later run finds the
# stamp and does nothing; a change to this script or the toolchain file builds them again.
#   scripts/windows-deps.sh [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs="${1:-4}"

top="$root/build-windows"
prefix="$top/deps"
sources="$top/sources"
toolchain="$root/cmake/mingw-w64.cmake"
host=x86_64-w64-mingw32
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
stamp="$prefix/.built-$(cat "$0" "$toolchain" | sha256sum | cut -c1-16)"
[ -f "$stamp" ] && exit 0

# apt-get source needs deb-src entries: the same archives and suites as the machine's own.
ensure_deb_src() {
    if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return
    fi
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
        grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
            $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    $sudo apt-get update -qq
}

# Unpacks a Debian source package (with Debian's patches) and prints its folder.
fetch() {
    local package="$1"
    local found
    found=$(find "$sources" -maxdepth 1 -type d -name "$package-*" | head -n1)
    if [ -z "$found" ]; then
        # A security update's source may be missing from a mirror: then the release's own.
        (cd "$sources" && { apt-get source -qq "$package" >/dev/null 2>&1 ||
            { rm -f "${package}"_*; apt-get source -qq "$package/$codename" >/dev/null 2>&1; }; })
        found=$(find "$sources" -maxdepth 1 -type d -name "$package-*" | head -n1)
    fi
    [ -n "$found" ] || { echo "windows deps: cannot fetch the source of $package" >&2; exit 1; }
    echo "$found"
}

# Runs one build step with its output in build-windows/deps-logs/NAME.log, shown on failure.
quietly() {
    local name="$1"
    shift
    mkdir -p "$top/deps-logs"
    if ! "$@" >>"$top/deps-logs/$name.log" 2>&1; then
        tail -n 40 "$top/deps-logs/$name.log" >&2
        echo "windows deps: $name failed, see build-windows/deps-logs/$name.log" >&2
        exit 1
    fi
}

cmake_build() {
    local source="$1"
    shift
    local build="$top/dep-build/$(basename "$source")"
    local name
    name=$(basename "$source")
    quietly "$name" cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
    quietly "$name" cmake --build "$build" -j "$jobs"
    quietly "$name" cmake --install "$build"
}

ensure_deb_src
rm -rf "$prefix" "$top/dep-build" "$top/deps-logs"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig" "$sources"

echo "windows deps: OpenSSL"
openssl=$(fetch openssl)
build_openssl() {
    cd "$openssl"
    make distclean >/dev/null 2>&1 || true
    ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
        no-shared no-tests no-module
    make -j "$jobs" build_libs
    make install_dev
}
(quietly openssl build_openssl)

# OpenSSL rather than Schannel: the same TLS library and error texts as on Linux, and the
# HMAC signing needs OpenSSL anyway; CURLSSLOPT_NATIVE_CA hands it the Windows root store.
echo "windows deps: libcurl"
curl=$(fetch curl)
cmake_build "$curl" -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
    -DOPENSSL_USE_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DENABLE_MANUAL=OFF

# minizip is Debian's build of zlib's contrib folder; zlib itself is libz-mingw-w64-dev.
echo "windows deps: minizip"
zlib=$(fetch zlib)
minizip="$zlib/contrib/minizip"
mkdir -p "$prefix/include/minizip" "$top/dep-build/minizip"
for file in ioapi unzip zip iowin32; do
    quietly minizip $host-gcc -O2 -c "$minizip/$file.c" -o "$top/dep-build/minizip/$file.o"
done
$host-ar rcs "$prefix/lib/libminizip.a" "$top/dep-build/minizip/"*.o
cp "$minizip"/{ioapi,unzip,zip,iowin32}.h "$prefix/include/minizip/"
cat >"$prefix/lib/pkgconfig/minizip.pc" <<PC
prefix=$prefix
Name: minizip
Description: Minizip zip file manipulation library
Version: 1.2.13
Libs: -L\${prefix}/lib -lminizip -lz
Cflags: -I\${prefix}/include/minizip
PC

echo "windows deps: pugixml"
pugixml=$(fetch pugixml)
cmake_build "$pugixml" -DPUGIXML_BUILD_TESTS=OFF

# Its own minizip and OpenSSL's MD5, so that it links beside the two libraries above.
echo "windows deps: libxlsxwriter"
libxlsxwriter=$(fetch libxlsxwriter)
cmake_build "$libxlsxwriter" -DUSE_SYSTEM_MINIZIP=OFF -DUSE_OPENSSL_MD5=ON \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF
cat >"$prefix/lib/pkgconfig/xlsxwriter.pc" <<PC
prefix=$prefix
Name: libxlsxwriter
Description: A C library for creating Excel XLSX files
Version: 1.1.4
Libs: -L\${prefix}/lib -lxlsxwriter -lcrypto -lz
Cflags: -I\${prefix}/include
PC

# The tests' fake exchange and TLS server: Debian's header is split from a Linux library, the
# source's is whole.
echo "windows deps: cpp-httplib, googletest, nlohmann-json"
httplib=$(fetch cpp-httplib)
cp "$httplib/httplib.h" "$prefix/include/"
cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
Name: cpp-httplib
Description: A C++ HTTP server and client library
Version: 0.11.4
Libs: -L\${prefix}/lib -lssl -lcrypto -lws2_32 -lcrypt32
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT
PC
cmake_build /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=ON
# Header-only; its package files find the headers relative to themselves.
cp -r /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

touch "$stamp"

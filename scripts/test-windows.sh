#!/usr/bin/env bash
# The engine (every library without Qt) and its tests cross-built for 64-bit Windows with
# MinGW-w64, the tests run under wine. The Windows libraries are built once into
# build-windows/deps and kept; the wine prefix lives in build-windows/wine.
#   JOBS=4 scripts/test-windows.sh       (JOBS defaults to the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"

bash scripts/install-deps.sh windows
bash scripts/windows-deps.sh "$jobs"

export WINEPREFIX="$PWD/build-windows/wine"
export WINEDEBUG=-all
# No display and no prompts: wine's Mono and Gecko installers are never wanted here.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
# wine's own background programs (services.exe and the like) start with the first program
# and inherit its output, so ctest would wait for them to end after each test. One idle
# program started here holds them, with no output, until the run is over.
hold="$PWD/build-windows/wine-hold"
rm -f "$hold"
mkfifo "$hold"
wine cmd.exe <"$hold" >/dev/null 2>&1 &
exec 3>"$hold"
trap 'exec 3>&-; wineserver --wait; rm -f "$hold"' EXIT

dir=build-windows/engine

# A program must start on a clean Windows: it may need Windows' own DLLs and the MinGW
# runtime's (shipped beside Qt's), nothing else. A program that comes to need another DLL of
# Windows adds it here.
allowed_dlls=" advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll user32.dll ws2_32.dll
    libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll "
check_dlls() {
    local program dll failed=0
    while IFS= read -r program; do
        for dll in $(x86_64-w64-mingw32-objdump -p "$program" |
            sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]'); do
            case "$allowed_dlls" in
                *[[:space:]]"$dll"[[:space:]]*) ;;
                *)
                    echo "$program needs $dll, which a clean Windows does not have" >&2
                    failed=1
                    ;;
            esac
        done
    done < <(find "$dir" -name '*.exe' -not -path '*/CMakeFiles/*')
    return "$failed"
}

# A build configured against other libraries starts over: libraries built anew, or one that
# an older configure found as a DLL's import library (zlib's, now the static one).
deps="$(cd build-windows/deps && ls .built-*) static-zlib"
[ "$(cat "$dir/deps" 2>/dev/null)" = "$deps" ] || rm -rf "$dir"
mkdir -p "$dir"
echo "$deps" >"$dir/deps"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake" -DENGINE_ONLY=ON
cmake --build "$dir" -j "$jobs"
check_dlls
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
# ctest gives each test a pipe, where wine has no console: the console's code page is tested
# once more on a terminal.
script -qec "wine $dir/tests/common_console_test.exe" /dev/null >"$dir/console_test.log" 2>&1 ||
    { cat "$dir/console_test.log"; exit 1; }

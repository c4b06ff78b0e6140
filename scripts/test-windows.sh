#!/usr/bin/env bash
# The engine (every library without Qt) and its tests cross-built for 64-bit Windows with
# MinGW-w64, the tests run under wine twice: as set up by default, then as a Chinese user's
# machine has it (code page 936, a temporary folder with a Chinese name). The Windows
# libraries are built once into build-windows/deps and kept; the wine prefixes live in
# build-windows/wine and build-windows/wine-zh.
#   JOBS=4 scripts/test-windows.sh       (JOBS defaults to the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"

bash scripts/install-deps.sh windows
bash scripts/windows-deps.sh "$jobs"

export WINEDEBUG=-all
# No display and no prompts: wine's Mono and Gecko installers are never wanted here.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# wine's own background programs (services.exe and the like) start with the first program
# and inherit its output, so ctest would wait for them to end after each test. One idle
# program started here holds them, with no output, until release_wine; its input is a pipe
# that only `keeper` writes to, so no test's program keeps it open.
hold=""
keeper=""
hold_wine() {
    export WINEPREFIX="$PWD/build-windows/$1"
    [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1
    hold="$WINEPREFIX-hold"
    rm -f "$hold"
    mkfifo "$hold"
    wine cmd.exe <"$hold" >/dev/null 2>&1 &
    sleep infinity >"$hold" &
    keeper=$!
    # Waits until they run: otherwise the first test may start them, and ctest waits for them.
    wine cmd.exe /c exit >/dev/null 2>&1
}
release_wine() {
    [ -n "$hold" ] || return 0
    kill "$keeper"
    wineserver --wait
    rm -f "$hold"
    hold=""
}
trap release_wine EXIT

dir=build-windows/engine
run_tests() {
    # Under a loaded machine wine now and then fails to start a program at all (it ends at once,
    # with no output): such a test runs once more. A test that really fails fails twice and is
    # reported; the Linux runs take every test once.
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:2
    # ctest gives each test a pipe, where wine has no console: the console's code page is
    # tested once more on a terminal.
    script -qec "wine $dir/tests/common_console_test.exe" /dev/null >"$dir/console_test.log" 2>&1 ||
        { cat "$dir/console_test.log"; exit 1; }
}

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

hold_wine wine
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
run_tests
release_wine

# The second run: wine takes code page 936 from the zh_CN locale, and the prefix's own
# temporary folder (where every test makes its folders) has a Chinese name with a blank.
export LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8
hold_wine wine-zh
temp="$WINEPREFIX/drive_c/users/测试 用户/Temp"
if [ ! -d "$temp" ]; then
    for name in TEMP TMP; do
        wine reg add 'HKCU\Environment' /v "$name" /t REG_SZ /d 'C:\users\测试 用户\Temp' /f \
            >/dev/null
    done
    mkdir -p "$temp"  # last: it marks the prefix as set up
fi
run_tests

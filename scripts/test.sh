#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
#   scripts/test.sh                      plain build in build/
#   scripts/test.sh address,undefined    AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh thread               ThreadSanitizer build of the engine in build-tsan/
#   scripts/test.sh windows              the engine cross-built for Windows in build-windows/,
#                                        its tests run under wine
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = windows ]; then
    exec bash scripts/test-windows.sh
fi

bash scripts/install-deps.sh

sanitize="${1:-}"
case "$sanitize" in
    "") dir=build ;;
    thread) dir=build-tsan ;;
    *) dir=build-asan ;;
esac

export QT_QPA_PLATFORM=offscreen
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON \
    -DSANITIZE="$sanitize"
cmake --build "$dir" -j "$(nproc)"

# ThreadSanitizer covers the engine, which every thread of the program shares.
labels=()
[ "$sanitize" = thread ] && labels=(-L '^(common|gateway|strategy|scanner|reports)$')
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 "${labels[@]}"

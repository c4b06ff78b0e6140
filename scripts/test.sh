#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite.
#   scripts/test.sh                      plain build in build/
#   scripts/test.sh address,undefined    AddressSanitizer + UBSan build in build-asan/
#   scripts/test.sh thread               ThreadSanitizer build in build-tsan/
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

# ThreadSanitizer covers the window's threads too. Qt is not built with it: what Qt's own code
# touches is left out (ignore_noninstrumented_modules), and the suppressions cover only what our
# code hands through Qt's event queue (each entry is explained in the file).
if [ "$sanitize" = thread ]; then
    export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS }ignore_noninstrumented_modules=1 suppressions=$PWD/scripts/tsan.supp"
fi
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300

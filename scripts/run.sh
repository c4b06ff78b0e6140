#!/usr/bin/env bash
# Installs what is missing, builds the program in build/ and starts the trading desk window.
# Arguments are passed to the program. Without a display (a server, a container) the window
# runs on a virtual one from Xvfb, so the program still starts and logs to logs/ beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target breakout_desk -j "$(nproc)"

program=build/src/desk/breakout_desk
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: starting the window on a virtual display (xvfb-run)."
    exec xvfb-run -a -s "-screen 0 1280x1000x24" "$program" "$@"
fi
exec "$program" "$@"

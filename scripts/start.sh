#!/usr/bin/env bash
# Prepares the machine, builds the instrument in build/ and starts it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash "$ROOT/scripts/setup.sh"

if [[ -f build/CMakeCache.txt ]] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' build/CMakeCache.txt; then
    rm -rf build
fi
if [[ ! -f build/build.ninja ]]; then
    cmake -S "$ROOT" -B build -G Ninja
fi
# Only what the instrument needs: scripts/test.sh builds the tests and benchmarks.
cmake --build build -j "$(nproc)" --target drovane-tuning-wendle

APP="$ROOT/build/app/drovane-tuning-wendle"
if [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; then
    exec "$APP" "$@"
fi
# The headless run measures what it recorded.
cmake --build build -j "$(nproc)" --target wendle-measure

# No screen to show the window on: play it on private X and JACK servers and
# show what came out instead. --fresh: each run starts from the same two-ball
# lattice and Sine patch, whatever the last one left.
echo "No display found (neither DISPLAY nor WAYLAND_DISPLAY is set)."
echo "Running the instrument headless instead: on a private X server and JACK server,"
echo "with its configuration in build/headless/data, clicking the ball /3 (3/2 above 440 Hz)."
status=0
report="$(bash "$ROOT/scripts/headless.sh" --fresh)" || status=$?
value() { sed -n "s/^$1=//p" <<<"$report" | tail -n 1; }
echo
[[ -n $(value screenshot) ]] && echo "Screenshot of the window:   $(value screenshot)"
[[ -n $(value screenshot_after) ]] && echo "Screenshot after the click: $(value screenshot_after)"
[[ -n $(value recording) ]] && echo "Recording (2 s, WAV):       $(value recording)"
if [[ -n $(value frequency) ]]; then
    echo "Measured frequency:         $(value frequency) Hz (3/2 of 440 Hz is 660 Hz)"
fi
echo "Program log:                $(value program_log)"
if [[ $status -eq 0 ]]; then
    echo "The instrument started, played and shut down cleanly."
else
    echo "The headless run failed (see the messages above)." >&2
fi
exit "$status"

#!/usr/bin/env bash
# Start benchmark: the time from pressing Download in the window (offscreen) to
# the first byte of the media request at a server on 127.0.0.1, with a
# stand-in extractor (KAVRO_EXTRACTOR) that takes 1 s to answer, as the network
# would: (a) with the address resolved when Download is pressed, (b) with the
# address pasted 2 s before, so that the window resolved it ahead. Prints
# both medians, and (b)/(a) as the last line. Goal: (b) at most 0.05 s and
# under 0.05 of (a).
#   bench/start.sh [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
cmake --preset release >/dev/null
cmake --build build/release --target kavro_start_bench -j "${BENCH_JOBS:-2}" >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/data"
# Nothing is installed or checked for: the engine's releases and the update
# service point at a port where nothing answers.
env XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" HOME="$work" LC_ALL=C.UTF-8 \
    KAVRO_ENGINE_RELEASES=http://127.0.0.1:9/ KAVRO_RUNTIME_RELEASES=http://127.0.0.1:9/ \
    KAVRO_UPDATE_URL=http://127.0.0.1:9/update/zephupdate.php \
    build/release/bin/kavro_start_bench "$work" "$RUNS"

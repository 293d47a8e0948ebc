#!/bin/sh
# Builds the fuzz harnesses (snapshot intake, DMA dispatch, configuration
# file, static-information CSV, pcap readers) with clang in their own build
# directory, replays the committed regression inputs, then runs each harness
# for a bounded time from the committed seeds.
#
#   fuzz/run.sh                 30 seconds per harness
#   VEXO_FUZZ_HARNESSES="pcap_fuzz ini_config_fuzz" fuzz/run.sh
#   VEXO_FUZZ_SECONDS=300 fuzz/run.sh
#   VEXO_FUZZ_BUILD=/tmp/fb fuzz/run.sh
#
# New inputs go to the build directory, never into the committed corpus;
# a finding is left there as <build>/fuzz-artifacts/<harness>-crash-*.
# Minimise it (<harness> -minimize_crash=1 -exact_artifact_path=out crash)
# and commit it under fuzz/regressions/<harness>/; the unit tests replay
# that directory on every run.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${VEXO_FUZZ_BUILD:-$ROOT/build-fuzz}
SECONDS_EACH=${VEXO_FUZZ_SECONDS:-30}
HARNESSES=${VEXO_FUZZ_HARNESSES:-"tcp_handler_fuzz mdqp_fuzz ini_config_fuzz static_info_csv_fuzz pcap_fuzz dma_dispatch_fuzz"}

GENERATOR=""
if command -v ninja >/dev/null 2>&1; then GENERATOR="-G Ninja"; fi
# shellcheck disable=SC2086
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" $GENERATOR -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVEXO_BUILD_FUZZ=ON -DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_BENCH=OFF -DVEXO_BUILD_TOOLS=OFF >/dev/null
cmake --build "$BUILD" --target $HARNESSES

mkdir -p "$BUILD/fuzz-artifacts"
status=0
for h in $HARNESSES; do
    bin="$BUILD/fuzz/$h"
    regressions="$ROOT/fuzz/regressions/$h"
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
        echo "== $h: replaying $(ls "$regressions" | wc -l) regression inputs"
        "$bin" "$regressions"/* || status=1
    fi
    work="$BUILD/fuzz-corpus/$h"
    mkdir -p "$work"
    echo "== $h: fuzzing for ${SECONDS_EACH}s"
    "$bin" -max_total_time="$SECONDS_EACH" -max_len=8192 -timeout=20 -print_final_stats=1 \
        -artifact_prefix="$BUILD/fuzz-artifacts/$h-" "$work" "$ROOT/fuzz/corpus/$h" || status=1
done
exit $status

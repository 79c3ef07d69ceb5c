#!/usr/bin/env bash
# Builds the WebSocket frame reader's fuzz target with clang and libFuzzer (address and undefined
# behaviour sanitizers on) in its own build folder, and runs it for a bounded time from the seed
# corpus in tests/fuzz/corpus. Inputs it finds go to a temporary folder, so the seeds stay as
# committed; a crashing input is kept in the build folder and the script fails.
#
#   scripts/fuzz-frames.sh [seconds]      (default 60; QUILLORY_FUZZ_BUILD_DIR, default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${QUILLORY_FUZZ_BUILD_DIR:-build-fuzz}
cxx=$(command -v clang++ || command -v clang++-14)

cmake -G Ninja -S tests/fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2

found=$(mktemp -d /tmp/quillory-fuzz.XXXXXX)
trap 'rm -rf "$found"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/wsframe_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=70000 \
    -print_final_stats=1 -artifact_prefix="$build/" "$found" tests/fuzz/corpus

#!/usr/bin/env bash
# Builds the frame decoder's fuzz target with libFuzzer and runs it.
#   scripts/fuzz.sh [seconds]    (default 60)
# New inputs go to build/fuzz/corpus; crashers to build/fuzz/ (crash-*). Copy the ones worth
# keeping into tests/bridge/fuzz_corpus so that every test run replays them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out="$root/build/fuzz"
mkdir -p "$out/corpus"

bash "$root/scripts/setup.sh" >/dev/null

inc=$(pkg-config --cflags libusb-1.0)
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" $inc \
    "$root/tests/bridge/frame_fuzz.cpp" \
    "$root/src/bridge/frame.cpp" \
    "$root/src/base/log.cpp" \
    "$root/src/platform/exe_dir.cpp" \
    "$root/src/platform/posix/system_posix.cpp" \
    -o "$out/frame_fuzz"

cd "$out"
./frame_fuzz -max_total_time="$seconds" -max_len=140000 -print_final_stats=1 \
    corpus "$root/tests/bridge/fuzz_corpus"

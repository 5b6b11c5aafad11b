#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (build/bench) and runs them; they print tables.
#   scripts/bench.sh [seconds per throughput run]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" >/dev/null
mkdir -p "$root/build"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVARCELLE_BUILD_TESTS=ON -DVARCELLE_BUILD_BENCH=ON >"$root/build/bench.configure.log" 2>&1 ||
    { cat "$root/build/bench.configure.log"; exit 1; }
cmake --build "$root/build/bench" -j 2 --target bridge_bench
"$root/build/bench/bench/bridge_bench" "$@"

#!/usr/bin/env bash
# The phone library as the app of varcelle-demo, beside the simulator's C++ apps, on the ideal
# link: throughput both ways and the echo round trip, as a table (bench/phone_bench.py).
#   bench/phone_bench.sh [MB per throughput run]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" >/dev/null
mkdir -p "$root/build"
cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVARCELLE_BUILD_TESTS=ON -DVARCELLE_BUILD_BENCH=ON >"$root/build/bench.configure.log" 2>&1 ||
    { cat "$root/build/bench.configure.log"; exit 1; }
cmake --build "$root/build/bench" -j 2 --target varcelle-demo
bash "$root/phone/build.sh" "$root/build/bench/phone"
BENCH_LOGS="$root/build/bench" python3 "$root/bench/phone_bench.py" \
    "$root/build/bench/tests/demo/varcelle-demo" "$root/build/bench/phone" "$@"

#!/usr/bin/env bash
# Builds varcelle natively and runs it in the foreground with the real libusb:
#   scripts/run.sh [varcelle arguments]      e.g. scripts/run.sh -p 9000, scripts/run.sh -h
# Installs what a fresh Debian 12 machine lacks first. Without a phone it waits and says so;
# Ctrl+C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

dir="$root/build/run"
mkdir -p "$root/build"
# Trees of different checkouts share compiled objects through ccache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
echo "run: building varcelle in ${dir#$root/}"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARCELLE_BUILD_TESTS=OFF \
    -DVARCELLE_BUILD_BENCH=OFF >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" --target varcelle >"$dir.build.log" 2>&1 || { cat "$dir.build.log"; exit 1; }
exec "$dir/src/app/varcelle" "$@"

#!/usr/bin/env bash
# Builds a static libusb-1.0 for Windows x64 from Debian's source package with mingw-w64.
# Usage: build-libusb-win.sh OUTPUT_DIR   (gets include/libusb-1.0/libusb.h and lib/libusb-1.0.a)
# The result is cached: a second call with the library in place does nothing.
set -euo pipefail
out=$(realpath -m "$1")
[ -f "$out/lib/libusb-1.0.a" ] && [ -f "$out/include/libusb-1.0/libusb.h" ] && exit 0

work="$out/src"
rm -rf "$work" && mkdir -p "$work"
cd "$work"
apt-get source --download-only -qq libusb-1.0 >/dev/null
dsc=$(ls libusb-1.0_*.dsc | head -n 1)
dpkg-source -x --no-check "$dsc" tree >/dev/null
cd tree
./configure -q --host=x86_64-w64-mingw32 --enable-static --disable-shared --prefix="$out" \
  CC=x86_64-w64-mingw32-gcc-posix >/dev/null
make -s -j"$(nproc)" >/dev/null
make -s install >/dev/null
echo "libusb for Windows: $out/lib/libusb-1.0.a"

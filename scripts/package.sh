#!/usr/bin/env bash
# Builds the release packages into dist/:
#   varcelle_VERSION_amd64.deb     the Linux program, udev rule, systemd unit, manual page
#   varcelle-VERSION-win64.zip     the Windows programs, README, licences, relink kit
# Each from a Release tree of its own (build/pkg-linux, build/pkg-win), tests left out. VERSION is
# the project version of the top CMakeLists.txt, as the configured tree writes it out.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" >/dev/null

dist="$root/dist"
stage="$root/build/pkg-stage"
mkdir -p "$dist" "$root/build"
rm -rf "$stage"
# Trees of different checkouts share compiled objects through ccache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# Package files carry the time of the last commit, so that two builds of one commit are alike.
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
umask 022

quiet() { # log file, command...: shows the output only when the command fails
    local log=$1
    shift
    "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
}

configure() { # dir, cmake args...
    local dir=$1
    shift
    echo "package: building in ${dir#$root/}"
    quiet "$dir.configure.log" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVARCELLE_BUILD_TESTS=OFF -DVARCELLE_BUILD_BENCH=OFF "$@"
}

# --- Debian package ---------------------------------------------------------------------------
linux="$root/build/pkg-linux"
# Debian's build flags: hardening (fortify, stack protector, relro, bindnow) as in the archive.
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
configure "$linux" -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
    -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" \
    -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)"
quiet "$linux.build.log" cmake --build "$linux" --target varcelle
version=$(cat "$linux/packaging/version")
arch=$(dpkg --print-architecture)
deb="$dist/varcelle_${version}_${arch}.deb"

tree="$stage/deb"
DESTDIR="$tree" quiet "$linux.install.log" cmake --install "$linux" --strip
# The compiler's version strings are of no use in an installed program.
strip --remove-section=.comment --remove-section=.note "$tree/usr/bin/varcelle"
doc="$tree/usr/share/doc/varcelle"
gzip -9n "$tree/usr/share/man/man1/varcelle.1"
install -m 644 "$root/packaging/linux/copyright" "$doc/copyright"
# A native package's changelog: this release only.
printf 'varcelle (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
    "$version" "$version" "$(sed -n 's/^Maintainer: //p' "$root/packaging/linux/control")" \
    "$(date -u -R -d "@$SOURCE_DATE_EPOCH")" | gzip -9n >"$doc/changelog.gz"

# dpkg-shlibdeps reads the libraries' symbols files and wants a debian/control beside it.
mkdir -p "$stage/shlibs/debian"
printf 'Source: varcelle\n\nPackage: varcelle\nArchitecture: any\n' >"$stage/shlibs/debian/control"
depends=$(cd "$stage/shlibs" && dpkg-shlibdeps -O -e"$tree/usr/bin/varcelle" 2>/dev/null |
    sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --apparent-size "$tree" | cut -f1)
mkdir -p "$tree/DEBIAN"
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" "$root/packaging/linux/control" >"$tree/DEBIAN/control"
for script in postinst prerm postrm; do
    install -m 755 "$root/packaging/linux/$script" "$tree/DEBIAN/$script"
done
(cd "$tree" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$tree/DEBIAN/md5sums"
find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "$deb"
quiet "$stage/dpkg-deb.log" dpkg-deb --root-owner-group -Zxz --build "$tree" "$deb"
echo "package: ${deb#$root/}"

# --- Windows archive --------------------------------------------------------------------------
win="$root/build/pkg-win"
configure "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake"
quiet "$win.build.log" cmake --build "$win" --target varcelle varcelle-install varcelle-uninstall
zip="$dist/varcelle-${version}-win64.zip"
name="varcelle-${version}-win64"
top="$stage/zip/$name"
mkdir -p "$top/relink/lib" "$top/relink/libusb-source"

# The tree names where each program, object and archive lies.
files="$win/packaging/windows-files.txt"
while read -r kind what paths; do
    case $kind in
    program) x86_64-w64-mingw32-strip -o "$top/$what.exe" "$paths" ;;
    # A list of objects, split into words.
    objects) mkdir -p "$top/relink/obj/$what" && cp $paths "$top/relink/obj/$what/" ;;
    archive) cp "$paths" "$top/relink/lib/" ;;
    esac
done <"$files"

# Windows' editors want CRLF line ends.
crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
crlf "$root/README.md" "$top/README.txt"
crlf "$root/LICENSE" "$top/LICENSE.txt"
# libusb (LGPL-2.1) and the MinGW-w64 runtime (winpthreads among it) are linked into the programs.
libusb="$win/third_party/libusb-win"
{
    cat "$libusb/src/tree/debian/copyright"
    printf '\n\n'
    cat "$libusb/src/tree/COPYING"
} >"$stage/libusb-licence"
crlf "$stage/libusb-licence" "$top/LICENSE-libusb.txt"
crlf /usr/share/doc/mingw-w64-x86-64-dev/copyright "$top/LICENSE-mingw-w64.txt"

# The relink kit: our object code, unchanged, so that a user can link it with a libusb of their
# own, and the source of the libusb we linked (Debian's source package, unmodified).
cp "$root/packaging/windows/Makefile" "$top/relink/Makefile"
crlf "$root/packaging/windows/relink-README.txt" "$top/relink/README.txt"
cp "$libusb"/src/libusb-1.0_*.dsc "$libusb"/src/libusb-1.0_*.orig.tar.* \
    "$libusb"/src/libusb-1.0_*.debian.tar.* "$top/relink/libusb-source/"

find "$stage/zip" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
rm -f "$zip"
(cd "$stage/zip" && find "$name" | LC_ALL=C sort | TZ=UTC quiet "$stage/zip.log" zip -X -9 "$zip" -@)
echo "package: ${zip#$root/}"

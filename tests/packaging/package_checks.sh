#!/usr/bin/env bash
# Checks the release packages that scripts/package.sh left in dist/, as a user meets them: the
# .deb's contents, control fields and lintian's verdict, its program run from an extracted tree,
# an install and a purge in a scratch root with the maintainer scripts run, the zip's contents,
# its programs run under Wine from the unpacked folder, and a relink of them with another libusb.
# One line per check, then "N passed, M failed"; exits with 1 when a check failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work="$root/build/pkg-test"
version=$(cat "$root/build/pkg-linux/packaging/version")
deb="$root/dist/varcelle_${version}_amd64.deb"
zip="$root/dist/varcelle-${version}-win64.zip"
passed=0
failed=0

# Runs one check: a function, run in a subshell, that says why and exits with 1 (fail) when it
# fails. errexit does not act inside a function run as a condition: every step ends in || fail.
check() { # name, function, arguments...
    local name=$1 out
    shift
    if out=$("$@" 2>&1); then
        passed=$((passed + 1))
        echo "ok   $name"
    else
        failed=$((failed + 1))
        echo "FAIL $name"
        sed 's/^/     /' <<<"$out" | tail -n 30
    fi
}

fail() {
    echo "$*"
    exit 1
}

# Pipes into grep -q are avoided: grep stops reading at the first match, the writer then dies of
# SIGPIPE, and pipefail turns a match into a failure, now and then.

# same WHAT EXPECTED ACTUAL
same() {
    [ "$2" = "$3" ] || { diff <(echo "$2") <(echo "$3") | sed 's/^/  /'; fail "$1 differs (< expected, > actual)"; }
}

rm -rf "$work/deb" "$work/root" "$work/zip" "$work/bin"
mkdir -p "$work/deb" "$work/root" "$work/zip" "$work/bin"

# --- Debian package ---------------------------------------------------------------------------

deb_files() {
    local want got
    want=$(printf '%s\n' ./usr/bin/varcelle ./usr/lib/systemd/system/varcelle.service \
        ./usr/lib/udev/rules.d/70-varcelle.rules ./usr/share/doc/varcelle/README.md \
        ./usr/share/doc/varcelle/changelog.gz ./usr/share/doc/varcelle/copyright \
        ./usr/share/man/man1/varcelle.1.gz)
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort) || fail "dpkg-deb -c failed"
    same "file list" "$want" "$got"
    # Owned by root, the program executable, the rest read-only.
    got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k 3)
    want=$(printf '%s\n' "-rwxr-xr-x root/root ./usr/bin/varcelle" \
        "-rw-r--r-- root/root ./usr/lib/systemd/system/varcelle.service" \
        "-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-varcelle.rules" \
        "-rw-r--r-- root/root ./usr/share/doc/varcelle/README.md" \
        "-rw-r--r-- root/root ./usr/share/doc/varcelle/changelog.gz" \
        "-rw-r--r-- root/root ./usr/share/doc/varcelle/copyright" \
        "-rw-r--r-- root/root ./usr/share/man/man1/varcelle.1.gz")
    same "modes and owners" "$want" "$got"
}

deb_control() {
    local field want
    for field in Package:varcelle "Version:$version" Architecture:amd64; do
        want=${field#*:}
        same "${field%%:*}" "$want" "$(dpkg-deb -f "$deb" "${field%%:*}")"
    done
    # Taken from the program's dynamic section, so libusb's package must be among them.
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    grep -Eq '(^|, )libusb-1\.0-0 \(>= [^)]+\)(,|$)' <<<"$depends" ||
        fail "Depends lacks libusb-1.0-0: $depends"
    grep -Eq '(^|, )libc6 \(' <<<"$depends" || fail "Depends lacks libc6: $depends"
}

deb_lintian() {
    local out
    out=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian failed: $out"
    ! grep -E '^[EW]: ' <<<"$out" || fail "lintian reports errors or warnings"
}

dpkg -x "$deb" "$work/deb"

deb_program_usage() {
    local out rc=0
    out=$("$work/deb/usr/bin/varcelle" -h) || rc=$?
    same "exit code of -h" 1 "$rc"
    [ "$(head -n 1 <<<"$out")" = "Usage:" ] || fail "no usage text: $out"
    grep -q -- "--install-service \[-p port\]" <<<"$out" || fail "usage text lacks the service words"
    grep -q 'NEEDED.*\[libusb-1\.0\.so\.0\]' <<<"$(readelf -d "$work/deb/usr/bin/varcelle")" ||
        fail "the program does not link the shared libusb"
}

deb_unit() {
    local unit="$work/deb/usr/lib/systemd/system/varcelle.service" repo
    repo="$root/packaging/linux/varcelle.service"
    grep -qx 'ExecStart=/usr/bin/varcelle -p 8088' "$unit" || fail "packaged unit: $(grep ExecStart "$unit")"
    grep -qx 'ExecStart=/usr/local/bin/varcelle -p 8088' "$repo" || fail "repository unit: $(grep ExecStart "$repo")"
    # Apart from where the program lies, the two are the same unit.
    same "units" "$(cat "$repo")" "$(sed 's,=/usr/bin/varcelle,=/usr/local/bin/varcelle,' "$unit")"
}

deb_manual() {
    local man="$work/deb/usr/share/man/man1/varcelle.1.gz" text warnings word
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns: $warnings"
    # In the C locale man writes ASCII hyphens, which the words below are made of.
    text=$(LC_ALL=C MANWIDTH=200 man -l "$man" 2>/dev/null)
    grep -q "varcelle $version" <<<"$text" || fail "the manual page does not carry version $version"
    # Every option the program's usage text names, and those the program gains alongside, each
    # with an entry of its own (a tag at the start of an indented line).
    for word in $("$work/deb/usr/bin/varcelle" -h | grep -oE -- ' -[-a-z]+' | sort -u) \
        --version --devices --attach-phone; do
        grep -qE -- "^ {7}$word( |$)" <<<"$text" || fail "the manual page has no entry for $word"
    done
    for word in "EXIT STATUS" FILES LOG; do
        grep -q "^$word" <<<"$text" || fail "the manual page has no section $word"
    done
    [[ "$(zcat "$work/deb/usr/share/doc/varcelle/changelog.gz")" == "varcelle ($version) "* ]] ||
        fail "changelog is not for $version"
}

# A fake udevadm records how it was called: the machine's own udev is never touched.
cat >"$work/bin/udevadm" <<'EOF'
#!/bin/sh
echo "udevadm $*" >>"$UDEVADM_LOG"
EOF
chmod 755 "$work/bin/udevadm"
export UDEVADM_LOG="$work/udevadm.log"

# dpkg --root installs into a root of its own with its own database; chrootless, the maintainer
# scripts run here with DPKG_ROOT set to it, and find the fake udevadm first on PATH.
scratch_dpkg() { # root, dpkg arguments...
    local r=$1
    shift
    PATH="$work/bin:$PATH" dpkg --root="$r" --log=/dev/null --force-script-chrootless \
        --force-depends --force-not-root "$@"
}

new_root() { # root: an empty one with a dpkg database
    rm -rf "$1"
    mkdir -p "$1/var/lib/dpkg/info" "$1/var/lib/dpkg/updates"
    touch "$1/var/lib/dpkg/status"
}

# What a root holds besides dpkg's own database and what the test itself put there.
leftovers() {
    (cd "$1" && find . \( -path ./var/lib/dpkg -o -path ./run \) -prune -o \( -type f -o -type l \) -print | sort)
}

scratch_install_and_purge() {
    local r="$work/root/udev" log
    new_root "$r"
    mkdir -p "$r/run/udev" # a udev that runs
    : >"$UDEVADM_LOG"
    scratch_dpkg "$r" -i "$deb" >/dev/null 2>&1 || fail "dpkg -i into the scratch root failed"
    [ -x "$r/usr/bin/varcelle" ] && [ -f "$r/usr/lib/udev/rules.d/70-varcelle.rules" ] ||
        fail "files missing in the scratch root"
    same "udevadm calls on install" "$(printf 'udevadm control --reload-rules\nudevadm trigger --subsystem-match=usb')" \
        "$(cat "$UDEVADM_LOG")"
    [ ! -e "$r/etc/systemd/system/multi-user.target.wants/varcelle.service" ] ||
        fail "the unit was enabled on install"
    # What enabling it would create is recorded, for the purge to remove.
    [ -f "$r/var/lib/systemd/deb-systemd-helper-enabled/varcelle.service.dsh-also" ] ||
        fail "deb-systemd-helper has no record of the unit"
    # The user enables it; a purge must take that away too.
    mkdir -p "$r/etc/systemd/system/multi-user.target.wants"
    ln -s /usr/lib/systemd/system/varcelle.service "$r/etc/systemd/system/multi-user.target.wants/"
    : >"$UDEVADM_LOG"
    scratch_dpkg "$r" --purge varcelle >/dev/null 2>&1 || fail "dpkg --purge failed"
    same "udevadm calls on purge" "$(printf 'udevadm control --reload-rules\nudevadm trigger --subsystem-match=usb')" \
        "$(cat "$UDEVADM_LOG")"
    same "files left after the purge" "" "$(leftovers "$r")"
}

scratch_install_without_udev() {
    local r="$work/root/chroot"
    new_root "$r"
    : >"$UDEVADM_LOG"
    scratch_dpkg "$r" -i "$deb" >/dev/null 2>&1 || fail "dpkg -i into the scratch root failed"
    scratch_dpkg "$r" -r varcelle >/dev/null 2>&1 || fail "dpkg -r failed"
    # A removal keeps the record of the unit's state until the purge, as Debian does.
    same "files left after the removal" "./var/lib/systemd/deb-systemd-helper-enabled/varcelle.service.dsh-also" \
        "$(leftovers "$r")"
    scratch_dpkg "$r" --purge varcelle >/dev/null 2>&1 || fail "dpkg --purge failed"
    same "udevadm calls without a running udev" "" "$(cat "$UDEVADM_LOG")"
    same "files left after the purge" "" "$(leftovers "$r")"
}

machine_untouched() {
    ! dpkg-query -W varcelle >/dev/null 2>&1 || fail "the machine's own dpkg database lists varcelle"
    [ ! -e /usr/bin/varcelle ] && [ ! -e /usr/lib/udev/rules.d/70-varcelle.rules ] ||
        fail "varcelle's files are on the machine itself"
}

check "deb: file list, modes and owners" deb_files
check "deb: control fields" deb_control
check "deb: lintian reports no error or warning" deb_lintian
check "deb: the extracted program prints its usage for -h" deb_program_usage
check "deb: the unit runs the packaged program" deb_unit
check "deb: the manual page carries the version and every option" deb_manual
check "deb: install reloads udev, leaves the unit disabled; purge leaves nothing" scratch_install_and_purge
check "deb: install, removal and purge without a running udev call no udevadm" scratch_install_without_udev
check "deb: the machine's own system is untouched" machine_untouched

# --- Windows archive --------------------------------------------------------------------------

top="$work/zip/varcelle-${version}-win64"
unzip -q "$zip" -d "$work/zip"

zip_files() {
    local want got
    want=$(printf "varcelle-${version}-win64/%s\n" LICENSE-libusb.txt LICENSE-mingw-w64.txt \
        LICENSE.txt README.txt varcelle-install.exe varcelle-uninstall.exe varcelle.exe \
        relink/Makefile relink/README.txt relink/lib/libvarcelle_core.a \
        relink/lib/libvarcelle_tool_log.a relink/lib/libvarcelle_tools.a \
        relink/lib/libvarcelle_wdi.a relink/obj/varcelle-install/install_main.cpp.obj \
        relink/obj/varcelle-install/manifest.rc.res \
        relink/obj/varcelle-uninstall/manifest.rc.res \
        relink/obj/varcelle-uninstall/uninstall_main.cpp.obj \
        relink/obj/varcelle/manifest.rc.res relink/obj/varcelle/varcelle_main.cpp.obj \
        "relink/libusb-source/libusb-1.0_*.debian.tar.xz" "relink/libusb-source/libusb-1.0_*.dsc" \
        "relink/libusb-source/libusb-1.0_*.orig.tar.bz2" | LC_ALL=C sort)
    got=$(zipinfo -1 "$zip" | grep -v '/$' | sed -E 's/libusb-1\.0_[0-9][^/]*(\.debian\.tar\.xz|\.dsc|\.orig\.tar\.bz2)$/libusb-1.0_*\1/' | LC_ALL=C sort)
    same "file list" "$want" "$got"
}

zip_texts() {
    local f
    for f in README.txt LICENSE.txt LICENSE-libusb.txt LICENSE-mingw-w64.txt; do
        [ -s "$top/$f" ] || fail "$f is empty"
        ! grep -qv $'\r$' "$top/$f" || fail "$f has lines without CRLF"
    done
    same "README.txt" "$(cat "$root/README.md")" "$(tr -d '\r' <"$top/README.txt")"
    same "LICENSE.txt" "$(cat "$root/LICENSE")" "$(tr -d '\r' <"$top/LICENSE.txt")"
    grep -q "GNU LESSER GENERAL PUBLIC LICENSE" "$top/LICENSE-libusb.txt" &&
        grep -q "Version 2.1, February 1999" "$top/LICENSE-libusb.txt" ||
        fail "LICENSE-libusb.txt does not hold the LGPL-2.1"
}

# The README promises programs that need no DLL beside them: only Windows' own may be imported.
zip_no_dll() {
    local exe dll
    for exe in varcelle varcelle-install varcelle-uninstall; do
        for dll in $(x86_64-w64-mingw32-objdump -p "$top/$exe.exe" | sed -n 's/^\tDLL Name: //p'); do
            case ${dll,,} in
            kernel32.dll | user32.dll | advapi32.dll | shell32.dll | ws2_32.dll | setupapi.dll | \
                newdev.dll | cfgmgr32.dll | crypt32.dll | wintrust.dll | ole32.dll | gdi32.dll | \
                msvcrt.dll | oleaut32.dll | comdlg32.dll | winspool.drv) ;;
            *) fail "$exe.exe imports $dll" ;;
            esac
        done
    done
}

export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "== package: creating the Wine prefix"
    wineboot --init >/dev/null 2>&1 || true
fi
wineserver -w

wine_usage() { # exe: prints the usage text for -h and exits with 1
    local out rc=0
    out=$(cd "$(dirname "$1")" && wine "./$(basename "$1")" -h 2>/dev/null) || rc=$?
    same "exit code of -h" 1 "$rc"
    [ "$(head -n 1 <<<"$out" | tr -d '\r')" = "Usage:" ] || fail "no usage text: $out"
}

# The tools' --forms are varcelle's command line: their exit codes are the commands' own, and
# they print nothing. The service runs for real in the prefix's service manager.
zip_tool_commands() {
    local step tool args want rc out
    (cd "$top" && wine ./varcelle-uninstall.exe --uninstall-service >/dev/null 2>&1) || true
    while IFS='|' read -r tool args want; do
        rc=0
        out=$(cd "$top" && wine "./$tool.exe" $args 2>/dev/null) || rc=$?
        same "exit code of $tool $args" "$want" "$rc"
        same "output of $tool $args" "" "$out"
    done <<'EOF'
varcelle-install|--install-service -p 9000|0
varcelle-uninstall|--stop-service|0
varcelle-install|--start-service|0
varcelle-uninstall|--uninstall-service|0
varcelle-install|--stop-service|1
varcelle-uninstall|--bogus|1
EOF
}

# libusb's LGPL: the programs link again from the kit with a libusb the user gives, here one
# built from Debian's source package, and the result runs.
zip_relink() {
    local libusb="$root/build/pkg-win/third_party/libusb-win/lib/libusb-1.0.a" a
    # Our archives must leave libusb to the user's copy.
    for a in "$top"/relink/lib/*.a; do
        ! grep -qE ' T libusb_init(_context)?$' <<<"$(x86_64-w64-mingw32-nm "$a" 2>/dev/null)" ||
            fail "$(basename "$a") carries libusb"
    done
    make -s -C "$top/relink" LIBUSB="$libusb" >/dev/null || fail "make in relink/ failed"
    grep -q ' T libusb_init$' <<<"$(x86_64-w64-mingw32-nm "$top/relink/varcelle.exe")" ||
        fail "the relinked program has no libusb"
    wine_usage "$top/relink/varcelle.exe"
    local rc=0
    (cd "$top/relink" && wine ./varcelle-install.exe --stop-service >/dev/null 2>&1) || rc=$?
    same "exit code of the relinked varcelle-install --stop-service" 1 "$rc"
}

check "zip: file list" zip_files
check "zip: README and licences in CRLF, the LGPL-2.1 among them" zip_texts
check "zip: the programs import no DLL beyond Windows' own" zip_no_dll
check "zip: varcelle.exe -h under Wine prints its usage" wine_usage "$top/varcelle.exe"
check "zip: the tools' --forms return the commands' exit codes" zip_tool_commands
check "zip: the relink kit links the programs with another libusb" zip_relink
wineserver -k 2>/dev/null || true

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Every Windows program of the build must be a 64-bit PE (PE32+) that needs no DLL beyond
# those Windows itself ships, so that each .exe runs alone, and must carry the manifest that
# starts it without elevation (asInvoker). The install and uninstall tools open no console (GUI
# subsystem); every other program is a console program.
# Usage: check_windows_programs.sh BUILD_DIR OBJDUMP
set -euo pipefail
dir=$1
objdump=$2
allowed=' advapi32.dll bcrypt.dll cfgmgr32.dll comctl32.dll crypt32.dll gdi32.dll kernel32.dll msvcrt.dll newdev.dll ole32.dll oleaut32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll userenv.dll version.dll winusb.dll ws2_32.dll wintrust.dll '
count=0
bad=0
while IFS= read -r exe; do
    count=$((count + 1))
    if ! "$objdump" -f "$exe" | grep -q 'file format pei-x86-64'; then
        echo "not a PE32+ x86-64 program: $exe"
        bad=1
    fi
    if ! grep -aq 'requestedExecutionLevel level="asInvoker"' "$exe"; then
        echo "no asInvoker manifest in $exe"
        bad=1
    fi
    case $(basename "$exe") in
    varcelle-install.exe | varcelle-uninstall.exe) subsystem='(Windows GUI)' ;;
    *) subsystem='(Windows CUI)' ;;
    esac
    headers=$("$objdump" -p "$exe")
    if ! grep -q "^Subsystem.*$subsystem" <<<"$headers"; then
        echo "$exe is not of the subsystem $subsystem"
        bad=1
    fi
    while IFS= read -r dll; do
        lower=$(tr 'A-Z' 'a-z' <<<"$dll")
        if [[ "$allowed" != *" $lower "* ]]; then
            echo "$exe needs $dll, which Windows does not ship"
            bad=1
        fi
    done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
done < <(find "$dir" -name '*.exe' -not -path '*/wineprefix/*' -not -path '*/third_party/*' -not -path '*/CMakeFiles/*')
[ "$count" -gt 0 ] || { echo "no programs found in $dir"; exit 1; }
echo "$count programs checked"
exit $bad

#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test suite:
#   native   the suite built natively
#   asan     the suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan     the threaded tests under ThreadSanitizer
#   win      the suite cross-built for Windows, run under Wine
#   package  the release packages built by scripts/package.sh, checked and run
#   java     the phone library's unit tests (JUnit 5)
#   e2e      curl through varcelle-demo to the phone library as the app (needs no other suite)
# Usage: scripts/test.sh [suite...]   (all seven when none is named)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(native asan tsan win package java e2e)

bash "$root/scripts/setup.sh"

jobs=$(nproc)
# Trees of different checkouts share compiled objects through ccache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
passed=0
failed=0
failed_suites=()

configure() { # dir, cmake args...
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -G Ninja -DVARCELLE_BUILD_BENCH=OFF "$@" >"$dir.configure.log" 2>&1 ||
        { cat "$dir.configure.log"; return 1; }
}

run_ctest() { # suite name, build dir, ctest args...
    local name=$1 dir=$2
    shift 2
    local log="$dir/ctest.log"
    echo "== $name: running tests"
    # With pipefail the pipeline's status is ctest's own: tee and the filter end with 0.
    local rc=0
    ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$log" |
        { grep -vE '^ *[0-9]+/[0-9]+ Test' || true; } || rc=$?
    local line total nfail
    line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
    if [ -z "$line" ]; then
        echo "== $name: no result from ctest"
        failed=$((failed + 1))
        failed_suites+=("$name")
        return
    fi
    nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - nfail))
    failed=$((failed + nfail))
    # Either one failing fails the suite: ctest also fails for what its summary does not count.
    if [ "$rc" -ne 0 ] || [ "$nfail" -ne 0 ]; then
        [ "$rc" -ne 0 ] && echo "== $name: ctest exited with $rc"
        failed_suites+=("$name")
    fi
}

run_checks() { # suite name, script that prints one line per check and then "N passed, M failed", its arguments...
    local name=$1 script=$2
    shift 2
    local log="$root/build/$name-checks.log"
    mkdir -p "$root/build" # a fresh checkout has none yet, and tee would start before the script makes it
    echo "== $name: running checks"
    local rc=0
    bash "$script" "$@" 2>&1 | tee "$log" || rc=$?
    local line
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
    if [ -z "$line" ]; then
        echo "== $name: no result from the checks"
        failed=$((failed + 1))
        failed_suites+=("$name")
        return
    fi
    passed=$((passed + ${line%% *}))
    local nfail=${line#*, }
    nfail=${nfail%% *}
    failed=$((failed + nfail))
    if [ "$rc" -ne 0 ] || [ "$nfail" -ne 0 ]; then
        [ "$rc" -ne 0 ] && echo "== $name: the checks exited with $rc"
        failed_suites+=("$name")
    fi
}

build() { # suite name, build dir, cmake args...
    local name=$1 dir=$2
    shift 2
    mkdir -p "$(dirname "$dir")"
    echo "== $name: building in ${dir#$root/}"
    configure "$dir" "$@"
    cmake --build "$dir" -j "$jobs"
}

start_display() {
    [ -n "${DISPLAY:-}" ] && return
    # Xvfb picks a free display number and writes it to fd 3, so runs side by side never share one.
    local fifo
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    xvfb_pid=$!
    trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
    local n
    read -r -t 30 n <"$fifo" || { echo "== win: Xvfb did not start" >&2; rm -f "$fifo"; return 1; }
    rm -f "$fifo"
    export DISPLAY=:$n
}

# The tools' message boxes show Chinese text, for which Wine's own fonts have no glyphs: its
# dialog fonts link to WenQuanYi Micro Hei (installed by setup.sh). Under Xvfb there is no window
# manager, so Wine draws the window frames itself, the captions with the titles included, and
# their buttons in Marlett, which it looks for among the prefix's fonts.
prepare_wine_prefix() {
    local fonts="$WINEPREFIX/drive_c/windows/Fonts"
    [ -f "$fonts/marlett.ttf" ] || cp /usr/share/wine/fonts/marlett.ttf "$fonts/"
    grep -q '"Tahoma"=str(7):"wqy-microhei' "$WINEPREFIX/system.reg" &&
        grep -q '"Managed"="N"' "$WINEPREFIX/user.reg" && return
    local font
    for font in Tahoma "MS Shell Dlg" "MS Shell Dlg 2"; do
        wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' \
            /v "$font" /t REG_MULTI_SZ /d "wqy-microhei.ttc,WenQuanYi Micro Hei" /f >/dev/null 2>&1
    done
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
}

for suite in "${suites[@]}"; do
    case $suite in
    native)
        build native "$root/build/native"
        run_ctest native "$root/build/native" -j "$jobs"
        ;;
    asan)
        build asan "$root/build/asan" -DVARCELLE_SANITIZER=address -DCMAKE_BUILD_TYPE=Debug
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
            run_ctest asan "$root/build/asan" -j "$jobs"
        ;;
    tsan)
        build tsan "$root/build/tsan" -DVARCELLE_SANITIZER=thread -DCMAKE_BUILD_TYPE=Debug
        TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
            run_ctest tsan "$root/build/tsan" -j "$jobs" -L threaded
        ;;
    win)
        build win "$root/build/win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake"
        export WINEPREFIX="$root/build/win/wineprefix" WINEDEBUG=-all
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            echo "== win: creating the Wine prefix"
            wineboot --init >/dev/null 2>&1 || true
        fi
        prepare_wine_prefix
        wineserver -w
        start_display
        # One at a time: the Wine tests share one prefix and one wine server.
        run_ctest win "$root/build/win" -j 1
        wineserver -k 2>/dev/null || true
        ;;
    package)
        echo "== package: building the packages"
        if bash "$root/scripts/package.sh"; then
            run_checks package "$root/tests/packaging/package_checks.sh"
        else
            failed=$((failed + 1))
            failed_suites+=(package)
        fi
        ;;
    java)
        echo "== java: building the phone library and its tests"
        run_checks java "$root/phone/build.sh" "$root/build/phone" test
        ;;
    e2e)
        # Only the demo: the suite needs nothing else of the native tree.
        echo "== e2e: building varcelle-demo in build/native"
        mkdir -p "$root/build"
        configure "$root/build/native"
        cmake --build "$root/build/native" -j "$jobs" --target varcelle-demo
        echo "== e2e: building the phone library"
        bash "$root/phone/build.sh" "$root/build/phone"
        run_checks e2e "$root/tests/e2e/e2e.sh" "$root/build/native/tests/demo/varcelle-demo" "$root/build/phone"
        ;;
    *)
        echo "unknown suite: $suite" >&2
        exit 2
        ;;
    esac
done

if [ ${#failed_suites[@]} -gt 0 ]; then
    echo "failing suites: ${failed_suites[*]}"
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] && [ ${#failed_suites[@]} -eq 0 ]

#!/usr/bin/env bash
# End to end, as a user meets it: curl through varcelle-demo, whose simulated phone hands its
# accessory to the phone library's SimulatedPhone (a separate Java process), to the library's
# echo service and, through its forward service, to a web server (python3 -m http.server).
# Byte-exact by checksum, many connections at once, clients that close early, and an unplug
# with a transfer under way followed by a replug. The bridge and the library settle protocol
# version 2; a library limited to version 1 still works with the bridge; version 2's half-close
# (nc -N), a slow reader beside a fast one, and connections from the phone to an allowed port
# of the PC and to one that is not allowed.
#   tests/e2e/e2e.sh DEMO JARS_DIR
# Prints "e2e: ok NAME" or "e2e: FAIL NAME" per check and "N passed, N failed" last.
set -uo pipefail
demo=$1
jars=$2
cp_jars="$jars/varcelle-phone.jar:$jars/varcelle-phone-tools.jar"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
passed=0
failed=0
WAIT=60 # seconds; generous, the machine is shared

cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

check() { # name, command...
    local name=$1
    shift
    if "$@"; then
        echo "e2e: ok $name"
        passed=$((passed + 1))
    else
        echo "e2e: FAIL $name"
        failed=$((failed + 1))
    fi
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits until FILE holds at least N lines matching the fixed text.
wait_lines() { # file, text, n
    local deadline=$((SECONDS + WAIT))
    local n
    for (( ; ; )); do
        n=$(grep -cF -- "$2" "$1" 2>/dev/null)
        [ "${n:-0}" -lt "$3" ] || return 0
        [ $SECONDS -lt $deadline ] || { echo "e2e: waited in vain for \"$2\" x$3 in $(basename "$1")"; return 1; }
        sleep 0.1
    done
}

# Starts the Java phone with the given service arguments; sets phone_port.
start_phone() { # log, service args...
    local log=$1
    shift
    java -cp "$cp_jars" com.dorvanta.varcelle.tools.SimulatedPhone "$@" >"$log" 2>&1 &
    pids+=($!)
    wait_lines "$log" "accessory socket on" 1 || return 1
    phone_port=$(sed -n 's/^accessory socket on 127.0.0.1:\([0-9]*\)$/\1/p' "$log")
}

# Starts varcelle-demo with its keys read from a fifo that this script holds open on fd (opened
# read-write, so that neither end waits for the other); sets demo_port.
start_demo() { # log, fifo, fd, app port, more demo args...
    local log=$1 fifo=$2 fd=$3 app=$4
    shift 4
    demo_port=$(free_port)
    mkfifo "$fifo"
    eval "exec $fd<>\"\$fifo\""
    "$demo" --app-socket "127.0.0.1:$app" -p "$demo_port" "$@" <"$fifo" >"$log" 2>&1 &
    pids+=($!)
    wait_lines "$log" "listening on 127.0.0.1:$demo_port" 1
}

# One echo through curl: the echo sends curl's request back, and the request is written so that
# it reads as an HTTP response ("HTTP/1.1 200 OK ..." with the body's Content-Length), so curl
# takes back exactly the body it sent.
echo_curl() { # port, input file, output file, extra curl args...
    local port=$1 in=$2 out=$3
    shift 3
    curl -s -X 'HTTP/1.1' --request-target '200 OK' -H 'Expect:' -H 'Content-Type:' -H 'Accept:' \
        -H 'User-Agent:' --data-binary "@$in" --max-time "$WAIT" "$@" -o "$out" \
        "http://127.0.0.1:$port/"
}

same() { cmp -s "$1" "$2"; }

echo_once() { # port, size
    head -c "$2" /dev/urandom >"$work/e1.in"
    echo_curl "$1" "$work/e1.in" "$work/e1.out" || { echo "e2e: curl ended with $?"; return 1; }
    same "$work/e1.in" "$work/e1.out"
}

echo_many() { # port, clients, size
    local i p ok=0 list=()
    for i in $(seq "$2"); do
        head -c "$3" /dev/urandom >"$work/m$i.in"
        echo_curl "$1" "$work/m$i.in" "$work/m$i.out" &
        list+=($!)
    done
    for p in "${list[@]}"; do wait "$p" || ok=1; done
    for i in $(seq "$2"); do same "$work/m$i.in" "$work/m$i.out" || ok=1; done
    return $ok
}

# Clients that give up once the reply's headers arrive (its length is above --max-filesize),
# while their upload is still under way; the bridge and the phone go on serving.
echo_early_closes() { # port, clients
    local i p list=()
    head -c 4000000 /dev/urandom >"$work/big.in"
    for i in $(seq "$2"); do
        echo_curl "$1" "$work/big.in" /dev/null --max-filesize 1000 &
        list+=($!)
    done
    local rc ok=0
    for p in "${list[@]}"; do
        wait "$p"
        rc=$?
        [ $rc -eq 63 ] || { echo "e2e: an early-closing curl ended with $rc, not 63"; ok=1; }
    done
    return $ok
}

# The cable is pulled while a slow upload is under way: curl fails, the phone sees the end of
# its accessory, and after a replug the echo works again.
unplug_during_transfer() { # port, demo log, phone log, fd of the demo's keys
    local port=$1 dlog=$2 plog=$3 keys=$4
    head -c 50000000 /dev/zero >"$work/slow.in"
    local opened
    opened=$(grep -c "opened" "$dlog")
    echo_curl "$port" "$work/slow.in" /dev/null --limit-rate 1M &
    local slow=$!
    wait_lines "$dlog" "opened" $((opened + 1)) || return 1
    echo >&"$keys"
    local rc=0
    wait "$slow" && { echo "e2e: the upload went on after the unplug"; rc=1; }
    wait_lines "$dlog" "phone unplugged" 1 || rc=1
    wait_lines "$plog" "unplugged: the accessory's input ended" 1 || rc=1
    echo >&"$keys"
    wait_lines "$dlog" "listening on 127.0.0.1:$port" 2 || rc=1
    wait_lines "$plog" "plugged in" 2 || rc=1
    echo_once "$port" 3000000 || { echo "e2e: no echo after the replug"; rc=1; }
    return $rc
}

no_library_errors() { # phone log
    ! grep -E "Exception|damaged input|unknown command" "$1"
}

# ---- the echo service ----
if start_phone "$work/phone-echo.log" --echo && start_demo "$work/demo-echo.log" "$work/keys-echo" 7 "$phone_port"; then
    check "echo: the bridge and the library settle version 2" \
        wait_lines "$work/phone-echo.log" "protocol version 2" 1
    check "echo: 10 MB byte-exact" echo_once "$demo_port" 10000000
    check "echo: 1 byte" echo_once "$demo_port" 1
    check "echo: 32 clients at once, 1 MB each, byte-exact" echo_many "$demo_port" 32 1000000
    check "echo: 16 clients closing early mid-upload" echo_early_closes "$demo_port" 16
    check "echo: byte-exact after the early closes" echo_once "$demo_port" 5000000
    check "echo: unplug during a transfer, replug, echo again" \
        unplug_during_transfer "$demo_port" "$work/demo-echo.log" "$work/phone-echo.log" 7
    check "echo: no errors in the phone's log" no_library_errors "$work/phone-echo.log"
    exec 7>&-
else
    check "echo: phone and demo start" false
fi

# ---- the forward service, to a web server ----
mkdir -p "$work/www"
head -c 20000000 /dev/urandom >"$work/www/big.bin"
head -c 1000000 /dev/urandom >"$work/www/mid.bin"
echo "<h1>served on the PC, fetched through the phone library</h1>" >"$work/www/index.html"
web_port=$(free_port)
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$work/www" >"$work/web.log" 2>&1 &
pids+=($!)

get() { # port, path, output
    curl -s -f --max-time "$WAIT" -o "$3" "http://127.0.0.1:$1$2"
}

forward_get_big() {
    get "$1" /big.bin "$work/big.out" && same "$work/www/big.bin" "$work/big.out"
}

forward_many() { # port, clients
    local i p ok=0 list=()
    for i in $(seq "$2"); do
        get "$1" /mid.bin "$work/f$i.out" &
        list+=($!)
    done
    for p in "${list[@]}"; do wait "$p" || ok=1; done
    for i in $(seq "$2"); do same "$work/www/mid.bin" "$work/f$i.out" || ok=1; done
    return $ok
}

# Clients that stop reading after 1000 bytes of a 20 MB download and close.
forward_early_closes() { # port, clients
    local i p ok=0 list=()
    for i in $(seq "$2"); do
        (curl -s --max-time "$WAIT" "http://127.0.0.1:$1/big.bin" | head -c 1000 >"$work/h$i.out") &
        list+=($!)
    done
    for p in "${list[@]}"; do wait "$p"; done
    for i in $(seq "$2"); do
        [ "$(head -c 1000 "$work/www/big.bin" | cksum)" = "$(cksum <"$work/h$i.out")" ] || ok=1
    done
    return $ok
}

wait_web() {
    local deadline=$((SECONDS + WAIT))
    until curl -s -o /dev/null "http://127.0.0.1:$web_port/"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

if wait_web && start_phone "$work/phone-fwd.log" --forward "127.0.0.1:$web_port" &&
    start_demo "$work/demo-fwd.log" "$work/keys-fwd" 8 "$phone_port"; then
    check "forward: 20 MB download byte-exact" forward_get_big "$demo_port"
    check "forward: 24 clients at once, 1 MB each, byte-exact" forward_many "$demo_port" 24
    check "forward: 8 clients closing early mid-download" forward_early_closes "$demo_port" 8
    check "forward: 20 MB download byte-exact after the early closes" forward_get_big "$demo_port"
    check "forward: no errors in the phone's log" no_library_errors "$work/phone-fwd.log"
    exec 8>&-
else
    check "forward: web server, phone and demo start" false
fi

# ---- version 2 with its tools: half-close, slow readers, connections from the phone ----

# Starts tests/e2e/answer_server.py in MODE; sets answer_port.
start_answer() { # log, mode
    python3 "$here/answer_server.py" "$2" >"$1" 2>&1 &
    pids+=($!)
    wait_lines "$1" "listening on" 1 || return 1
    answer_port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$1")
}

# nc -N ends its sending at the end of its input and waits for the answer, which the server
# sends only then: the half-close passes the bridge and the forward service.
half_close_nc() { # port, size
    head -c "$2" /dev/urandom >"$work/hc.in"
    nc -N 127.0.0.1 "$1" <"$work/hc.in" >"$work/hc.out" || { echo "e2e: nc ended with $?"; return 1; }
    [ "$(sha256sum <"$work/hc.in" | cut -d' ' -f1)" = "$(cat "$work/hc.out")" ] ||
        { echo "e2e: answer \"$(head -c 80 "$work/hc.out")\""; return 1; }
}

half_close_many() { # port, clients, size
    local i p ok=0 list=()
    for i in $(seq "$2"); do
        head -c "$3" /dev/urandom >"$work/hm$i.in"
        nc -N 127.0.0.1 "$1" <"$work/hm$i.in" >"$work/hm$i.out" &
        list+=($!)
    done
    for p in "${list[@]}"; do wait "$p" || ok=1; done
    for i in $(seq "$2"); do
        [ "$(sha256sum <"$work/hm$i.in" | cut -d' ' -f1)" = "$(cat "$work/hm$i.out")" ] || ok=1
    done
    return $ok
}

# A client reading at 2 MB/s beside one at full speed, through the forward service, 20 MB each:
# the slow one (10 s at least) is neither closed nor loses a byte, and the fast one is not held
# up by it (it ends first).
slow_beside_fast() { # port
    curl -s -f --max-time "$WAIT" --limit-rate 2M -o "$work/slow.out" "http://127.0.0.1:$1/big.bin" &
    local slow=$!
    local rc=0
    sleep 0.5 # the slow one is under way
    get "$1" /big.bin "$work/fast.out" || { echo "e2e: the fast download failed"; rc=1; }
    kill -0 "$slow" 2>/dev/null || { echo "e2e: the slow download was over before the fast one"; rc=1; }
    wait "$slow" || { echo "e2e: the slow download failed"; rc=1; }
    same "$work/www/big.bin" "$work/slow.out" && same "$work/www/big.bin" "$work/fast.out" || rc=1
    return $rc
}

# A client that reads nothing for 10 s (far past version 1's one-second close) and then reads
# everything; a download meanwhile is not held up by it.
paused_reader() { # port
    python3 - "$1" "$work/paused.out" <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
first = s.recv(1000)
time.sleep(10)
with open(sys.argv[2], "wb") as out:
    out.write(first)
    while True:
        data = s.recv(1 << 16)
        if not data:
            break
        out.write(data)
PY
    local paused=$! rc=0
    sleep 1
    get "$1" /mid.bin "$work/during.out" && same "$work/www/mid.bin" "$work/during.out" ||
        { echo "e2e: the download beside the paused reader failed"; rc=1; }
    kill -0 "$paused" 2>/dev/null || { echo "e2e: the paused reader was over before the other download"; rc=1; }
    wait "$paused" || { echo "e2e: the paused reader failed"; rc=1; }
    # The body behind the headers is the file.
    python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); sys.stdout.buffer.write(d[d.index(b"\r\n\r\n")+4:])' \
        "$work/paused.out" >"$work/paused.body"
    same "$work/www/big.bin" "$work/paused.body" || rc=1
    return $rc
}

reverse_allowed() { # phone log, port
    wait_lines "$1" "reverse $2: " 1 || return 1
    grep -qF "reverse $2: 3000000 bytes back" "$1" && same "$work/rev.in" "$work/rev.out"
}

reverse_refused() { # phone log, port
    wait_lines "$1" "reverse $2: " 1 || return 1
    grep -qF "reverse $2: failed: the PC refused the connection to its port $2" "$1"
}

# A library limited to version 1 with this bridge: the probe draws its CLOSE, and version 1 it is.
if start_phone "$work/phone-v1.log" --v1 --echo && start_demo "$work/demo-v1.log" "$work/keys-v1" 9 "$phone_port"; then
    check "v1 app: 5 MB echo byte-exact" echo_once "$demo_port" 5000000
    check "v1 app: the library speaks version 1" grep -qF "protocol version 1" "$work/phone-v1.log"
    check "v1 app: no errors in the phone's log" no_library_errors "$work/phone-v1.log"
    exec 9>&-
else
    check "v1 app: phone and demo start" false
fi

if start_answer "$work/digest.log" digest && start_phone "$work/phone-hc.log" --forward "127.0.0.1:$answer_port" &&
    start_demo "$work/demo-hc.log" "$work/keys-hc" 10 "$phone_port"; then
    check "v2: nc -N gets the answer sent after its half-close (1 byte)" half_close_nc "$demo_port" 1
    check "v2: nc -N gets the answer sent after its half-close (8 MB)" half_close_nc "$demo_port" 8000000
    check "v2: 16 nc -N clients at once, 500 kB each" half_close_many "$demo_port" 16 500000
    check "v2: no errors in the phone's log" no_library_errors "$work/phone-hc.log"
    exec 10>&-
else
    check "v2: half-close server, phone and demo start" false
fi

if [ -n "${phone_port:-}" ] && wait_web && start_phone "$work/phone-slow.log" --forward "127.0.0.1:$web_port" &&
    start_demo "$work/demo-slow.log" "$work/keys-slow" 11 "$phone_port"; then
    check "v2: a 2 MB/s reader beside a full-speed one, both byte-exact" slow_beside_fast "$demo_port"
    check "v2: a reader paused for 10 s gets all 20 MB, a download meanwhile is not held up" \
        paused_reader "$demo_port"
    check "v2: the bridge closed no client for not reading" \
        bash -c "! grep -F 'not reading' '$work/demo-slow.log'"
    exec 11>&-
else
    check "v2: slow readers: phone and demo start" false
fi

head -c 3000000 /dev/urandom >"$work/rev.in"
refused_port=$(free_port)
if start_answer "$work/rev-echo.log" echo &&
    start_phone "$work/phone-rev.log" --reverse "$answer_port:$work/rev.in:$work/rev.out" \
        --reverse "$refused_port:$work/rev.in:$work/rev-refused.out" --echo &&
    start_demo "$work/demo-rev.log" "$work/keys-rev" 12 "$phone_port" -r "$answer_port"; then
    check "v2: the phone reaches an allowed port of the PC, 3 MB echoed byte-exact" \
        reverse_allowed "$work/phone-rev.log" "$answer_port"
    check "v2: the phone is refused a port not allowed" reverse_refused "$work/phone-rev.log" "$refused_port"
    check "v2: the PC logged the refusal" grep -q "$refused_port" "$work/demo-rev.log"
    check "v2: the phone's echo still serves the PC" echo_once "$demo_port" 1000000
    exec 12>&-
else
    check "v2: reverse: server, phone and demo start" false
fi

if [ "$failed" -ne 0 ]; then
    for f in "$work"/*.log; do
        echo "---- $(basename "$f") (last lines)"
        tail -n 30 "$f"
    done
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

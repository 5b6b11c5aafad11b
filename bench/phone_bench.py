#!/usr/bin/env python3
"""The phone library as the app, beside the simulator's own C++ apps, through varcelle-demo.

On the ideal link (the demo's default), in one run: throughput from the PC to the phone and back
through each app's forward service to a local sink or source server, and the round trip of a
small echo (p50, p99). Prints a table, and last the library alone over an accessory in memory
(tools/LinkBench): the ceiling of its own frame handling, with nothing else in the way, in protocol
version 1 and in version 2.

    bench/phone_bench.py DEMO JARS_DIR [MB per throughput run]
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import threading
import time

DEMO, JARS = sys.argv[1], sys.argv[2]
MEGABYTES = int(sys.argv[3]) if len(sys.argv) > 3 else 200
TOTAL = MEGABYTES * 1000 * 1000
CHUNK = 1 << 16
ECHO_ROUNDS = 2000
ECHO_SIZE = 64
WAIT = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listener():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


class Sink:
    """Takes every connection's bytes; counts them per connection."""

    def __init__(self):
        self.sock = listener()
        self.done = threading.Event()
        self.received = 0
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.take, args=(c,), daemon=True).start()

    def take(self, c):
        n = 0
        while True:
            b = c.recv(1 << 20)
            if not b:
                break
            n += len(b)
            if n >= TOTAL:
                self.received = n
                self.done.set()
        c.close()


class Source:
    """Sends TOTAL bytes to every connection, then closes it."""

    def __init__(self):
        self.sock = listener()
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        block = os.urandom(1 << 20)
        while True:
            c, _ = self.sock.accept()
            threading.Thread(target=self.give, args=(c, block), daemon=True).start()

    def give(self, c, block):
        sent = 0
        try:
            while sent < TOTAL:
                n = min(len(block), TOTAL - sent)
                c.sendall(block[:n])
                sent += n
        except OSError:
            pass
        c.close()


def wait_line(proc_log, pattern):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        with open(proc_log) as f:
            m = re.search(pattern, f.read())
        if m:
            return m
        time.sleep(0.05)
    raise RuntimeError("no %r in %s" % (pattern, proc_log))


procs = []


def start(args, log):
    f = open(log, "w")
    p = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.PIPE)
    procs.append(p)
    return p


def java_phone(service, log):
    cp = os.path.join(JARS, "varcelle-phone.jar") + ":" + os.path.join(JARS, "varcelle-phone-tools.jar")
    start(["java", "-cp", cp, "com.dorvanta.varcelle.tools.SimulatedPhone"] + service, log)
    return int(wait_line(log, r"accessory socket on 127\.0\.0\.1:(\d+)").group(1))


def demo(app_args, log):
    port = free_port()
    start([DEMO] + app_args + ["-p", str(port)], log)
    wait_line(log, r"listening on 127\.0\.0\.1:%d" % port)
    return port


def upload(port, sink):
    sink.done.clear()
    block = os.urandom(CHUNK)
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.perf_counter()
    sent = 0
    while sent < TOTAL:
        s.sendall(block)
        sent += len(block)
    if not sink.done.wait(WAIT):
        raise RuntimeError("the sink did not get everything")
    t = time.perf_counter() - t0
    s.close()
    return TOTAL / t / 1e6


def download(port):
    s = socket.create_connection(("127.0.0.1", port))
    t0 = time.perf_counter()
    n = 0
    while n < TOTAL:
        b = s.recv(1 << 20)
        if not b:
            break
        n += len(b)
    t = time.perf_counter() - t0
    s.close()
    if n < TOTAL:
        raise RuntimeError("download ended after %d bytes" % n)
    return TOTAL / t / 1e6


def echo_rtt(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    msg = b"x" * ECHO_SIZE
    times = []
    for i in range(ECHO_ROUNDS + 100):
        t0 = time.perf_counter()
        s.sendall(msg)
        got = 0
        while got < ECHO_SIZE:
            got += len(s.recv(ECHO_SIZE - got))
        if i >= 100:  # the first rounds warm the JIT and the caches
            times.append(time.perf_counter() - t0)
    s.close()
    times.sort()
    return statistics.median(times) * 1e6, times[int(len(times) * 0.99)] * 1e6


def main():
    logs = os.environ.get("BENCH_LOGS", "/tmp")
    sink, source = Sink(), Source()
    sink_port, source_port = sink.sock.getsockname()[1], source.sock.getsockname()[1]
    rows = []
    try:
        apps = [
            ("C++ simulated app", lambda target, name: demo(["--forward", target], name),
             lambda name: demo(["--echo"], name)),
            ("Java library", lambda target, name: demo(["--app-socket", "127.0.0.1:%d" % java_phone(
                ["--forward", target], name + ".phone")], name),
             lambda name: demo(["--app-socket", "127.0.0.1:%d" % java_phone(["--echo"], name + ".phone")], name)),
        ]
        for label, forward, echo in apps:
            tag = label.split()[0].replace("+", "p").lower()
            up_port = forward("127.0.0.1:%d" % sink_port, os.path.join(logs, "bench-%s-up.log" % tag))
            down_port = forward("127.0.0.1:%d" % source_port, os.path.join(logs, "bench-%s-down.log" % tag))
            echo_port = echo(os.path.join(logs, "bench-%s-echo.log" % tag))
            up = upload(up_port, sink)
            down = download(down_port)
            p50, p99 = echo_rtt(echo_port)
            rows.append((label, up, down, p50, p99))
    finally:
        for p in procs:
            p.kill()
            p.wait()
    print("varcelle-demo on the ideal link, %d MB per direction, 1 connection; echo of %d bytes x %d"
          % (MEGABYTES, ECHO_SIZE, ECHO_ROUNDS))
    print("%-20s %14s %14s %14s %14s" % ("app", "PC->phone MB/s", "phone->PC MB/s", "echo p50 us", "echo p99 us"))
    for label, up, down, p50, p99 in rows:
        print("%-20s %14.1f %14.1f %14.0f %14.0f" % (label, up, down, p50, p99))
    # The library's own ceiling, without the bridge, the simulator or sockets: an accessory in memory.
    cp = os.path.join(JARS, "varcelle-phone.jar") + ":" + os.path.join(JARS, "varcelle-phone-tools.jar")
    alone = subprocess.run(["java", "-cp", cp, "com.dorvanta.varcelle.tools.LinkBench", str(MEGABYTES)],
                           capture_output=True, text=True, check=True).stdout
    figures = {a + b: c for a, b, c in re.findall(r"(phone-in|phone-out)( v2)? MB/s ([0-9.]+)", alone)}
    print("%-20s %14s %14s %14s %14s" % ("Java, in memory", figures["phone-in"], figures["phone-out"], "-", "-"))
    print("%-20s %14s %14s %14s %14s" % ("Java, in memory, v2", figures["phone-in v2"], figures["phone-out v2"],
                                         "-", "-"))


main()

#!/usr/bin/env python3
"""A TCP server on 127.0.0.1 for the end-to-end checks, one thread per client.

    answer_server.py digest   read the request to its end, then answer with its SHA-256 (hex)
                              and close: it answers only after the client's half-close
    answer_server.py echo     send every byte back; at the end of the input, end the sending too

Prints "listening on 127.0.0.1:PORT" (a free port) once it accepts.
"""
import hashlib
import socket
import socketserver
import sys


class Digest(socketserver.BaseRequestHandler):
    def handle(self):
        h = hashlib.sha256()
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            h.update(data)
        self.request.sendall(h.hexdigest().encode() + b"\n")


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            self.request.sendall(data)
        self.request.shutdown(socket.SHUT_WR)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    handler = {"digest": Digest, "echo": Echo}.get(sys.argv[1] if len(sys.argv) > 1 else "")
    if handler is None:
        sys.exit("usage: answer_server.py digest|echo")
    with Server(("127.0.0.1", 0), handler) as server:
        print("listening on 127.0.0.1:%d" % server.server_address[1], flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A check that finds no update: the whole update.exe console process, wall time, over TCP (update-server's
latest release is the installed version) and over HTTP (nginx serves the installed version file). The figure
to keep is below 100 ms; the plain figure beside it is the same question asked plainly (one protocol request
and reply in this process; one curl of the version file).

BENCH_RUNS (3) sets the number of runs (at least 5 are made, the median is printed)."""

import os
import shutil
import socket
import struct
import subprocess
import time

import benchlib as b

LIMIT = 0.100


def plain_tcp_check(port):
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        payload = b.text_field("1.0.0", 32) + b.text_field("1", 32) + struct.pack("<i", 1) + b"\0" * 16
        sock.sendall(b.HEADER.pack(b.MAGIC, len(payload), 2, 1, 0) + payload)
        head = b""
        while len(head) < b.HEADER.size:
            head += sock.recv(b.HEADER.size - len(head))
        length = b.HEADER.unpack(head)[1]
        body = b""
        while len(body) < length:
            body += sock.recv(length - len(body))
    return time.perf_counter() - started


def print_figure(name, tool, plain):
    value = b.median(tool)
    print("%s: update.exe %.1f ms, %s %.1f ms  [runs: %s]" % (
        name, value * 1000, "plain request", b.median(plain) * 1000, " ".join("%.1f" % (s * 1000) for s in tool)))
    print("LIMIT %s %.1f ms of %.0f ms: %s" % (name, value * 1000, LIMIT * 1000, "ok" if value < LIMIT else "OVER"))


def compare(app, count, transport, plain_seconds):
    """count update.exe console runs that must find no update, each beside one plain check; prints the figure."""
    tool, plain = [], []
    for _ in range(count):
        app.clear_log()
        wall, _, out = app.run_console()
        if '"update":false' not in out:
            raise RuntimeError("expected no update over %s:\n%s" % (transport.upper(), out))
        tool.append(wall)
        plain.append(plain_seconds())
    print_figure("no-update-check " + transport, tool, plain)


def main():
    count = max(b.runs(), 5)
    with b.temp_root("bench-check-") as tmp:
        app = b.Installation(tmp, "app")
        b.write_file(os.path.join(app.path, "md5.txt"), b"")
        b.tcp_release_folder(os.path.join(tmp, "releases"), "1.0.0")
        b.write_file(os.path.join(tmp, "releases", "1", "1.0.0", "readme.txt"), b"readme")
        with b.UpdateServer(os.path.join(tmp, "releases")) as server:
            app.use_tcp(server.port)
            compare(app, count, "tcp", lambda: plain_tcp_check(server.port))

        web = os.path.join(tmp, "web", "app")
        b.write_file(os.path.join(web, "update.ini"), b"[Version]\nVersion=1.0.0\nFolder=1.0.0\n")
        with b.Nginx(os.path.join(tmp, "web"), os.path.join(tmp, "nginx")) as nginx:
            app.use_http(nginx.url("app/"))
            compare(app, count, "http", lambda: b.timed(lambda: subprocess.run(
                ["curl", "-sSf", "-o", "/dev/null", nginx.url("app/update.ini")], check=True)))


if __name__ == "__main__":
    main()

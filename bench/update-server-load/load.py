#!/usr/bin/env python3
"""Load bench of update-server against nginx serving the same files to the same number of clients.

Each client connects, asks for the release as update.exe does (update-server: a version check, then one file
request after the other; nginx: one keep-alive GET per file) and checks every file's MD5. Printed per client
count: throughput of both servers and their ratio, failed clients, peak RSS during the run and RSS once the
clients have gone, connect time p50/p99. Then the time of a version check of a 1 GB release with a kept older
version. The clients run in several processes so that they are not what limits the figures.

    bench/update-server-load/load.py --bin-dir build/bin [--clients 1,10,100,500,1000] [--threads 1]
"""
import argparse
import asyncio
import hashlib
import multiprocessing
import os
import resource
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

MAGIC = 0x12345678
CMD_VERSION, CMD_FILE = 2, 3
CMD_VERSION_REPLY, CMD_FILE_DATA, CMD_ERROR = 0x8002, 0x8003, 0xFFFF
PROJECT_TYPE = 2
HEADER = struct.Struct("<IIIII")


def text_field(text, width):
    raw = text.encode()[: width - 1]
    return raw + b"\0" * (width - len(raw))


def read_field(raw):
    return raw.split(b"\0", 1)[0].decode()


def packet(command, payload):
    return HEADER.pack(MAGIC, len(payload), command, PROJECT_TYPE, 0) + payload


def version_request(version):
    return packet(CMD_VERSION, text_field(version, 32) + text_field("1", 32) + struct.pack("<i", PROJECT_TYPE) +
                  b"\0" * 16)


def file_request(path, name):
    return packet(CMD_FILE, text_field(path, 128) + text_field(name, 32) + b"\0" * 16)


class ClientFailed(Exception):
    pass


class TcpClient(asyncio.Protocol):
    """update.exe's side of the protocol: packets parsed as they come, file blocks hashed on the fly."""

    def __init__(self):
        self.buffer = bytearray()
        self.waiter = None
        self.transport = None
        self.closed = False
        self.mode = None
        self.md5 = None
        self.received = 0
        self.reply = None
        self.block_left = 0
        self.block_is_last = False

    def connection_made(self, transport):
        self.transport = transport

    def connection_lost(self, exc):
        self.closed = True
        self._wake(ClientFailed("connection closed"))

    def _wake(self, result):
        if self.waiter and not self.waiter.done():
            if isinstance(result, Exception):
                self.waiter.set_exception(result)
            else:
                self.waiter.set_result(result)

    def data_received(self, data):
        # Headers are gathered in the small buffer; a file block's bytes go straight into the digest.
        view = memoryview(data)
        pos, end = 0, len(data)
        while pos < end:
            if self.block_left:
                take = min(self.block_left, end - pos)
                self.md5.update(view[pos:pos + take])
                self.received += take
                self.block_left -= take
                pos += take
                if self.block_left == 0 and self.block_is_last:
                    self._wake(True)
                continue
            buffer = self.buffer
            want = 20
            if len(buffer) >= 20:
                magic, length, command, _, _ = HEADER.unpack_from(buffer)
                if magic != MAGIC:
                    return self._wake(ClientFailed("wrong magic"))
                want = 20 + (173 if command == CMD_FILE_DATA else length)
            if len(buffer) < want:
                take = min(want - len(buffer), end - pos)
                buffer += view[pos:pos + take]
                pos += take
                if len(buffer) < want:
                    return
                if want == 20:
                    continue
            magic, length, command, _, _ = HEADER.unpack_from(buffer)
            if command == CMD_FILE_DATA:
                self.block_left, = struct.unpack_from("<I", buffer, 20 + 164)
                self.block_is_last = buffer[20 + 168] != 0
                buffer.clear()
                if self.block_left == 0 and self.block_is_last:
                    self._wake(True)
                continue
            payload = bytes(buffer[20:])
            buffer.clear()
            if command == CMD_ERROR:
                return self._wake(ClientFailed("error packet"))
            if command == CMD_VERSION_REPLY and self.mode == "version":
                self.reply = payload
                self._wake(True)

    async def ask(self, data, mode):
        self.mode = mode
        self.waiter = asyncio.get_running_loop().create_future()
        self.transport.write(data)
        return await self.waiter


class HttpClient(asyncio.Protocol):
    def __init__(self):
        self.buffer = bytearray()
        self.waiter = None
        self.transport = None
        self.remaining = None
        self.md5 = None
        self.received = 0

    def connection_made(self, transport):
        self.transport = transport

    def connection_lost(self, exc):
        if self.waiter and not self.waiter.done():
            self.waiter.set_exception(ClientFailed("connection closed"))

    def data_received(self, data):
        if self.remaining is None:
            self.buffer += data
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return
            head = bytes(self.buffer[:end]).decode("latin-1").split("\r\n")
            if " 200 " not in head[0]:
                self.waiter.set_exception(ClientFailed(head[0]))
                return
            length = next(int(h.split(":", 1)[1]) for h in head if h.lower().startswith("content-length:"))
            self.remaining = length
            data = bytes(self.buffer[end + 4:])
            self.buffer.clear()
        take = data[:self.remaining]
        self.md5.update(take)
        self.received += len(take)
        self.remaining -= len(take)
        if self.remaining == 0:
            self.remaining = None
            self.waiter.set_result(True)

    async def get(self, path):
        self.md5 = hashlib.md5()
        self.waiter = asyncio.get_running_loop().create_future()
        self.transport.write(f"GET /{path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
        await self.waiter
        return self.md5.hexdigest()


async def one_client(kind, port, files, version_folder, timeout):
    """Returns (connect seconds, bytes, error text or None)."""
    loop = asyncio.get_running_loop()
    started = time.perf_counter()
    try:
        transport, client = await asyncio.wait_for(
            loop.create_connection(TcpClient if kind == "tcp" else HttpClient, "127.0.0.1", port), timeout)
    except Exception as error:  # noqa: BLE001 - every failure counts, whatever it is
        return time.perf_counter() - started, 0, f"connect: {error!r}"
    connected = time.perf_counter() - started
    transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if kind == "tcp":
            await asyncio.wait_for(client.ask(version_request("0.1"), "version"), timeout)
            count, = struct.unpack_from("<I", client.reply, 53)
            listed = {}
            for i in range(count):
                entry = client.reply[57 + 180 * i:57 + 180 * (i + 1)]
                listed[read_field(entry[128:160])] = read_field(entry[:128])
            if set(listed) != set(files):
                return connected, 0, "version reply lists other files"
            for name, digest in files.items():
                client.md5 = hashlib.md5()
                await asyncio.wait_for(client.ask(file_request(listed[name], name), "file"), timeout)
                if client.md5.hexdigest() != digest:
                    return connected, client.received, f"{name}: wrong MD5"
        else:
            for name, digest in files.items():
                if await asyncio.wait_for(client.get(f"{version_folder}/{name}"), timeout) != digest:
                    return connected, client.received, f"{name}: wrong MD5"
        return connected, client.received, None
    except Exception as error:  # noqa: BLE001
        return connected, client.received, repr(error)
    finally:
        transport.close()


def client_process(arguments):
    kind, port, files, version_folder, count, start_at, timeout = arguments

    async def run():
        await asyncio.sleep(max(0.0, start_at - time.time()))
        return await asyncio.gather(*(one_client(kind, port, files, version_folder, timeout) for _ in range(count)))

    began = time.time()
    results = asyncio.run(run())
    return max(began, start_at), time.time(), results


def rss_kib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as status:
                total += next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def run_load(kind, port, server_pids, files, version_folder, clients, processes, timeout):
    """server_pids: a function giving the server's processes (nginx starts its worker after the master)."""
    share = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    share = [s for s in share if s > 0]
    start_at = time.time() + 0.5
    pids = server_pids()
    cpu_before = cpu_seconds(pids)
    peak = 0
    with multiprocessing.Pool(len(share)) as pool:
        pending = pool.map_async(client_process,
                                 [(kind, port, files, version_folder, s, start_at, timeout) for s in share])
        while not pending.ready():
            peak = max(peak, rss_kib(pids))
            pending.wait(0.02)
        parts = pending.get()
    began = min(p[0] for p in parts)
    ended = max(p[1] for p in parts)
    cpu = cpu_seconds(pids) - cpu_before
    results = [r for p in parts for r in p[2]]
    # Time for the server to notice the clients have gone and hand memory back.
    time.sleep(2.5)
    after = rss_kib(pids)
    connects = sorted(r[0] for r in results)
    failures = [r[2] for r in results if r[2]]
    total = sum(r[1] for r in results)
    return {
        "mbps": total / (ended - began) / 1e6,
        "cpu_pct": 100 * cpu / (ended - began),
        "failures": len(failures),
        "why": failures[:3],
        "peak_mib": peak / 1024,
        "after_mib": after / 1024,
        "connect_p50_ms": 1000 * connects[len(connects) // 2],
        "connect_p99_ms": 1000 * connects[min(len(connects) - 1, int(len(connects) * 0.99))],
    }


def best(kept, new):
    """The faster run's figures; failures and memory peaks of every run count."""
    if kept is None:
        return new
    chosen = dict(new if new["mbps"] > kept["mbps"] else kept)
    chosen["failures"] = kept["failures"] + new["failures"]
    chosen["why"] = (kept["why"] + new["why"])[:3]
    chosen["peak_mib"] = max(kept["peak_mib"], new["peak_mib"])
    chosen["after_mib"] = max(kept["after_mib"], new["after_mib"])
    return chosen


def write_release(root, version, files, seed_bytes=None):
    folder = os.path.join(root, "2", version)
    os.makedirs(folder, exist_ok=True)
    digests = {}
    for name, size in files:
        data = seed_bytes(name, size) if seed_bytes else os.urandom(size)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        digests[name] = hashlib.md5(data).hexdigest()
    with open(os.path.join(root, "2", "latest.txt"), "w") as f:
        f.write(version + "\n")
    return digests


def wait_listening(process, log):
    line = process.stdout.readline().decode()
    if not line.startswith("listening on "):
        with open(log) as f:
            raise SystemExit(f"update-server did not start: {line!r} {f.read()[-2000:]}")
    return int(line.rsplit(":", 1)[1])


def start_update_server(bin_dir, root, threads):
    """UPDATE_SERVER_ARGS adds options (say "--block-size 65536"); its log goes to <root>.log."""
    extra = os.environ.get("UPDATE_SERVER_ARGS", "").split()
    log = open(root + ".log", "wb")
    process = subprocess.Popen([os.path.join(bin_dir, "update-server"), "--port", "0", "--threads", str(threads),
                                "--quiet"] + extra + [root], stdout=subprocess.PIPE, stderr=log)
    log.close()
    return process, wait_listening(process, root + ".log")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_nginx(root, work, workers):
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""{'user root;' if os.geteuid() == 0 else ''}
worker_processes {workers};
error_log {work}/error.log;
pid {work}/nginx.pid;
worker_rlimit_nofile {resource.getrlimit(resource.RLIMIT_NOFILE)[1]};
events {{ worker_connections 8192; }}
http {{
    access_log off;
    sendfile on;
    tcp_nodelay on;
    keepalive_requests 100000;
    default_type application/octet-stream;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {root}/2;
    }}
}}
""")
    process = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work, "-g", "daemon off;"],
                               stderr=subprocess.PIPE)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return process, port
        except OSError:
            time.sleep(0.02)
    raise SystemExit("nginx did not start: " + process.stderr.read().decode())


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def version_check_times(port, version, rounds):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        times = []
        for _ in range(rounds):
            began = time.perf_counter()
            s.sendall(version_request(version))
            data = b""
            while len(data) < 20 or len(data) < 20 + struct.unpack_from("<I", data, 4)[0]:
                chunk = s.recv(1 << 16)
                if not chunk:
                    raise SystemExit("version check: connection closed")
                data += chunk
            times.append(time.perf_counter() - began)
            if struct.unpack_from("<I", data, 8)[0] != CMD_VERSION_REPLY:
                raise SystemExit("version check: no version reply")
    times.sort()
    return times


def idle_client_kib(port, pid, count):
    before = rss_kib([pid])
    sockets = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    beat = packet(1, struct.pack("<q", 0))
    for s in sockets:
        s.sendall(beat)
    for s in sockets:
        if len(s.recv(64)) < 20:
            raise SystemExit("idle clients: no heartbeat reply")
    grown = rss_kib([pid]) - before
    for s in sockets:
        s.close()
    return grown / count


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--clients", default="1,10,100,500,1000")
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--file-size", type=int, default=1024 * 1024)
    parser.add_argument("--big-file-mib", type=int, default=200, help="0: no one-big-file run")
    parser.add_argument("--big-clients", default="1,10,100")
    parser.add_argument("--threads", type=int, default=1, help="update-server threads = nginx workers")
    parser.add_argument("--processes", type=int, default=max(1, min(8, (os.cpu_count() or 2) - 2)))
    parser.add_argument("--release-gib", type=float, default=1.0, help="release size of the version-check run")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--repeat", type=int, default=2,
                        help="runs per client count, each server in turn; the best throughput of each is shown")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="update-server-load-")
    rows = []
    try:
        scenarios = [("20 files" if args.files == 20 else f"{args.files} files",
                      [(f"f{i:02d}.bin", args.file_size) for i in range(args.files)],
                      [int(c) for c in args.clients.split(",") if c])]
        if args.big_file_mib > 0:
            scenarios.append((f"one {args.big_file_mib} MiB file", [("big.bin", args.big_file_mib << 20)],
                              [int(c) for c in args.big_clients.split(",") if c]))
        for title, layout, counts in scenarios:
            root = os.path.join(work, "release")
            shutil.rmtree(root, ignore_errors=True)
            files = write_release(root, "2.0", layout)
            ours, our_port = start_update_server(args.bin_dir, root, args.threads)
            os.makedirs(os.path.join(work, "nginx"), exist_ok=True)
            nginx, nginx_port = start_nginx(root, os.path.join(work, "nginx"), args.threads)

            def nginx_pids():
                return [nginx.pid] + children_of(nginx.pid)

            try:
                for clients in counts:
                    processes = min(args.processes, clients)
                    a = b = None
                    for _ in range(max(1, args.repeat)):
                        a = best(a, run_load("tcp", our_port, lambda: [ours.pid], files, "2.0", clients, processes,
                                             args.timeout))
                        b = best(b, run_load("http", nginx_port, nginx_pids, files, "2.0", clients, processes,
                                             args.timeout))
                    rows.append((title, clients, a, b))
                    print_row(rows[-1])
            finally:
                stop(ours)
                stop(nginx)

        # A version check of a large release whose older version is kept beside it.
        root = os.path.join(work, "big-release")
        count = 16
        size = int(args.release_gib * (1 << 30)) // count
        chunk = os.urandom(1 << 20)

        def content(name, length, changed=False):
            tag = (name + ("changed" if changed else "")).encode()
            repeats = length // len(chunk)
            return tag + (chunk * repeats)[len(tag):] + chunk[:length - repeats * len(chunk)]
        write_release(root, "1.0", [(f"part{i:02d}.bin", size) for i in range(count)],
                      lambda name, n: content(name, n, name == "part00.bin"))
        write_release(root, "2.0", [(f"part{i:02d}.bin", size) for i in range(count)], content)
        began = time.perf_counter()
        ours, our_port = start_update_server(args.bin_dir, root, args.threads)
        load_s = time.perf_counter() - began
        try:
            kept = version_check_times(our_port, "1.0", 200)
            full = version_check_times(our_port, "0.1", 200)
            idle_kib = idle_client_kib(our_port, ours.pid, 1000)
        finally:
            stop(ours)
        print()
        print(f"version check, {args.release_gib:g} GiB release in {count} files, 1.0 kept: load {load_s:.2f} s; "
              f"kept version p50 {kept[len(kept) // 2] * 1000:.3f} ms p99 {kept[int(len(kept) * .99)] * 1000:.3f} ms "
              f"max {kept[-1] * 1000:.3f} ms; unknown version p50 {full[len(full) // 2] * 1000:.3f} ms "
              f"max {full[-1] * 1000:.3f} ms")
        print(f"memory per idle client (1000 connected, one heartbeat each): {idle_kib:.2f} KiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


HEADER_PRINTED = []


def print_row(row):
    title, clients, a, b = row
    if not HEADER_PRINTED:
        HEADER_PRINTED.append(True)
        print("| run | clients | ours MB/s | nginx MB/s | ratio | failures ours/nginx | ours peak / after MiB | "
              "nginx peak / after MiB | ours connect p50/p99 ms | nginx connect p50/p99 ms | CPU % ours/nginx |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
    print(f"| {title} | {clients} | {a['mbps']:.0f} | {b['mbps']:.0f} | {a['mbps'] / b['mbps']:.2f} | "
          f"{a['failures']}/{b['failures']} | {a['peak_mib']:.1f} / {a['after_mib']:.1f} | "
          f"{b['peak_mib']:.1f} / {b['after_mib']:.1f} | {a['connect_p50_ms']:.1f}/{a['connect_p99_ms']:.1f} | "
          f"{b['connect_p50_ms']:.1f}/{b['connect_p99_ms']:.1f} | {a['cpu_pct']:.0f}/{b['cpu_pct']:.0f} |", flush=True)
    for why in a["why"] + b["why"]:
        print(f"    failure: {why}", flush=True)


if __name__ == "__main__":
    main()

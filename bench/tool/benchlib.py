"""Shared parts of the whole-tool benchmarks: a real installation in a temporary folder, the real update-server
and nginx on 127.0.0.1, runs of the real `update.exe console`, times taken from update.log, and the plain
baselines' building blocks (a protocol client, curl, cp).

Every bench prints one line per figure and a ratio line "RATIO <name> <value>", the median of BENCH_RUNS runs
(default 3). Sizes are overridable through environment variables so that a quick run is possible.
"""

import os
import re
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BIN = os.environ.get("UPDATE_BIN_DIR", os.path.join(ROOT, "build", "bin"))
NGINX = "/usr/sbin/nginx"

MiB = 1024 * 1024
KiB = 1024

# --- settings --------------------------------------------------------------------------------------------------


def env_int(name, default):
    value = os.environ.get(name)
    return int(value) if value else default


def runs():
    return env_int("BENCH_RUNS", 3)


# --- files -----------------------------------------------------------------------------------------------------


def write_file(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


def write_random_file(path, size, seed):
    """A file of size pseudo-random bytes (incompressible, cheap to make)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    chunk = (seed.to_bytes(8, "little") * 8 + os.urandom(MiB - 64))[:MiB]
    with open(path, "wb") as out:
        left = size
        while left > 0:
            piece = chunk[: min(left, len(chunk))]
            out.write(piece)
            left -= len(piece)


def small_file_set(count, size):
    """Relative paths of count files spread over folders of 100, each of size bytes."""
    return ["data/d%03d/f%05d.bin" % (i // 100, i) for i in range(count)], size


def small_file_settings():
    """(count, size, relative paths) of the small-file benches: BENCH_SMALL_COUNT files of BENCH_SMALL_KIB."""
    count = env_int("BENCH_SMALL_COUNT", 2000)
    size = env_int("BENCH_SMALL_KIB", 64) * KiB
    relatives, _ = small_file_set(count, size)
    return count, size, relatives


def write_tree(root, relatives, size, tag):
    for i, relative in enumerate(relatives):
        unit = ("%s %d " % (tag, i)).encode()
        body = (unit * (size // len(unit) + 1))[:size]
        write_file(os.path.join(root, relative), body)


def md5_manifest(root, relatives):
    import hashlib

    lines = []
    for relative in sorted(relatives):
        with open(os.path.join(root, relative), "rb") as f:
            digest = hashlib.md5()
            for block in iter(lambda: f.read(MiB), b""):
                digest.update(block)
        lines.append("%s\t/%s\n" % (digest.hexdigest(), relative))
    return "".join(lines).encode()


def drop_caches_hint():
    """Writes back dirty pages so that one run's writes do not slow the next one down."""
    subprocess.run(["sync"], check=False)


# --- the installation ------------------------------------------------------------------------------------------


class Installation:
    """An application folder with update.exe, a host program, system.cfg and the installed files."""

    def __init__(self, parent, name="app"):
        self.path = os.path.join(parent, name)
        os.makedirs(self.path)
        shutil.copy2(os.path.join(BIN, "update.exe"), os.path.join(self.path, "update.exe"))
        write_file(os.path.join(self.path, "host.sh"), b"#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.path, "host.sh"), 0o755)
        write_file(os.path.join(self.path, "update/update.ini"), b"[Version]\nVersion=1.0.0\nFolder=1.0.0\n")
        self.settings = {
            "Update": {"HostExe": "host.sh", "UpdateExe": "update.exe", "UpdateHelperExe": "update-helper",
                       "HttpEnable": "false", "URL": ""},
            "Server": {"UpdateServer": "", "UpdatePort": "0"},
            "General": {"Version": "1.0.0"},
            "Paths": {"Temp": "UpdateTmp/", "Backup": "Backup/", "Log": ""},
            "Project": {"Type": "1"},
        }
        self.write_settings()

    def write_settings(self):
        text = ""
        for group, keys in self.settings.items():
            text += "[%s]\n" % group
            for key, value in keys.items():
                text += "%s=%s\n" % (key, value)
        write_file(os.path.join(self.path, "system.cfg"), text.encode())

    def use_tcp(self, port):
        self.settings["Server"] = {"UpdateServer": "127.0.0.1", "UpdatePort": str(port)}
        self.settings["Update"]["HttpEnable"] = "false"
        self.write_settings()

    def use_http(self, url):
        self.settings["Server"] = {"UpdateServer": "", "UpdatePort": "0"}
        self.settings["Update"]["HttpEnable"] = "true"
        self.settings["Update"]["URL"] = url
        self.write_settings()

    def log_path(self):
        return os.path.join(self.path, "update.log")

    def clear_log(self):
        for name in os.listdir(self.path):
            if name.startswith("update") and name.endswith(".log"):
                os.remove(os.path.join(self.path, name))

    def run_console(self, timeout=600, watch_anonymous=False):
        """Runs update.exe console; returns (wall seconds, peak RSS in KiB, stdout). With watch_anonymous, also
        sets self.peak_anonymous_kib: the peak RSS counts mapped files' pages too, this the process's own memory."""
        env = dict(os.environ)
        env.setdefault("QT_QPA_PLATFORM", "offscreen")
        started = time.perf_counter()
        process = subprocess.Popen([os.path.join(self.path, "update.exe"), "console"], cwd=self.path, env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        watcher = AnonymousMemoryWatch(process.pid) if watch_anonymous else None
        out = process.stdout.read()
        if watcher:
            self.peak_anonymous_kib = watcher.stop()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise RuntimeError("update.exe console ended with %d:\n%s" % (process.returncode, out.decode("utf-8", "replace")[-2000:]))
        return wall, usage.ru_maxrss, out.decode("utf-8", "replace")

    def log_records(self):
        return read_log(self.log_path())


class AnonymousMemoryWatch:
    """The largest RssAnon that /proc/<pid>/status shows, read every millisecond on a thread: a sample of the
    peak, close enough for memory that grows with a file's size."""

    def __init__(self, pid):
        self.path = "/proc/%d/status" % pid
        self.peak = 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while not self.done.is_set():
            try:
                with open(self.path) as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            self.peak = max(self.peak, int(line.split()[1]))
            except OSError:
                return
            time.sleep(0.001)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak


LOG_RECORD = re.compile(r"^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\] \[[a-z]+\] \[\d+\] (.*)$")


def read_log(path):
    """(seconds since the epoch, message) of every record of a log file."""
    records = []
    with open(path, "rb") as f:
        for raw in f.read().decode("utf-8", "replace").splitlines():
            match = LOG_RECORD.match(raw.rstrip("\r"))
            if match:
                stamp = datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S.%f").timestamp()
                records.append((stamp, match.group(2)))
    return records


def first(records, prefix):
    for stamp, text in records:
        if text.startswith(prefix):
            return stamp
    raise RuntimeError("no log record starting with %r" % prefix)


def last(records, prefix):
    for stamp, text in reversed(records):
        if text.startswith(prefix):
            return stamp
    raise RuntimeError("no log record starting with %r" % prefix)


def span(records, start_prefix, end_prefix):
    """Seconds from the first record starting with start_prefix to the last one starting with end_prefix."""
    return last(records, end_prefix) - first(records, start_prefix)


def http_download_seconds(records):
    """Seconds from the record that saved the server's manifest ("下载成功:" .../md5Tmp.txt) to the last
    "文件下载成功并验证通过:"."""
    manifest = [stamp for stamp, text in records if text.startswith("下载成功:") and text.endswith("md5Tmp.txt")]
    if not manifest:
        raise RuntimeError("no record of the manifest download")
    return last(records, "文件下载成功并验证通过:") - manifest[-1]


def timed(work):
    """Wall seconds that work() takes."""
    started = time.perf_counter()
    work()
    return time.perf_counter() - started


def tcp_download_run(parent, name, port):
    """One update.exe console run of a fresh installation against update-server on port: seconds from "开始下载文件"
    to "文件下载成功". The installation is removed afterwards."""
    app = Installation(parent, name)
    app.use_tcp(port)
    drop_caches_hint()
    app.run_console()
    seconds = span(app.log_records(), "开始下载文件", "文件下载成功")
    shutil.rmtree(app.path)
    return seconds


def plain_tcp_run(port, fetch):
    """The plain baseline of a TCP download: fetch(client) over one fresh PlainClient connection to port.
    Returns (seconds fetch took, what it returned)."""
    drop_caches_hint()
    client = PlainClient(port)
    started = time.perf_counter()
    result = fetch(client)
    seconds = time.perf_counter() - started
    client.close()
    return seconds, result


def http_download_run(parent, name, url, ca_file=None):
    """One update.exe console run of a fresh installation with nothing installed yet (an empty md5.txt: every file
    of the release is to be fetched) against url, trusting ca_file's CA when given: http_download_seconds. The
    installation is removed afterwards."""
    app = Installation(parent, name)
    write_file(os.path.join(app.path, "md5.txt"), b"")
    app.use_http(url)
    if ca_file:
        app.settings["Update"]["CaFile"] = ca_file
        app.write_settings()
    drop_caches_hint()
    app.run_console()
    seconds = http_download_seconds(app.log_records())
    shutil.rmtree(app.path)
    return seconds


# --- servers ---------------------------------------------------------------------------------------------------


class ServerProcess:
    """A server child process that is stopped on leaving a with block."""

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.stop()


class UpdateServer(ServerProcess):
    """build/bin/update-server on 127.0.0.1 with a free port."""

    def __init__(self, root):
        self.process = subprocess.Popen([os.path.join(BIN, "update-server"), root, "--port", "0"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline().decode()
        match = re.match(r"listening on ([0-9.]+):(\d+)", line)
        if not match:
            self.stop()
            raise RuntimeError("update-server did not start: %r" % line)
        self.port = int(match.group(2))


def tcp_release_folder(root, latest):
    """update-server's release folder for project type 1: returns the folder to put the latest files in."""
    write_file(os.path.join(root, "1", "latest.txt"), (latest + "\n").encode())
    folder = os.path.join(root, "1", latest)
    os.makedirs(folder, exist_ok=True)
    return folder


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx(ServerProcess):
    """nginx serving root on 127.0.0.1 (the configuration of the tests' fixture); over TLS when tls is a
    (certificate, key) pair of PEM files."""

    def __init__(self, root, work, tls=None, access_log=None):
        """access_log: an nginx log format for work/access.log (say "$body_bytes_sent"); none by default."""
        self.work = work
        self.scheme = "https" if tls else "http"
        tls_lines = "ssl;\n        ssl_certificate %s;\n        ssl_certificate_key %s" % tls if tls else ""
        logging = "access_log off;" if not access_log else (
            "log_format bench '%s';\n    access_log %s/access.log bench;" % (access_log, work))
        os.makedirs(work, exist_ok=True)
        for attempt in range(5):
            self.port = free_port()
            conf = os.path.join(work, "nginx.conf")
            with open(conf, "w") as out:
                out.write("error_log %s/error.log;\npid %s/nginx.pid;\nevents { worker_connections 64; }\n"
                          "http {\n    %s\n    default_type application/octet-stream;\n"
                          "    sendfile on;\n    keepalive_requests 100000;\n"
                          "    client_body_temp_path %s/body;\n    proxy_temp_path %s/proxy;\n"
                          "    fastcgi_temp_path %s/fastcgi;\n    uwsgi_temp_path %s/uwsgi;\n"
                          "    scgi_temp_path %s/scgi;\n"
                          "    server {\n        listen 127.0.0.1:%s;\n        root %s;\n        location / { }\n"
                          "    }\n}\n" % ((work, work, logging) + (work,) * 5 + ("%d %s" % (self.port, tls_lines), root)))
            self.process = subprocess.Popen([NGINX, "-p", work, "-c", conf, "-g", "daemon off; master_process off;"],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.time() + 10
            while time.time() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                    return
                except OSError:
                    if self.process.poll() is not None:
                        break
                    time.sleep(0.02)
            self.stop()
        raise RuntimeError("nginx did not start")

    def url(self, path=""):
        return "%s://127.0.0.1:%d/%s" % (self.scheme, self.port, path)


def make_tls_files(folder):
    """A CA and a certificate from it for 127.0.0.1, made with openssl as the tests make them (P-256 keys):
    (CA certificate, server certificate, server key), PEM files in folder."""
    os.makedirs(folder, exist_ok=True)
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    request = os.path.join(folder, "server.csr")
    certificate, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    extensions = os.path.join(folder, "server.ext")
    write_file(extensions, b"subjectAltName=IP:127.0.0.1\n")
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    quiet = {"check": True, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["openssl", "req", "-x509"] + new_key + ["-keyout", ca_key, "-out", ca, "-subj", "/CN=Bench CA",
                                                            "-days", "2"], **quiet)
    subprocess.run(["openssl", "req"] + new_key + ["-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-set_serial", "1",
                    "-days", "2", "-extfile", extensions, "-out", certificate], **quiet)
    return ca, certificate, key


class WebServer:
    """nginx serving web, over TLS with a CA made on the spot when the bench was started with --https: its URLs,
    the CA file for update.exe and the options that make curl trust the same CA."""

    def __init__(self, web, work):
        self.ca_file = None
        self.curl_options = []
        tls = None
        if "--https" in sys.argv[1:]:
            self.ca_file, certificate, key = make_tls_files(os.path.join(work, "tls"))
            tls = (certificate, key)
            self.curl_options = ["--cacert", self.ca_file]
        self.nginx = Nginx(web, os.path.join(work, "nginx"), tls)
        self.scheme = self.nginx.scheme

    def url(self, path=""):
        return self.nginx.url(path)

    def __enter__(self):
        return self

    def __exit__(self, *args):
        self.nginx.stop()


def publish_http(release_root, version, web_folder):
    subprocess.run([os.path.join(BIN, "update-publish"), release_root, version, web_folder], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# --- the plain protocol client ---------------------------------------------------------------------------------

MAGIC = 0x12345678
CMD_FILE_DOWNLOAD = 3
CMD_FILE_DATA = 0x8003
CMD_ERROR = 0xFFFF
HEADER = struct.Struct("<IIIII")
FILE_DATA_HEADER = 173


def text_field(text, width):
    data = text.encode("utf-8")[: width - 1]
    return data + b"\0" * (width - len(data))


def file_request(folder, name, project_type=1):
    payload = text_field(folder, 128) + text_field(name, 32) + b"\0" * 16
    return HEADER.pack(MAGIC, len(payload), CMD_FILE_DOWNLOAD, project_type, 0) + payload


class PlainClient:
    """One blocking connection to update-server that fetches files one after another and writes each block
    straight into its file: the least a client of the protocol has to do."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray(8 * MiB)
        self.view = memoryview(self.buffer)
        self.start = 0
        self.end = 0

    def _need(self, count):
        """Makes count bytes readable at self.start."""
        while self.end - self.start < count:
            if self.start > 0 and (len(self.buffer) - self.start < count or self.start == self.end):
                left = self.end - self.start
                self.view[:left] = self.view[self.start:self.end]
                self.start, self.end = 0, left
            if len(self.buffer) - self.start < count:
                self.buffer.extend(bytes(count))
                self.view = memoryview(self.buffer)
            got = self.sock.recv_into(self.view[self.end:])
            if got == 0:
                raise RuntimeError("server closed the connection")
            self.end += got

    def fetch(self, folder, name, target):
        """Requests folder/name and writes its blocks to target; returns the number of data bytes."""
        self.sock.sendall(file_request(folder, name))
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        total = 0
        try:
            while True:
                self._need(HEADER.size)
                magic, length, command, _, _ = HEADER.unpack_from(self.buffer, self.start)
                if magic != MAGIC:
                    raise RuntimeError("bad magic")
                self._need(HEADER.size + length)
                payload = self.start + HEADER.size
                self.start += HEADER.size + length
                if command == CMD_ERROR:
                    raise RuntimeError("server error packet for %s/%s" % (folder, name))
                if command != CMD_FILE_DATA:
                    continue
                is_last = self.buffer[payload + 168] != 0
                block = self.view[payload + FILE_DATA_HEADER: payload + length]
                while block:
                    written = os.write(fd, block)
                    block = block[written:]
                total += length - FILE_DATA_HEADER
                if is_last:
                    return total
        finally:
            os.close(fd)

    def close(self):
        self.sock.close()


# --- reporting -------------------------------------------------------------------------------------------------


def median(values):
    return statistics.median(values)


def report(name, tool_seconds, base_seconds, nbytes=None, tool_label="update.exe", base_label="plain"):
    """Prints both medians and the ratio (baseline time / tool time: 1.0 means as fast as the plain way)."""
    tool = median(tool_seconds)
    base = median(base_seconds)

    def fmt(seconds):
        text = "%.3f s" % seconds
        if nbytes:
            text += " (%.0f MB/s)" % (nbytes / seconds / 1e6)
        return text

    print("%s: %s %s, %s %s  [runs: %s | %s]" % (
        name, tool_label, fmt(tool), base_label, fmt(base),
        " ".join("%.3f" % s for s in tool_seconds), " ".join("%.3f" % s for s in base_seconds)))
    ratio = base / tool if tool > 0 else float("inf")
    # On a busy machine single runs stray far; the best run of each side is the steadier comparison.
    best = min(base_seconds) / min(tool_seconds) if min(tool_seconds) > 0 else float("inf")
    print("RATIO %s %.2f  (best runs: %.2f)" % (name, ratio, best))
    sys.stdout.flush()
    return ratio


def temp_root(prefix):
    parent = os.environ.get("BENCH_TMPDIR") or None
    return tempfile.TemporaryDirectory(prefix=prefix, dir=parent)

#!/usr/bin/env python3
"""Updates by patch against whole files, over HTTP (nginx) and TCP (update-server): bytes on the wire and the
whole update.exe console run, for
  (a) update.exe itself: the build of main~1 installed, the build of main released (both built once into
      ~/.cache/update-exe-bench, by commit, as they ship: the Windows program where the Windows libraries of
      scripts/test-windows.sh are there, else the Linux Release build; BENCH_PATCH_EXE=linux takes the latter);
  (b) a file of BENCH_PATCH_MIB (100) MiB with 1 % of it changed in scattered places;
  (c) the same file changed wholly: update-publish keeps no patch, the whole file goes as before.
Each release is published twice, with patches and with --patches 0; the installation holds the base. The bytes
are the bodies nginx sent (HTTP) or the files' sizes the log names (TCP); the download is the span from the manifest
(HTTP) or the first file request (TCP) to the last file verified, which holds the patch's decoding; the apply is the
span from the backup's start to the end of the replace. One more run of each watches the peak of the process's
anonymous memory (its own; the pages of the files it maps are the system's file cache).

BENCH_RUNS (3) sets the runs of each, BENCH_PATCH_COMMITS ("main~1 main") the two commits of (a)."""

import hashlib
import os
import random
import re
import shutil
import subprocess
import tempfile

import benchlib as b

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CACHE = os.path.join(os.environ.get("HOME") or "/tmp", ".cache", "update-exe-bench")


WINDOWS_PREFIXES = os.path.join(os.environ.get("UPDATE_WINDOWS_CACHE") or os.path.join(
    os.environ.get("HOME") or "/tmp", ".cache", "update-exe-windows"), "prefixes.env")


def windows_prefixes():
    """The Windows libraries that scripts/test-windows.sh built, as its ;-list, or None when there are none."""
    if os.environ.get("BENCH_PATCH_EXE", "auto") == "linux" or not os.path.exists(WINDOWS_PREFIXES):
        return None
    with open(WINDOWS_PREFIXES) as f:
        values = dict(line.strip().split("=", 1) for line in f if "=" in line)
    names = ["QT", "OPENSSL", "SODIUM", "FMT", "SPDLOG", "ZSTD"]
    return ";".join(values["UPDATE_WINDOWS_" + name] for name in names)


def built_update_exe(commit):
    """update.exe of commit as it ships, built once from a plain export of the commit into the cache: the Windows
    program (one file with Qt inside) where scripts/test-windows.sh has built the Windows libraries, else the Linux
    Release build. Returns (path, kind)."""
    sha = subprocess.run(["git", "-C", ROOT, "rev-parse", commit], check=True, capture_output=True,
                         text=True).stdout.strip()
    prefixes = windows_prefixes()
    kind = "windows" if prefixes else "linux"
    exe = os.path.join(CACHE, "update-exe-%s-%s" % (kind, sha[:12]))
    if os.path.exists(exe):
        return exe, kind
    os.makedirs(CACHE, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="build-", dir=CACHE) as work:
        source = os.path.join(work, "src")
        os.makedirs(source)
        archive = subprocess.run(["git", "-C", ROOT, "archive", sha], check=True, capture_output=True).stdout
        subprocess.run(["tar", "-x", "-C", source], input=archive, check=True)
        build = os.path.join(work, "build")
        configure = ["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DUPDATE_BUILD_BENCH=OFF"]
        if prefixes:
            configure += ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(source, "scripts", "windows", "mingw-w64.cmake"),
                          "-DUPDATE_WINDOWS_PREFIXES=" + prefixes]
        subprocess.run(configure, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "--parallel", str(min(os.cpu_count() or 1, 8)), "--target",
                        "update.exe"], check=True, stdout=subprocess.DEVNULL)
        shutil.copy2(os.path.join(build, "bin", "update.exe"), exe + ".tmp")
        os.rename(exe + ".tmp", exe)
    return exe, kind


def scattered_change(data, fraction, seed):
    """A copy of data with about fraction of its bytes replaced, in runs of 64 to 4096 bytes."""
    rng = random.Random(seed)
    out = bytearray(data)
    changed = 0
    while changed < len(data) * fraction:
        length = rng.randrange(64, 4096)
        at = rng.randrange(0, len(data) - length)
        out[at:at + length] = rng.randbytes(length)
        changed += length
    return bytes(out)


def publish(release_files, version, web, patches):
    folder = tempfile.mkdtemp(prefix="release-", dir=os.path.dirname(web))
    for relative, content in release_files.items():
        b.write_file(os.path.join(folder, relative), content)
    subprocess.run([os.path.join(b.BIN, "update-publish"), folder, version, web, "--patches", str(patches)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(folder)


def tcp_folder(root, version, release_files):
    folder = os.path.join(root, "1", version)
    for relative, content in release_files.items():
        b.write_file(os.path.join(folder, relative), content)
    return folder


def installed_app(parent, name, base_files):
    app = b.Installation(parent, name)
    for relative, content in base_files.items():
        b.write_file(os.path.join(app.path, relative), content)
    manifest = b"".join(b"%s\t/%s\n" % (hashlib.md5(content).hexdigest().encode(), relative.encode())
                        for relative, content in sorted(base_files.items()))
    b.write_file(os.path.join(app.path, "md5.txt"), manifest)
    return app


def body_bytes(access_log, since):
    """The body bytes nginx sent for the requests logged after the first since lines."""
    with open(access_log) as f:
        lines = f.read().splitlines()[since:]
    return sum(int(line.split()[-1]) for line in lines if line.split()[-1].isdigit()), len(lines)


def patched_bytes(records, sizes):
    """Bytes of the files as the TCP run fetched them: a patch's size when one made the file, else the file's."""
    total = 0
    patched = {}
    for _, text in records:
        match = re.match(r"已由补丁生成文件: (.*) \(补丁 (\d+) 字节", text)
        if match:
            patched[match.group(1)] = int(match.group(2))
    for relative, size in sizes.items():
        total += patched.get(relative, size)
    return total


def apply_seconds(records):
    """The apply: from the backup's start to the end of the replace."""
    return b.span(records, "开始执行文件备份操作", "文件替换操作完成")


def run_http(tmp, nginx, log, url, base_files, name, watch=False):
    app = installed_app(tmp, name, base_files)
    app.use_http(url)
    before = body_bytes(log, 0)[1]
    b.drop_caches_hint()
    wall, _, _ = app.run_console(watch_anonymous=watch)
    download = b.http_download_seconds(app.log_records())
    sent, _ = body_bytes(log, before)
    applied = apply_seconds(app.log_records())
    shutil.rmtree(app.path)
    return wall, download, sent, applied, getattr(app, "peak_anonymous_kib", 0)


def run_tcp(tmp, port, base_files, target_sizes, name, watch=False):
    app = installed_app(tmp, name, base_files)
    app.use_tcp(port)
    b.drop_caches_hint()
    wall, _, _ = app.run_console(watch_anonymous=watch)
    records = app.log_records()
    download = b.span(records, "开始下载文件", "文件下载成功")
    sent = patched_bytes(records, target_sizes)
    shutil.rmtree(app.path)
    return wall, download, sent, apply_seconds(records), getattr(app, "peak_anonymous_kib", 0)


def measure(title, base, target):
    base_files = {"bin/subject.bin": base}
    target_files = {"bin/subject.bin": target}
    whole = len(target)
    results = {}
    memory = {}
    with b.temp_root("bench-patches-") as tmp:
        for patches in (2, 0):
            web = os.path.join(tmp, "web%d" % patches, "app")
            os.makedirs(os.path.dirname(web))
            publish(base_files, "1.0.0", web, patches)
            publish(target_files, "2.0.0", web, patches)
        for patches in (2, 0):
            root = os.path.join(tmp, "tcp%d" % patches)
            tcp_folder(root, "1.0.0", base_files)
            folder = tcp_folder(root, "2.0.0", target_files)
            subprocess.run([os.path.join(b.BIN, "update-publish"), "patches", folder, "--patches", str(patches)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            b.write_file(os.path.join(root, "1", "latest.txt"), b"2.0.0\n")
        nginx_work = os.path.join(tmp, "nginx")
        with b.Nginx(os.path.join(tmp), nginx_work, access_log="$body_bytes_sent") as nginx:
            log = os.path.join(nginx_work, "access.log")
            for patches in (2, 0):
                url = nginx.url("web%d/app/" % patches)
                runs = [run_http(tmp, nginx, log, url, base_files, "h%d%d" % (patches, r)) for r in range(b.runs())]
                results[("http", patches)] = runs
                memory[("http", patches)] = run_http(tmp, nginx, log, url, base_files, "hm%d" % patches, True)[4]
        for patches in (2, 0):
            with b.UpdateServer(os.path.join(tmp, "tcp%d" % patches)) as server:
                sizes = {"bin/subject.bin": whole}
                runs = [run_tcp(tmp, server.port, base_files, sizes, "t%d%d" % (patches, r)) for r in range(b.runs())]
                results[("tcp", patches)] = runs
                memory[("tcp", patches)] = run_tcp(tmp, server.port, base_files, sizes, "tm%d" % patches, True)[4]
    for channel in ("http", "tcp"):
        patched = results[(channel, 2)]
        plain = results[(channel, 0)]
        sent = b.median([r[2] for r in patched])
        plain_sent = b.median([r[2] for r in plain])
        print("%s %s: bytes %d with patches, %d whole (%.1f %%); download %.3f s against %.3f s; "
              "apply %.3f s against %.3f s" % (
                  title, channel, sent, plain_sent, 100.0 * sent / plain_sent, b.median([r[1] for r in patched]),
                  b.median([r[1] for r in plain]), b.median([r[3] for r in patched]),
                  b.median([r[3] for r in plain])))
        b.report("%s %s whole run" % (title, channel), [r[0] for r in patched], [r[0] for r in plain],
                 tool_label="with patches", base_label="whole files")
        print("%s %s memory: peak anonymous %.1f MiB with patches, %.1f MiB whole" % (
            title, channel, memory[(channel, 2)] / 1024, memory[(channel, 0)] / 1024))


def main():
    size = b.env_int("BENCH_PATCH_MIB", 100) * b.MiB
    older, newer = os.environ.get("BENCH_PATCH_COMMITS", "main~1 main").split()
    (old_path, kind), (new_path, _) = built_update_exe(older), built_update_exe(newer)
    with open(old_path, "rb") as f:
        old_exe = f.read()
    with open(new_path, "rb") as f:
        new_exe = f.read()
    measure("(a) update.exe (%s, %.1f MB) %s -> %s" % (kind, len(new_exe) / 1e6, older, newer), old_exe, new_exe)
    base = random.Random(1).randbytes(size)
    measure("(b) %d MiB, 1 %% scattered" % (size // b.MiB), base, scattered_change(base, 0.01, 2))
    measure("(c) %d MiB, changed wholly" % (size // b.MiB), base, random.Random(3).randbytes(size))


if __name__ == "__main__":
    main()

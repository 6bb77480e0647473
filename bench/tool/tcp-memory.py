#!/usr/bin/env python3
"""Peak memory (the process's maximum resident set) of update.exe console updating one file over TCP: a
1 MiB file against a BENCH_MEM_BIG_MIB (1024) MiB one. The growth between the two is the figure to keep small
(at most 64 MiB)."""

import os
import shutil

import benchlib as b

LIMIT_MIB = 64


def peak_kib(tmp, size, tag):
    root = os.path.join(tmp, "releases-" + tag)
    release = b.tcp_release_folder(root, "2.0.0")
    b.write_random_file(os.path.join(release, "data", "big.bin"), size, 3)
    with b.UpdateServer(root) as server:
        app = b.Installation(tmp, "app-" + tag)
        app.use_tcp(server.port)
        _, peak, _ = app.run_console()
        b.span(app.log_records(), "开始下载文件", "文件下载成功")
        shutil.rmtree(app.path)
    shutil.rmtree(root)
    return peak


def main():
    big = b.env_int("BENCH_MEM_BIG_MIB", 1024) * b.MiB
    with b.temp_root("bench-memory-") as tmp:
        small_peak = peak_kib(tmp, b.MiB, "small")
        big_peak = peak_kib(tmp, big, "big")
    growth = (big_peak - small_peak) / 1024
    print("tcp-memory: peak RSS 1 MiB file %.1f MiB, %d MiB file %.1f MiB, growth %.1f MiB" % (
        small_peak / 1024, big // b.MiB, big_peak / 1024, growth))
    print("LIMIT tcp-memory growth %.1f MiB of %d MiB: %s" % (growth, LIMIT_MIB, "ok" if growth <= LIMIT_MIB else "OVER"))


if __name__ == "__main__":
    main()

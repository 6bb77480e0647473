#!/usr/bin/env python3
"""One big file over TCP: update.exe console against update-server, from the log record "开始下载文件" to
"文件下载成功", against a plain protocol client that reads the same server's bytes into a file.

BENCH_TCP_BIG_MIB (256) sets the file size, BENCH_RUNS (3) the number of runs of each."""

import os

import benchlib as b


def main():
    size = b.env_int("BENCH_TCP_BIG_MIB", 256) * b.MiB
    with b.temp_root("bench-tcp-big-") as tmp:
        release = b.tcp_release_folder(os.path.join(tmp, "releases"), "2.0.0")
        b.write_random_file(os.path.join(release, "data", "big.bin"), size, 1)
        tool, plain = [], []
        with b.UpdateServer(os.path.join(tmp, "releases")) as server:
            for run in range(b.runs()):
                tool.append(b.tcp_download_run(tmp, "app%d" % run, server.port))

                target = os.path.join(tmp, "plain.bin")
                seconds, got = b.plain_tcp_run(server.port, lambda client: client.fetch("data", "big.bin", target))
                plain.append(seconds)
                if got != size:
                    raise RuntimeError("plain client got %d bytes" % got)
                os.remove(target)
        b.report("tcp-big-file %d MiB" % (size // b.MiB), tool, plain, size, base_label="plain reader")


if __name__ == "__main__":
    main()

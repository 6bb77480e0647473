#!/usr/bin/env python3
"""Many small files over TCP: update.exe console against update-server, from the first log record "开始下载文件"
to the last "文件下载成功", against a plain client of the protocol that requests the same files one after another
over one connection and writes each into its file.

BENCH_SMALL_COUNT (2000) and BENCH_SMALL_KIB (64) set the files, BENCH_RUNS (3) the number of runs of each."""

import os
import shutil

import benchlib as b


def main():
    count, size, relatives = b.small_file_settings()
    with b.temp_root("bench-tcp-small-") as tmp:
        release = b.tcp_release_folder(os.path.join(tmp, "releases"), "2.0.0")
        b.write_tree(release, relatives, size, "new")
        tool, plain = [], []
        with b.UpdateServer(os.path.join(tmp, "releases")) as server:
            for run in range(b.runs()):
                tool.append(b.tcp_download_run(tmp, "app%d" % run, server.port))

                target = os.path.join(tmp, "plain")

                def fetch_all(client):
                    for relative in relatives:
                        folder, name = os.path.split(relative)
                        os.makedirs(os.path.join(target, folder), exist_ok=True)
                        client.fetch(folder, name, os.path.join(target, relative))

                plain.append(b.plain_tcp_run(server.port, fetch_all)[0])
                shutil.rmtree(target)
        b.report("tcp-small-files %d x %d KiB" % (count, size // b.KiB), tool, plain, count * size,
                 base_label="plain client")


if __name__ == "__main__":
    main()

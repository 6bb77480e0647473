#!/usr/bin/env python3
"""One big file over HTTP from nginx: update.exe console, from the log record that saved the server's manifest
("下载成功:" .../md5Tmp.txt) to "文件下载成功并验证通过:", against `curl -o` of the same URL.

BENCH_HTTP_BIG_MIB (1024) sets the file size, BENCH_RUNS (3) the number of runs of each."""

import os
import shutil
import subprocess

import benchlib as b


def main():
    size = b.env_int("BENCH_HTTP_BIG_MIB", 1024) * b.MiB
    with b.temp_root("bench-http-big-") as tmp:
        release = os.path.join(tmp, "release")
        b.write_random_file(os.path.join(release, "data", "big.bin"), size, 1)
        web = os.path.join(tmp, "web")
        b.publish_http(release, "2.0.0", os.path.join(web, "app"))
        shutil.rmtree(release)
        tool, plain = [], []
        with b.Nginx(web, os.path.join(tmp, "nginx")) as nginx:
            target = os.path.join(tmp, "plain.bin")
            for run in range(b.runs()):
                tool.append(b.http_download_run(tmp, "app%d" % run, nginx.url("app/")))

                b.drop_caches_hint()
                plain.append(b.timed(lambda: subprocess.run(
                    ["curl", "-sSf", "-o", target, nginx.url("app/2.0.0/data/big.bin")], check=True)))
                os.remove(target)
        b.report("http-big-file %d MiB" % (size // b.MiB), tool, plain, size, base_label="curl -o")


if __name__ == "__main__":
    main()

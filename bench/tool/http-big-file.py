#!/usr/bin/env python3
"""One big file over HTTP from nginx: update.exe console, from the log record that saved the server's manifest
("下载成功:" .../md5Tmp.txt) to "文件下载成功并验证通过:", against `curl -o` of the same URL, and against
`md5sum` of the file (the engine verifies every byte with MD5 on one core: the MD5 limit).

--https: the same over TLS, nginx with a certificate from a CA made on the spot, [Update] CaFile and curl's
--cacert naming that CA.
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
        published = os.path.join(web, "app", "2.0.0", "data", "big.bin")
        tool, plain, md5 = [], [], []
        with b.WebServer(web, tmp) as nginx:
            target = os.path.join(tmp, "plain.bin")
            for run in range(b.runs()):
                tool.append(b.http_download_run(tmp, "app%d" % run, nginx.url("app/"), nginx.ca_file))

                b.drop_caches_hint()
                curl = ["curl", "-sSf"] + nginx.curl_options + ["-o", target, nginx.url("app/2.0.0/data/big.bin")]
                plain.append(b.timed(lambda: subprocess.run(curl, check=True)))
                os.remove(target)
                md5.append(b.timed(lambda: subprocess.run(["md5sum", published], check=True,
                                                          stdout=subprocess.DEVNULL)))
        name = "%s-big-file %d MiB" % (nginx.scheme, size // b.MiB)
        b.report(name, tool, plain, size, base_label="curl -o")
        b.report(name + " (MD5 limit)", tool, md5, size, base_label="md5sum")


if __name__ == "__main__":
    main()

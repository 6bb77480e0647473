#!/usr/bin/env python3
"""Many small files over HTTP from nginx: update.exe console, from the log record that saved the server's
manifest ("下载成功:" .../md5Tmp.txt) to the last "文件下载成功并验证通过:", against one curl that fetches the same
URLs over one kept-alive connection into files.

--https: the same over TLS, nginx with a certificate from a CA made on the spot, [Update] CaFile and curl's
--cacert naming that CA.

BENCH_SMALL_COUNT (2000) and BENCH_SMALL_KIB (64) set the files, BENCH_RUNS (3) the number of runs of each."""

import os
import shutil
import subprocess

import benchlib as b


def main():
    count, size, relatives = b.small_file_settings()
    with b.temp_root("bench-http-small-") as tmp:
        release = os.path.join(tmp, "release")
        b.write_tree(release, relatives, size, "new")
        web = os.path.join(tmp, "web")
        b.publish_http(release, "2.0.0", os.path.join(web, "app"))
        tool, plain = [], []
        with b.WebServer(web, tmp) as nginx:
            config = os.path.join(tmp, "curl.cfg")
            target = os.path.join(tmp, "plain")
            with open(config, "w") as out:
                for relative in relatives:
                    out.write('url = "%s"\noutput = "%s"\n' % (nginx.url("app/2.0.0/" + relative),
                                                               os.path.join(target, relative)))
            for run in range(b.runs()):
                tool.append(b.http_download_run(tmp, "app%d" % run, nginx.url("app/"), nginx.ca_file))

                b.drop_caches_hint()
                curl = ["curl", "-sSf", "--create-dirs"] + nginx.curl_options + ["-K", config]
                plain.append(b.timed(lambda: subprocess.run(curl, check=True)))
                shutil.rmtree(target)
        b.report("%s-small-files %d x %d KiB" % (nginx.scheme, count, size // b.KiB), tool, plain, count * size,
                 base_label="curl")


if __name__ == "__main__":
    main()

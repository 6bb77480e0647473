#!/usr/bin/env python3
"""The cost of verifying a signed release: one big file over TCP, update.exe console against update-server, from
the log record "开始下载文件" to "文件下载成功", once with [Update] PublicKey set against a release signed with
`update-publish sign` and once unset against the same files unsigned (runs interleaved).

RATIO is unsigned time / signed time (1.0: verification costs no wall time). BENCH_TCP_BIG_MIB (256) sets the
file size, BENCH_RUNS (3) the number of runs of each."""

import os
import shutil
import subprocess

import benchlib as b


def main():
    size = b.env_int("BENCH_TCP_BIG_MIB", 256) * b.MiB
    with b.temp_root("bench-tcp-signed-") as tmp:
        signed_root = os.path.join(tmp, "signed")
        plain_root = os.path.join(tmp, "unsigned")
        for root in (signed_root, plain_root):
            release = b.tcp_release_folder(root, "2.0.0")
            b.write_random_file(os.path.join(release, "data", "big.bin"), size, 1)
        key_file = os.path.join(tmp, "release.key")
        public_key = subprocess.run([os.path.join(b.BIN, "update-keygen"), key_file], check=True,
                                    capture_output=True, text=True).stdout.strip().splitlines()[-1]
        subprocess.run([os.path.join(b.BIN, "update-publish"), "sign", os.path.join(signed_root, "1", "2.0.0"),
                        "2.0.0", key_file, "--type", "1"], check=True, capture_output=True)
        signed, unsigned = [], []
        with b.UpdateServer(signed_root) as signed_server, b.UpdateServer(plain_root) as plain_server:
            for run in range(b.runs()):
                for server, key, times in ((signed_server, public_key, signed), (plain_server, "", unsigned)):
                    app = b.Installation(tmp, "app%d" % run)
                    app.use_tcp(server.port)
                    if key:
                        app.settings["Update"]["PublicKey"] = key
                        app.write_settings()
                    b.drop_caches_hint()
                    app.run_console()
                    times.append(b.span(app.log_records(), "开始下载文件", "文件下载成功"))
                    shutil.rmtree(app.path)
        b.report("tcp-signed-file %d MiB" % (size // b.MiB), signed, unsigned, size, tool_label="signed",
                 base_label="unsigned")


if __name__ == "__main__":
    main()

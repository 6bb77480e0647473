#!/usr/bin/env python3
"""The cost of verifying a signed release: one big file, update.exe console, once with [Update] PublicKey set
against a release signed with a key of build/bin/update-keygen, once unset against the same files unsigned (runs
interleaved). TCP: update-server, a folder signed with `update-publish sign`, from "开始下载文件" to "文件下载成功".
HTTP: nginx, a tree of `update-publish --sign`, from the record that saved md5Tmp.txt to "文件下载成功并验证通过:".

RATIO is unsigned time / signed time (1.0: verification costs no wall time). BENCH_SIGNED_MIB (256) sets the file
size, BENCH_SIGNED_CHANNELS (tcp,http) the channels, BENCH_RUNS (3) the number of runs of each."""

import os
import shutil
import subprocess

import benchlib as b


def make_key(tmp):
    key_file = os.path.join(tmp, "release.key")
    out = subprocess.run([os.path.join(b.BIN, "update-keygen"), key_file], check=True, capture_output=True,
                         text=True).stdout
    return key_file, out.strip().splitlines()[-1]


def run_one(tmp, name, configure, key, start):
    app = b.Installation(tmp, name)
    configure(app)
    if key:
        app.settings["Update"]["PublicKey"] = key
        app.write_settings()
    b.drop_caches_hint()
    app.run_console()
    records = app.log_records()
    shutil.rmtree(app.path)
    return start(records)


def tcp(tmp, size, key_file, public_key):
    roots = {}
    for kind in ("signed", "unsigned"):
        roots[kind] = os.path.join(tmp, "tcp-" + kind)
        release = b.tcp_release_folder(roots[kind], "2.0.0")
        b.write_random_file(os.path.join(release, "data", "big.bin"), size, 1)
    subprocess.run([os.path.join(b.BIN, "update-publish"), "sign", os.path.join(roots["signed"], "1", "2.0.0"),
                    "2.0.0", key_file, "--type", "1"], check=True, capture_output=True)
    times = {"signed": [], "unsigned": []}
    with b.UpdateServer(roots["signed"]) as signed, b.UpdateServer(roots["unsigned"]) as unsigned:
        for run in range(b.runs()):
            for kind, server, key in (("signed", signed, public_key), ("unsigned", unsigned, "")):
                times[kind].append(run_one(tmp, "app%d" % run, lambda app: app.use_tcp(server.port), key,
                                           lambda records: b.span(records, "开始下载文件", "文件下载成功")))
    return times


def http_span(records):
    manifest = [stamp for stamp, text in records if text.startswith("下载成功:") and text.endswith("md5Tmp.txt")]
    if not manifest:
        raise RuntimeError("no record of the manifest download")
    return b.last(records, "文件下载成功并验证通过:") - manifest[-1]


def http(tmp, size, key_file, public_key):
    release = os.path.join(tmp, "release")
    b.write_random_file(os.path.join(release, "data", "big.bin"), size, 1)
    web = os.path.join(tmp, "web")
    b.publish_http(release, "2.0.0", os.path.join(web, "unsigned"))
    subprocess.run([os.path.join(b.BIN, "update-publish"), release, "2.0.0", os.path.join(web, "signed"), "--sign",
                    key_file, "--type", "1"], check=True, capture_output=True)
    shutil.rmtree(release)
    times = {"signed": [], "unsigned": []}
    with b.Nginx(web, os.path.join(tmp, "nginx")) as nginx:
        for run in range(b.runs()):
            for kind, key in (("signed", public_key), ("unsigned", "")):
                def configure(app, kind=kind):
                    b.write_file(os.path.join(app.path, "md5.txt"), b"")
                    app.use_http(nginx.url(kind + "/"))
                times[kind].append(run_one(tmp, "app%d" % run, configure, key, http_span))
    return times


def main():
    size = b.env_int("BENCH_SIGNED_MIB", 256) * b.MiB
    channels = os.environ.get("BENCH_SIGNED_CHANNELS", "tcp,http").split(",")
    with b.temp_root("bench-signed-") as tmp:
        key_file, public_key = make_key(tmp)
        for channel, bench in (("tcp", tcp), ("http", http)):
            if channel not in channels:
                continue
            times = bench(tmp, size, key_file, public_key)
            b.report("signed-file %s %d MiB" % (channel, size // b.MiB), times["signed"], times["unsigned"], size,
                     tool_label="signed", base_label="unsigned")


if __name__ == "__main__":
    main()

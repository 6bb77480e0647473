#!/usr/bin/env python3
"""The apply step (backup + replace) of update.exe console after a TCP download, from the log record
"开始执行文件备份操作" to the self-update decision that follows the replace, against `cp -r` of the installed
files into a backup plus `cp -r` of the download over the installation and one `sync -f` (the same durability).

Two shapes: BENCH_SMALL_COUNT (2000) files of BENCH_SMALL_KIB (64) KiB, and one file of BENCH_APPLY_BIG_MIB
(1024) MiB; BENCH_APPLY_SHAPES ("small,big") picks them, BENCH_RUNS (3) sets the number of runs of each."""

import os
import shutil
import subprocess
import time

import benchlib as b

DECISION = ("临时目录下没有update.exe文件", "发现需要自我更新的update.exe文件")


def write_shape(root, shape, tag):
    if shape["big"]:
        b.write_random_file(os.path.join(root, "data", "big.bin"), shape["size"], 1 if tag == "old" else 2)
    else:
        b.write_tree(root, shape["relatives"], shape["size"], tag)


def tool_apply_seconds(records):
    start = b.first(records, "开始执行文件备份操作")
    replaced = b.last(records, "文件替换操作完成")
    for stamp, text in records:
        if stamp >= replaced and text.startswith(DECISION):
            return stamp - start
    raise RuntimeError("no self-update decision after the replace")


def plain_apply_seconds(tmp, shape):
    plain = os.path.join(tmp, "plain")
    install = os.path.join(plain, "install")
    download = os.path.join(plain, "download")
    backup = os.path.join(plain, "backup")
    write_shape(install, shape, "old")
    write_shape(download, shape, "new")
    os.makedirs(backup)
    b.drop_caches_hint()
    started = time.perf_counter()
    subprocess.run(["cp", "-r", os.path.join(install, "data"), backup], check=True)
    subprocess.run(["cp", "-r", download + "/.", install], check=True)
    subprocess.run(["sync", "-f", install], check=True)
    seconds = time.perf_counter() - started
    shutil.rmtree(plain)
    return seconds


def bench(shape):
    with b.temp_root("bench-apply-") as tmp:
        release = b.tcp_release_folder(os.path.join(tmp, "releases"), "2.0.0")
        write_shape(release, shape, "new")
        tool, plain = [], []
        with b.UpdateServer(os.path.join(tmp, "releases")) as server:
            for run in range(b.runs()):
                app = b.Installation(tmp, "app%d" % run)
                write_shape(app.path, shape, "old")
                app.use_tcp(server.port)
                b.drop_caches_hint()
                app.run_console()
                tool.append(tool_apply_seconds(app.log_records()))
                shutil.rmtree(app.path)
                plain.append(plain_apply_seconds(tmp, shape))
        b.report("apply " + shape["name"], tool, plain, shape["bytes"], base_label="cp -r + cp -r + sync -f")


def main():
    count = b.env_int("BENCH_SMALL_COUNT", 2000)
    size = b.env_int("BENCH_SMALL_KIB", 64) * b.KiB
    big = b.env_int("BENCH_APPLY_BIG_MIB", 1024) * b.MiB
    relatives, _ = b.small_file_set(count, size)
    shapes = {
        "small": {"name": "%d x %d KiB" % (count, size // b.KiB), "big": False, "relatives": relatives,
                  "size": size, "bytes": count * size},
        "big": {"name": "1 x %d MiB" % (big // b.MiB), "big": True, "size": big, "bytes": big},
    }
    for key in os.environ.get("BENCH_APPLY_SHAPES", "small,big").split(","):
        bench(shapes[key.strip()])


if __name__ == "__main__":
    main()

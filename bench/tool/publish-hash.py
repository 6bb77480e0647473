#!/usr/bin/env python3
"""update-publish's digests, the whole program: `update-publish sign` (the SHA-256 of every file, the signed
manifest) over a tree of small files and over one big file, against the plain tools on the same data:
sha256sum on every usable core (find | xargs -0 -P<cores> -n 500 sha256sum) for the tree, and for the big file
`openssl dgst -sha256` (the same libcrypto; coreutils' sha256sum uses no SHA instructions and runs at a fifth of
its speed here). The MD5 of the HTTP layout is the same code as the manifest's (bench-manifest); publishing that
layout copies every file, which is what its time goes into.

BENCH_HASH_COUNT (20000) files of BENCH_HASH_KIB (4) KiB, BENCH_HASH_BIG_MIB (1024), BENCH_RUNS (3)."""

import os
import shutil
import subprocess

import benchlib as b


def cores():
    return len(os.sched_getaffinity(0))


def shell(command):
    subprocess.run(["/bin/sh", "-c", command], check=True, stdout=subprocess.DEVNULL)


def hash_tree_command(tool, root):
    return "find '%s' -type f -print0 | xargs -0 -P%d -n 500 %s" % (root, cores(), tool)


def hash_big_command(tool, path):
    return "%s '%s'" % (tool, path)


def program(name):
    return os.path.join(b.BIN, name)


def sign_runs(release, key, plain_command):
    tool, plain = [], []
    for _ in range(b.runs()):
        b.drop_caches_hint()
        tool.append(b.timed(lambda: subprocess.run(
            [program("update-publish"), "sign", release, "2.0.0", key, "--type", "1"], check=True,
            stdout=subprocess.DEVNULL)))
        shutil.rmtree(os.path.join(release, "update"))
        plain.append(b.timed(lambda: shell(plain_command)))
    return tool, plain


def main():
    count = b.env_int("BENCH_HASH_COUNT", 20000)
    size = b.env_int("BENCH_HASH_KIB", 4) * b.KiB
    big = b.env_int("BENCH_HASH_BIG_MIB", 1024) * b.MiB
    print("usable cores: %d" % cores())
    with b.temp_root("bench-publish-hash-") as tmp:
        key = os.path.join(tmp, "k.key")
        subprocess.run([program("update-keygen"), key], check=True, stdout=subprocess.DEVNULL)

        tree = os.path.join(tmp, "tree")
        relatives, _ = b.small_file_set(count, size)
        b.write_tree(tree, relatives, size, "hash")
        name = "%d files of %d KiB" % (count, size // b.KiB)
        tool, plain = sign_runs(tree, key, hash_tree_command("sha256sum", tree))
        b.report("publish-hash sign %s" % name, tool, plain, count * size, "update-publish sign",
                 "xargs -P%d sha256sum" % cores())
        shutil.rmtree(tree)

        single = os.path.join(tmp, "single")
        b.write_random_file(os.path.join(single, "big.bin"), big, 1)
        name = "%d MiB file" % (big // b.MiB)
        tool, plain = sign_runs(single, key, hash_big_command("openssl dgst -sha256", os.path.join(single, "big.bin")))
        b.report("publish-hash sign %s" % name, tool, plain, big, "update-publish sign", "openssl dgst -sha256")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A whole self-update over TCP, from the start of `update.exe console` to the host program's start: update-helper
puts the new update.exe in place and waits for its start proof. The baseline is the same self-update to an
update.exe whose proof marker is blanked out (as a release before the proof: the helper waits for no proof), so
the ratio shows what the proof costs the user. BENCH_RUNS (3) sets the number of runs of each."""

import os
import shutil
import subprocess
import time

import benchlib as b

MARKER = b"update.exe start proof 1: the new update.exe runs"
HOST = b"#!/bin/sh\ntouch \"$(dirname \"$0\")/host-started\"\n"


def release_exe(knows_proof):
    with open(os.path.join(b.BIN, "update.exe"), "rb") as program:
        content = program.read() + b"\nrelease 2.0.0\n"
    if MARKER not in content:
        raise RuntimeError("update.exe carries no start proof marker")
    if knows_proof:
        return content
    # As a release before the proof: no marker, and no "HelperProof" that it would answer.
    for word in (MARKER, b"HelperProof"):
        content = content.replace(word, b"x" * len(word))
    return content


def self_update_seconds(tmp, name, port):
    app = b.Installation(tmp, name)
    shutil.copy2(os.path.join(b.BIN, "update-helper"), os.path.join(app.path, "update-helper"))
    b.write_file(os.path.join(app.path, "host.sh"), HOST)
    app.use_tcp(port)
    started = time.perf_counter()
    app.run_console()
    host = os.path.join(app.path, "host-started")
    deadline = started + 120
    while not os.path.exists(host):
        if time.perf_counter() > deadline:
            raise RuntimeError("the host program was not started: %s" % app.path)
        time.sleep(0.002)
    seconds = time.perf_counter() - started
    # The helper-role run may still be clearing up: the folder goes once nothing runs in it.
    while subprocess.run(["pgrep", "-f", app.path], stdout=subprocess.DEVNULL).returncode == 0:
        time.sleep(0.01)
    shutil.rmtree(app.path)
    return seconds


def main():
    with b.temp_root("bench-self-update-") as tmp:
        folders = {}
        for knows_proof in (True, False):
            folders[knows_proof] = os.path.join(tmp, "releases-%d" % knows_proof)
            release = b.tcp_release_folder(folders[knows_proof], "2.0.0")
            b.write_file(os.path.join(release, "update.exe"), release_exe(knows_proof))
            b.write_file(os.path.join(release, "bin", "core.dll"), b"core 2.0.0")
        figures = {True: [], False: []}
        with b.UpdateServer(folders[True]) as proof_server, b.UpdateServer(folders[False]) as plain_server:
            # Taken by turns, so that a warming cache or a busy moment weighs on both alike.
            for run in range(b.runs()):
                for knows_proof, server in ((False, plain_server), (True, proof_server)):
                    figures[knows_proof].append(
                        self_update_seconds(tmp, "app%d-%d" % (knows_proof, run), server.port))
        b.report("self-update to the host start", figures[True], figures[False], tool_label="with the start proof",
                 base_label="without")


if __name__ == "__main__":
    main()

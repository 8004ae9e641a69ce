#!/usr/bin/env python3
"""File-command benchmarks through the headless test host, side by side with
plain tools:
  fs_read_dir on a folder of 100 000 entries   vs  `ls -f` on the same folder
  fs_write_file of 1 MiB                       vs  a C write + fsync + rename
                                                   (and its body, atomic_write_file, in-process)

Usage: bench/fs_bench.py [BUILD_DIR]   (default: build; build it first)
The folders go under $BENCH_DIR (default: a fresh folder in /var/tmp, so on
disk rather than tmpfs) and are removed at the end.
"""
import fcntl
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
HOST = os.path.join(BUILD, "tests", "kelto-test-host")
ENTRIES = int(os.environ.get("BENCH_ENTRIES", 100_000))
RUNS = 7
WRITE_RUNS = 21
ROUNDS = 3
MIB = 1 << 20
F_SETPIPE_SZ = 1031


class Host:
    def __init__(self):
        self.proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.next_id = 1
        self.pending = bytearray()
        # A 1 MiB pipe, so that a large reply does not cross in 64 KiB steps.
        for f in (self.proc.stdout, self.proc.stdin):
            try:
                fcntl.fcntl(f.fileno(), F_SETPIPE_SZ, 1 << 20)
            except OSError:
                pass

    def readline(self):
        fd = self.proc.stdout.fileno()
        start = 0
        while True:
            end = self.pending.find(b"\n", start)
            if end >= 0:
                line = bytes(self.pending[:end])
                del self.pending[:end + 1]
                return line
            start = len(self.pending)
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise EOFError("the test host ended")
            self.pending += chunk

    def call(self, cmd, args):
        """Round trip of one call, until its reply line is in: seconds and the parsed reply."""
        line = json.dumps({"id": self.next_id, "cmd": cmd, "args": args}).encode() + b"\n"
        self.next_id += 1
        start = time.perf_counter()
        view = memoryview(line)
        while view:
            view = view[os.write(self.proc.stdin.fileno(), view):]
        reply = self.readline()
        elapsed = time.perf_counter() - start
        return elapsed, json.loads(reply)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def median_ms(samples):
    return statistics.median(samples) * 1000


def main():
    if not os.access(HOST, os.X_OK):
        sys.exit(f"no test host at {HOST}; build first")
    base = tempfile.mkdtemp(prefix="kelto-fs-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    host = Host()
    try:
        folder = os.path.join(base, "many")
        os.mkdir(folder)
        for i in range(ENTRIES):
            if i % 10 == 0:
                os.mkdir(os.path.join(folder, f"Dir{i:06d}"))
            else:
                open(os.path.join(folder, f"file{i:06d}.txt"), "wb").close()

        # Settle the new folder on disk and warm the caches for both sides.
        os.sync()
        subprocess.run(["ls", "-f", folder], stdout=subprocess.DEVNULL, check=True)
        host.call("fs_read_dir", {"path": folder})
        # `find -printf '%s %T@'` reads the same metadata record per entry as
        # the command does (ls -f reads none): the cost of the reads alone.
        ls_times, find_times, cmd_times = [], [], []
        for _ in range(RUNS):
            start = time.perf_counter()
            subprocess.run(["ls", "-f", folder], stdout=subprocess.DEVNULL, check=True)
            ls_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            subprocess.run(["find", folder, "-mindepth", "1", "-maxdepth", "1", "-printf", "%s %T@\\n"],
                           stdout=subprocess.DEVNULL, check=True)
            find_times.append(time.perf_counter() - start)
            elapsed, reply = host.call("fs_read_dir", {"path": folder})
            assert len(reply["ok"]) == ENTRIES, reply.get("err")
            cmd_times.append(elapsed)
        ls_ms, find_ms, cmd_ms = median_ms(ls_times), median_ms(find_times), median_ms(cmd_times)
        print(f"fs_read_dir, {ENTRIES} entries: {cmd_ms:.1f} ms; ls -f: {ls_ms:.1f} ms; ratio {cmd_ms / ls_ms:.2f}; "
              f"find -printf (stats each entry, one thread): {find_ms:.1f} ms")

        # Three columns, in alternating rounds so that a busy machine weighs
        # on each alike: plain C, the command's body in-process, the command
        # through the host (which adds parsing 1 MiB of JSON arguments).
        plain = os.path.join(base, "fs_write_plain")
        body = os.path.join(base, "fs_write_body")
        subprocess.run(["cc", "-O2", "-o", plain, os.path.join(ROOT, "bench", "fs_write_plain.c")], check=True)
        subprocess.run(["c++", "-std=c++20", "-O2", "-I", os.path.join(ROOT, "src"), "-o", body,
                        os.path.join(ROOT, "bench", "fs_write_body.cpp"), os.path.join(BUILD, "libkelto_core.a"),
                        "-lfmt", "-lpthread"], check=True)
        content = "x" * MIB
        plain_ms, body_ms, host_ms = [], [], []
        for _ in range(ROUNDS):
            for tool, out in ((plain, plain_ms), (body, body_ms)):
                res = subprocess.run([tool, os.path.join(base, os.path.basename(tool) + ".txt"), str(MIB),
                                      str(WRITE_RUNS)], check=True, capture_output=True, text=True)
                out.append(float(res.stdout) / 1000)
            times = []
            for _ in range(WRITE_RUNS):
                elapsed, reply = host.call("fs_write_file", {"path": os.path.join(base, "host.txt"),
                                                             "content": content})
                assert "ok" in reply, reply
                times.append(elapsed)
            host_ms.append(statistics.median(times))
        p, b, h = median_ms(plain_ms), median_ms(body_ms), median_ms(host_ms)
        print(f"write 1 MiB: C write+fsync+rename {p:.2f} ms; atomic_write_file {b:.2f} ms (ratio {b / p:.2f}); "
              f"fs_write_file through the host {h:.2f} ms (ratio {h / p:.2f})")
    finally:
        host.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Search benchmarks through the headless test host, side by side with
ripgrep and fd on the same trees, equal thread counts, warm cache, medians:
  fs_grep (call to reply)          vs  rg -n            (identical hit sets checked)
  fs_search / fs_glob (full walk)  vs  rg --files, fdfind
  peak memory of the host during the kernel-tree grep  vs  rg's

Usage: bench/search.py [BUILD_DIR] CORPUS...   (bench/search.sh prepares the corpora)
       ONLY=walks for the full walks alone
"""
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1])
HOST = os.path.join(BUILD, "tests", "kelto-test-host")
CORPORA = sys.argv[2:]
RUNS = int(os.environ.get("RUNS", 5))
WALKS_ONLY = os.environ.get("ONLY") == "walks"
THREADS = min(len(os.sched_getaffinity(0)) or 1, 12)
CAP = 2000
# Subtrees where the frequent regexes find fewer lines than the cap, so
# their times compare whole searches.
UNCUT = {"linux-source-6.1": "lib", "include": "c++/12"}

GREPS = [
    ("literal, no match", "ZqXw_never_matches_1234", False),
    ("common literal", "PM_RESUME", False),
    ("case-insensitive regex", "(?i)err(or)?_[a-z]+", False),
    ("Unicode word regex", r"\w+_init\b", False),
]


class Host:
    def __init__(self):
        self.proc = subprocess.Popen([HOST], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, bufsize=0)
        self.next_id = 1
        self.buf = b""

    def call(self, cmd, args):
        i = self.next_id
        self.next_id += 1
        line = json.dumps({"id": i, "cmd": cmd, "args": args}).encode() + b"\n"
        t0 = time.perf_counter()
        self.proc.stdin.write(line)
        while b"\n" not in self.buf:
            chunk = os.read(self.proc.stdout.fileno(), 1 << 20)
            if not chunk:
                raise RuntimeError("host ended")
            self.buf += chunk
        reply, self.buf = self.buf.split(b"\n", 1)
        took = time.perf_counter() - t0
        return json.loads(reply), took

    def peak_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def timed(argv, cwd):
    t0 = time.perf_counter()
    out = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    return time.perf_counter() - t0, out


def rg_peak_kib(argv, cwd):
    # In a process of its own, whose only child is rg.
    probe = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, "
             "stderr=subprocess.DEVNULL); print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    return int(subprocess.run([sys.executable, "-c", probe] + argv, cwd=cwd, stdout=subprocess.PIPE).stdout)


def median_pair(ours, theirs):
    a, b = [], []
    for _ in range(RUNS):  # alternating, so both sides see the same load
        a.append(ours())
        b.append(theirs())
    return statistics.median(a), statistics.median(b)


def row(what, ours, theirs, name, note=""):
    print(f"| {what} | {ours * 1000:.0f} ms | {name} {theirs * 1000:.0f} ms | {ours / theirs:.2f} | {note} |", flush=True)


def main():
    print(f"threads {THREADS}, medians of {RUNS}, load {os.getloadavg()[0]:.1f}\n")
    print("| what | Kelto | baseline | ratio | note |\n|---|---|---|---|---|")
    for corpus in CORPORA:
        name = os.path.basename(corpus.rstrip("/")) or corpus
        host = Host()
        # Warm the cache.
        subprocess.run(["rg", "--files", corpus], stdout=subprocess.DEVNULL)
        greps = [(what, pattern, ci, corpus, name) for what, pattern, ci in GREPS]
        if name in UNCUT:
            sub = os.path.join(corpus, UNCUT[name])
            greps += [(what, pattern, ci, sub, f"{name}/{UNCUT[name]}") for what, pattern, ci in GREPS[2:]]
        if WALKS_ONLY:
            greps = []
        for what, pattern, ci, tree, label in greps:
            args = {"pattern": pattern, "root": tree, "maxResults": CAP}
            reply, _ = host.call("fs_grep", args)
            res = reply["ok"]
            rg = ["rg", "-n", "--no-heading", "--no-config", "-j", str(THREADS), "-e", pattern, "."]
            if ci:
                rg.insert(1, "-i")
            _, out = timed(rg, tree)
            theirs = set(out.decode("utf-8", "replace").splitlines())
            note = ""
            if res["truncated"]:
                note = f"cut at {CAP} of {len(theirs)} rg lines"
            else:
                ours = {f"{h['rel']}:{h['line']}:{h['text']}" for h in res["hits"]}
                theirs = {t[2:] if t.startswith("./") else t for t in theirs}
                note = f"{len(ours)} hits, " + ("identical" if ours == theirs else
                                                 f"DIFFER: {len(ours - theirs)} ours only, {len(theirs - ours)} rg only")
            t_ours, t_rg = median_pair(lambda: host.call("fs_grep", args)[1], lambda: timed(rg, tree)[0])
            row(f"{label}: fs_grep {what} `{pattern}`", t_ours, t_rg, "rg", note)
        peak = host.peak_kib()
        host.close()
        if not WALKS_ONLY:
            rg_mem = rg_peak_kib(["rg", "-n", "-j", str(THREADS), "PM_RESUME", "."], corpus)
            print(f"| {name}: peak memory during the greps | {peak / 1024:.0f} MiB (whole host) | rg {rg_mem / 1024:.0f} MiB | {peak / max(rg_mem, 1):.2f} | |")

        host = Host()
        walk_args = {"pattern": "*.zz_none", "root": corpus}
        n_rg = len(timed(["rg", "--files", "--no-config", "-j", str(THREADS)], corpus)[1].splitlines())
        t_ours, t_rg = median_pair(lambda: host.call("fs_glob", walk_args)[1],
                                   lambda: timed(["rg", "--files", "--no-config", "-j", str(THREADS), "-g", "*.zz_none"], corpus)[0])
        row(f"{name}: fs_glob full walk", t_ours, t_rg, "rg --files", f"{n_rg} files")
        t_ours, t_fd = median_pair(lambda: host.call("fs_glob", walk_args)[1],
                                   lambda: timed(["fdfind", "-j", str(THREADS), "-g", "*.zz_none"], corpus)[0])
        row(f"{name}: fs_glob full walk", t_ours, t_fd, "fdfind")
        search_args = {"root": corpus, "query": "zz_none_q"}
        t_ours, t_rg = median_pair(lambda: host.call("fs_search", search_args)[1],
                                   lambda: timed(["rg", "--files", "--no-config", "-j", str(THREADS), "-g", "*zz_none_q*"], corpus)[0])
        row(f"{name}: fs_search full walk", t_ours, t_rg, "rg --files")
        t_ours, t_fd = median_pair(lambda: host.call("fs_search", search_args)[1],
                                   lambda: timed(["fdfind", "-j", str(THREADS), "-F", "zz_none_q"], corpus)[0])
        row(f"{name}: fs_search full walk", t_ours, t_fd, "fdfind")
        host.close()


if __name__ == "__main__":
    main()

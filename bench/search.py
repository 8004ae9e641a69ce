#!/usr/bin/env python3
"""Search benchmarks through the headless test host, side by side with
ripgrep and fd on the same trees, equal thread counts, warm cache, medians:
  fs_grep (call to reply)          vs  rg -n            (identical hit sets checked)
  fs_search / fs_glob (full walk)  vs  rg --files, fdfind
  peak memory of the host during the kernel-tree grep  vs  rg's
  pathological patterns on generated files: alternations of 10,000 and
  30,000 identifiers over 50,000 lines (fs_grep, and the literal set alone:
  its build plus finding every candidate line, against rg's whole run), and
  \b(a+)+$ over 5 MiB

Usage: bench/search.py [BUILD_DIR] CORPUS...   (bench/search.sh prepares the corpora)
PATHOLOGICAL_DIR=dir writes the generated files there and runs their cases
(alone when no CORPUS is given); BENCH_TIMEOUT=s bounds one fs_grep call
(default 120).
"""
import json
import os
import random
import select
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1])
HOST = os.path.join(BUILD, "tests", "kelto-test-host")
CORPORA = sys.argv[2:]
RUNS = int(os.environ.get("RUNS", 5))
THREADS = min(os.cpu_count() or 1, 12)
TIMEOUT = float(os.environ.get("BENCH_TIMEOUT", 120))
PATHOLOGICAL_DIR = os.environ.get("PATHOLOGICAL_DIR")
LITERAL_BENCH = os.path.join(BUILD, "kelto_search_bench")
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

    def call(self, cmd, args, timeout=None):
        """The reply and its time; None for the reply when none came within
        `timeout` seconds (the host is then ended)."""
        i = self.next_id
        self.next_id += 1
        line = json.dumps({"id": i, "cmd": cmd, "args": args}).encode() + b"\n"
        t0 = time.perf_counter()
        self.proc.stdin.write(line)
        while b"\n" not in self.buf:
            if timeout is not None:
                left = t0 + timeout - time.perf_counter()
                if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                    self.proc.send_signal(signal.SIGKILL)
                    self.proc.wait()
                    return None, time.perf_counter() - t0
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


# Generated corpora: identifiers of 2 or 3 syllables, snake or camel case,
# most with a number, so that words and text share prefixes everywhere.
SYLLABLES = ("get set init buf len ptr dev irq map page lock list node ctx cfg str num max min alloc free read "
             "write open close file path name user data info item key val size time state queue task work "
             "port bus dma clk reg mask bit flag mode pin gpio spi uart usb pci acpi mem heap slab zone "
             "tree hash ring pool sock net link addr route table entry cache block disk part").split()


def identifier(rng):
    parts = [rng.choice(SYLLABLES) for _ in range(rng.randint(2, 3))]
    word = "_".join(parts) if rng.random() < 0.5 else parts[0] + "".join(p.capitalize() for p in parts[1:])
    return word + str(rng.randint(0, 999)) if rng.random() < 0.7 else word


def word_list(count, seed=10):
    """Distinct identifiers, each ending in a number (a symbol list)."""
    rng, words = random.Random(seed), {}
    while len(words) < count:
        words[identifier(rng).rstrip("0123456789") + str(rng.randint(0, 999))] = None
    return list(words)


def code_lines(count, words, seed=50):
    """C-like lines; every 50th calls a listed word, others may by chance."""
    rng, lines = random.Random(seed), []
    for i in range(count):
        a, b, c = identifier(rng), identifier(rng), identifier(rng)
        if i % 50 == 7:
            b = rng.choice(words)
        lines.append(f"    {a} = {b}({c}, {rng.randint(0, 999)});" if i % 4 else f"static int {a}(struct {b} *{c})")
    return "\n".join(lines) + "\n"


def a_lines(size=5 << 20):
    """Lines of 40 a's and a "!" (where backtracking explodes), every 100th
    without the "!", cut to `size` bytes."""
    lines = ["a" * 40 + ("" if i % 100 == 0 else "!") for i in range(size // 41 + 1)]
    text = "\n".join(lines)[:size - 1] + "\n"
    return text


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def grep_side_by_side(host, label, args, rg, tree):
    """fs_grep against rg; a call past TIMEOUT is reported and not repeated.
    Returns rg's hit lines and the host (a new one after a time-out)."""
    _, out = timed(rg, tree)
    theirs = {t[2:] if t.startswith("./") else t for t in out.decode("utf-8", "replace").splitlines()}
    reply, took = host.call("fs_grep", args, TIMEOUT)
    if reply is None:
        t_rg = statistics.median(timed(rg, tree)[0] for _ in range(RUNS))
        row(label, took, t_rg, "rg", f"NO REPLY in {TIMEOUT:.0f} s (host ended); rg {len(theirs)} lines")
        return theirs, Host()
    if "ok" not in reply:
        print(f"| {label} | error: {reply.get('error')} | | | |", flush=True)
        return theirs, host
    res = reply["ok"]
    ours = {f"{h['rel']}:{h['line']}:{h['text']}" for h in res["hits"]}
    note = f"{len(ours)} hits, " + ("identical" if ours == theirs else
                                     f"DIFFER: {len(ours - theirs)} ours only, {len(theirs - ours)} rg only")
    if res["truncated"]:
        note += f", cut at {CAP}"
    if took > 10:  # too slow to repeat: one run a side
        row(label, took, timed(rg, tree)[0], "rg", note + ", one run")
    else:
        t_ours, t_rg = median_pair(lambda: host.call("fs_grep", args, TIMEOUT)[1], lambda: timed(rg, tree)[0])
        row(label, t_ours, t_rg, "rg", note)
    return theirs, host


def literal_set_alone(words_file, text_file, rg, tree, rg_lines):
    """The literal set's build plus its scan for every candidate line, each
    matcher, against rg's whole run; candidate lines checked against rg's."""
    want = sorted({int(t.split(":")[1]) for t in rg_lines})
    runs = {}
    for _ in range(RUNS):
        out = subprocess.run([LITERAL_BENCH, words_file, text_file], stdout=subprocess.PIPE, check=True).stdout
        for line in out.decode().splitlines():
            r = json.loads(line)
            runs.setdefault(r["engine"], []).append(r)
        runs.setdefault("rg", []).append(timed(rg, tree)[0])
    t_rg = statistics.median(runs.pop("rg"))
    for engine, rs in runs.items():
        if "error" in rs[0]:
            print(f"| literal set ({engine}) | {rs[0]['error']} | | | |")
            continue
        build = statistics.median(r["build"] for r in rs)
        scan = statistics.median(r["scan"] for r in rs)
        same = "identical lines" if rs[0]["lines"] == want else f"DIFFER: {len(rs[0]['lines'])} lines, rg {len(want)}"
        row(f"literal set alone, {engine} ({rs[0]['served_by']}): build {build * 1000:.0f} ms + scan "
            f"{scan * 1000:.0f} ms", build + scan, t_rg, "rg", same)


def pathological(folder):
    cases = os.path.join(folder, "alternation")
    words30k = word_list(30000)
    write(os.path.join(cases, "tree", "lines.c"), code_lines(50000, words30k[:10000]))
    write(os.path.join(folder, "backtrack", "tree", "a.txt"), a_lines())
    host = Host()
    tree = os.path.join(cases, "tree")
    for count in (10000, 30000):
        words = words30k[:count]
        words_file = os.path.join(cases, f"words{count}.txt")
        pattern_file = os.path.join(cases, f"alternation{count}.txt")
        pattern = "|".join(words)
        write(words_file, "\n".join(words) + "\n")
        write(pattern_file, pattern + "\n")  # rg takes it from a file: too long for an argument
        rg = ["rg", "-n", "--no-heading", "--no-config", "-j", str(THREADS), "-f", pattern_file, "."]
        args = {"pattern": pattern, "root": tree, "maxResults": CAP}
        rg_lines, host = grep_side_by_side(host, f"fs_grep alternation of {count} words, 50,000 lines", args, rg, tree)
        literal_set_alone(words_file, os.path.join(tree, "lines.c"), rg, tree, rg_lines)
    tree = os.path.join(folder, "backtrack", "tree")
    pattern = r"\b(a+)+$"
    rg = ["rg", "-n", "--no-heading", "--no-config", "-j", str(THREADS), "-e", pattern, "."]
    _, host = grep_side_by_side(host, f"fs_grep `{pattern}` over 5 MiB", {"pattern": pattern, "root": tree,
                                                                         "maxResults": CAP}, rg, tree)
    host.close()


if __name__ == "__main__":
    if CORPORA:
        main()
    if PATHOLOGICAL_DIR:
        if not CORPORA:
            print(f"threads {THREADS}, medians of {RUNS}, load {os.getloadavg()[0]:.1f}\n")
            print("| what | Kelto | baseline | ratio | note |\n|---|---|---|---|---|")
        pathological(PATHOLOGICAL_DIR)

#!/usr/bin/env python3
"""Shell runs through the test host (the real dispatcher), side by side.

1. `shell_run_command` of `true` (SHELL=bash), `shell_session_run` of it and
   `shell_run_command` under fish, each against the shell's `-lc true`
   started directly, alternating; medians and their difference.
2. A 1 s time-out of `sleep 10` under dash: the reply time.
3. The `app_about` round trip alone and while 20 runs of `sleep 5` wait.

Usage: bench/shell_run_bench.py [BUILD_DIR]   (default: build; run after a build)
"""
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS = 40


class Host:
    def __init__(self, host, home, shell):
        env = {k: v for k, v in os.environ.items()
               if k not in ("ENV", "BASH_ENV", "ZDOTDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME")}
        env.update(HOME=home, SHELL=shell, LANG="C.UTF-8")
        self.proc = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env)
        self.next_id = 1
        self.replies = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "id" in msg:
                with self.cv:
                    self.replies[msg["id"]] = (time.perf_counter(), msg)
                    self.cv.notify_all()

    def send(self, cmd, args=None):
        i = self.next_id
        self.next_id += 1
        line = json.dumps({"id": i, "cmd": cmd, "args": args or {}}) + "\n"
        start = time.perf_counter()
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        return i, start

    def wait(self, i):
        with self.cv:
            self.cv.wait_for(lambda: i in self.replies, timeout=60)
            return self.replies.pop(i)

    def call(self, cmd, args=None):
        i, start = self.send(cmd, args)
        end, msg = self.wait(i)
        if "ok" not in msg:
            raise RuntimeError(msg)
        return end - start, msg["ok"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    host_bin = os.path.join(build, "tests", "kelto-test-host")
    home = tempfile.mkdtemp(prefix="kelto-shell-bench-")
    env = dict(os.environ, HOME=home)
    bash = "/bin/bash"

    # 1. true through the host against the shell's -lc true: a run under
    #    bash, a session run under bash, a run under fish (through eval).
    fish = shutil.which("fish")
    cases = [("shell_run_command", bash), ("shell_session_run", bash)] + ([("shell_run_command", fish)] if fish else [])
    for cmd, shell in cases:
        host = Host(host_bin, home, shell)
        args = {"command": "true"}
        if cmd == "shell_session_run":
            args["id"] = host.call("shell_session_open", {"cwd": home})[1]
        host.call(cmd, args)  # warm up
        via_host, direct = [], []
        for _ in range(ROUNDS):
            t, _ok = host.call(cmd, args)
            via_host.append(t)
            start = time.perf_counter()
            subprocess.run([shell, "-lc", "true"], env=env, stdin=subprocess.DEVNULL, check=True)
            direct.append(time.perf_counter() - start)
        host.close()
        mh, md = statistics.median(via_host), statistics.median(direct)
        name = os.path.basename(shell)
        print(f"true: {cmd} under {name} {ms(mh)}, {name} -lc directly {ms(md)}, difference {ms(mh - md)} "
              f"(medians of {ROUNDS}, alternating)")

    # 2. A 1 s time-out under dash.
    host = Host(host_bin, home, "/bin/sh")
    timeouts = [host.call("shell_run_command", {"command": "sleep 10", "timeoutSecs": 1})[0] for _ in range(5)]
    host.close()
    print(f"1 s time-out under dash: median {statistics.median(timeouts):.3f} s, "
          f"worst {max(timeouts):.3f} s (5 runs)")

    # 3. app_about alone and beside 20 waiting runs.
    host = Host(host_bin, home, "/bin/sh")
    alone = [host.call("app_about")[0] for _ in range(200)]
    sleeps = [host.send("shell_run_command", {"command": "sleep 5"})[0] for _ in range(20)]
    time.sleep(0.5)  # all twenty started
    loaded = [host.call("app_about")[0] for _ in range(200)]
    # A task of the pool, too: a quick run while the twenty wait.
    quick = [host.call("shell_run_command", {"command": "true"})[0] for _ in range(10)]
    for i in sleeps:
        host.wait(i)
    host.close()
    print(f"app_about round trip: alone median {ms(statistics.median(alone))}, "
          f"with 20 sleep 5 runs waiting median {ms(statistics.median(loaded))} (200 each); "
          f"shell_run_command true meanwhile median {ms(statistics.median(quick))}")
    subprocess.run(["rm", "-rf", home])


if __name__ == "__main__":
    main()

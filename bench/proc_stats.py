#!/usr/bin/env python3
"""Runs a command N times and prints the median wall time, CPU time (user +
system) and peak RSS of the command's own processes, from the kernel's own
accounting (wait4, through bench/spawn_stats, which forks and waits for the
command itself: no wrapper process is counted).
Usage: proc_stats.py RUNS NAME -- COMMAND [ARGS...]"""
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def spawn_stats():
    """The runner binary: $SPAWN_STATS, else built once next to the release build."""
    path = os.environ.get("SPAWN_STATS")
    if path:
        return path
    path = os.path.join(HERE, "..", "build", "release", "spawn_stats")
    src = os.path.join(HERE, "spawn_stats.cpp")
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(src):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run(["c++", "-O2", "-static", "-o", path, src], check=True)
    os.environ["SPAWN_STATS"] = path
    return path


def run_once(cmd, extra_env=None, repeat=1):
    """(wall ms, CPU ms, peak RSS kB) of repeat runs of cmd one after the other:
    wall and CPU summed, RSS the largest. Variables for the command go in
    extra_env (a value of None removes the variable), not through env(1),
    whose own start-up would be counted as the command's."""
    env = dict(os.environ)
    for k, v in (extra_env or {}).items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    out = subprocess.run([spawn_stats(), str(repeat), *cmd], env=env, stdout=subprocess.PIPE, check=True, text=True)
    wall, cpu, rss = out.stdout.split()
    return float(wall), float(cpu), int(rss)


def main():
    runs = int(sys.argv[1])
    name = sys.argv[2]
    cmd = sys.argv[sys.argv.index("--") + 1:]
    run_once(cmd)  # warm-up
    samples = [run_once(cmd) for _ in range(runs)]
    wall, cpu, rss = (statistics.median(s[i] for s in samples) for i in range(3))
    print(f"{name:30} wall {wall:8.2f} ms   cpu {cpu:8.2f} ms   peak rss {rss / 1024:6.1f} MB   (median of {runs})")


if __name__ == "__main__":
    main()

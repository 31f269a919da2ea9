#!/usr/bin/env python3
"""Interleaved whole-process timings: every round runs each command once, in
turn, so that drift of the machine hits all of them alike; the figure kept
for each is its median wall time.

usage: timing.py ROUNDS NAME=COMMAND [NAME=COMMAND ...]
Commands run through /bin/sh. Prints one line per command: name, median
seconds, min seconds. Each command's peak resident memory (KiB, of the
largest process it started) is printed too.
"""
import os
import resource
import statistics
import subprocess
import sys
import time


def run_once(command):
    start = time.perf_counter()
    process = subprocess.Popen(["/bin/sh", "-c", command])
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"command failed ({status}): {command}")
    return elapsed, usage.ru_maxrss


def main():
    rounds = int(sys.argv[1])
    commands = [argument.split("=", 1) for argument in sys.argv[2:]]
    times = {name: [] for name, _ in commands}
    peak = {name: 0 for name, _ in commands}
    for name, command in commands:  # warm-up, and the page cache
        run_once(command)
    for _ in range(rounds):
        for name, command in commands:
            elapsed, rss = run_once(command)
            times[name].append(elapsed)
            peak[name] = max(peak[name], rss)
    for name, _ in commands:
        print(f"{name}\t{statistics.median(times[name]):.6f}\t{min(times[name]):.6f}\t{peak[name]}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Interleaved whole-process timings: every round runs each command once, in
turn, so that drift of the machine hits all of them alike; the figure kept
for each is its median wall time.

usage: timing.py ROUNDS NAME=COMMAND [NAME=COMMAND ...]
Commands run through /bin/sh. Prints one line per command: name, median
seconds, min seconds.
"""
import os
import statistics
import subprocess
import sys
import time


def run_once(command):
    start = time.perf_counter()
    process = subprocess.Popen(["/bin/sh", "-c", command])
    _, status = os.waitpid(process.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"command failed ({status}): {command}")
    return elapsed


def main():
    rounds = int(sys.argv[1])
    commands = [argument.split("=", 1) for argument in sys.argv[2:]]
    times = {name: [] for name, _ in commands}
    for name, command in commands:  # warm-up, and the page cache
        run_once(command)
    for _ in range(rounds):
        for name, command in commands:
            times[name].append(run_once(command))
    for name, _ in commands:
        print(f"{name}\t{statistics.median(times[name]):.6f}\t{min(times[name]):.6f}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Interleaved whole-process timings: every round runs each command once, in
turn, so that drift of the machine hits all of them alike; the figure kept
for each is its median wall time.

usage: timing.py [--no-shell] ROUNDS NAME=COMMAND [NAME=COMMAND ...]
Commands run through /bin/sh. Prints one line per command: name, median
seconds, min seconds.

With --no-shell each command is `PROGRAM [ARGUMENT ...] < FILE`, started
directly with FILE as its standard input and /dev/null as its output. The
shell's own start-up, about a millisecond and a half, would otherwise be
most of what is timed on a small batch, and hide the programs' difference.
"""
import os
import shlex
import statistics
import subprocess
import sys
import time


def run_once(command, shell):
    if shell:
        start = time.perf_counter()
        process = subprocess.Popen(["/bin/sh", "-c", command])
        _, status = os.waitpid(process.pid, 0)
        elapsed = time.perf_counter() - start
    else:
        program, separator, path = command.rpartition("<")
        if not separator:
            sys.exit(f"no '< FILE' in: {command}")
        with open(path.strip(), "rb") as source:
            start = time.perf_counter()
            process = subprocess.Popen(shlex.split(program), stdin=source,
                                       stdout=subprocess.DEVNULL)
            _, status = os.waitpid(process.pid, 0)
            elapsed = time.perf_counter() - start
    if status != 0:
        sys.exit(f"command failed ({status}): {command}")
    return elapsed


def main():
    arguments = sys.argv[1:]
    shell = arguments[:1] != ["--no-shell"]
    if not shell:
        arguments = arguments[1:]
    rounds = int(arguments[0])
    commands = [argument.split("=", 1) for argument in arguments[1:]]
    times = {name: [] for name, _ in commands}
    for name, command in commands:  # warm-up, and the page cache
        run_once(command, shell)
    for _ in range(rounds):
        for name, command in commands:
            times[name].append(run_once(command, shell))
    for name, _ in commands:
        print(f"{name}\t{statistics.median(times[name]):.6f}\t{min(times[name]):.6f}")


if __name__ == "__main__":
    main()

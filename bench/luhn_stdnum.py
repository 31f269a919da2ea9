#!/usr/bin/env python3
"""What a user would write instead: the same batch checked with python-stdnum's
Luhn check (Debian's python3-stdnum). Only for comparison; not exact on
arbitrary bytes, as the program is."""
import sys

from stdnum import luhn


def main():
    data = sys.stdin.buffer
    count = int(data.readline())
    out = []
    for _ in range(count):
        line = data.readline().decode("latin-1")
        digits = line[0:4] + line[5:9] + line[10:14] + line[15:19]
        out.append("Valid\n" if luhn.is_valid(digits) else "Invalid\n")
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()

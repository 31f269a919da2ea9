#!/usr/bin/env bash
# Whole-process speed and memory of cardcheck against the standard tools on
# the same input: median wall times of interleaved runs, printed as ratios.
#
#   bench/compare.sh            10M-line batches, 21 rounds
#   LINES=1000000 ROUNDS=5 bench/compare.sh
#
# Needs python3; hyperfine is not needed. The python3-stdnum row appears when
# that package is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${LINES:-10000000}
rounds=${ROUNDS:-21}

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DCARDCHECK_BENCH=ON >/dev/null
cmake --build build/bench --target generate >/dev/null
program=$PWD/build/release/cardcheck

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/bench/generate uniform "$lines" >"$work/uniform"
build/bench/bench/generate mixed "$lines" >"$work/mixed"
printf '2147483647\n' >"$work/huge-count"
{ echo 1; head -c 300000000 /dev/zero | tr '\0' 7; echo; } >"$work/long-line"

results=$(python3 bench/timing.py "$rounds" \
  "wc=wc -l < $work/uniform > /dev/null" \
  "cat=cat $work/uniform > /dev/null" \
  "file=$program < $work/uniform > /dev/null" \
  "pipe=$program < $work/uniform | cat > /dev/null" \
  "mixed=$program < $work/mixed > /dev/null")
huge=$(python3 bench/timing.py 3 "huge=$program < $work/huge-count > /dev/null")
median() { awk -v name="$1" '$1 == name { print $2 }' <<<"$results$(printf '\n%s' "$huge")"; }
ratio() { awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.2fx", a / b }'; }
seconds() { awk -v a="$(median "$1")" 'BEGIN { printf "%.3f s", a }'; }
peak() { /usr/bin/time -f %M "$program" <"$1" 2>&1 >/dev/null | tail -n 1; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores"
echo "compiler: $(c++ --version | head -n 1)"
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown); $lines lines, $rounds interleaved rounds, medians"
echo
echo "| case | median | ratio |"
echo "|---|---|---|"
echo "| \`wc -l < uniform\` | $(seconds wc) | 1.00x |"
echo "| \`cat uniform > /dev/null\` | $(seconds cat) | $(ratio cat wc) of wc -l |"
echo "| \`cardcheck < uniform > /dev/null\` | $(seconds file) | $(ratio file wc) of wc -l |"
echo "| \`cardcheck < uniform \| cat > /dev/null\` | $(seconds pipe) | $(ratio pipe wc) of wc -l |"
echo "| \`cardcheck < mixed > /dev/null\` | $(seconds mixed) | $(ratio mixed file) of uniform |"
echo "| count 2147483647, no lines, to /dev/null | $(seconds huge) | |"
# Debian's package installs for Debian's interpreter, which may not be the
# first python3 on PATH.
if /usr/bin/python3 -c 'import stdnum' 2>/dev/null; then
  python_time=$(python3 bench/timing.py 1 "py=/usr/bin/python3 bench/luhn_stdnum.py < $work/uniform > /dev/null")
  results="$results
$python_time"
  echo "| python3-stdnum script < uniform | $(seconds py) | $(ratio py file) of cardcheck |"
fi
echo
echo "peak resident memory (KiB): uniform $(peak "$work/uniform"), mixed $(peak "$work/mixed"), \
300 MB line $(peak "$work/long-line"), huge count $(peak "$work/huge-count")"

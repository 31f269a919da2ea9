#!/usr/bin/env bash
# Whole-process speed and memory of cardcheck against the standard tools on
# the same input: median wall times of interleaved runs, printed as ratios,
# on all the CPUs this process may use and pinned to one; then the peak
# resident memory of each case.
#
#   bench/compare.sh            10M-line batches, 21 rounds
#   LINES=1000000 ROUNDS=5 bench/compare.sh
#   OTHER_WC=/path/to/wc bench/compare.sh   also another wc, in the same rounds
#
# Each threaded row is set against the faster of two passes counting LFs
# with as many threads, pinned alike (bench/floor), and the row through a
# pipe against the same bytes written into a pipe from memory.
#
# Needs cmake and a C++ compiler, python3, GNU time (/usr/bin/time, for peak
# memory) and taskset: `tools/setup bench` installs them. hyperfine is not
# needed. The python3-stdnum row appears when that package is installed.
# A tool missing, a run that fails or a figure that cannot be read stops the
# script with a message and status 1: never a table with holes or zeros.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for tool in cmake c++ python3 /usr/bin/time taskset awk; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if ((${#missing[@]} != 0)); then
  echo "compare.sh: missing ${missing[*]}; tools/setup bench installs what it needs" >&2
  exit 1
fi
lines=${LINES:-10000000}
rounds=${ROUNDS:-21}

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DCARDCHECK_BENCH=ON >/dev/null
cmake --build build/bench --target generate floor >/dev/null
floor=$PWD/build/bench/bench/floor
program=$PWD/build/release/cardcheck
# The CPU the pinned rows run on: the last this process may use.
cpu=$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
cpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
# The threads cardcheck runs on a large file, the writer with its workers:
# as many as the CPUs, at most eight (parallelPlan, src/parallel/plan.hpp).
# Each threaded row is set against the passes with as many threads.
threads_on() { echo $(($1 < 8 ? $1 : 8)); }
threads=$(threads_on "$cpus")
# The first two and four CPUs this process may use, for the pinned rows.
first_cpus() { python3 -c "import os; print(','.join(map(str, sorted(os.sched_getaffinity(0))[:$1])))"; }

# Batches are generated afresh: files long in the page cache change cost
# as their folios change.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/bench/generate uniform "$lines" >"$work/uniform"
build/bench/bench/generate mixed "$lines" >"$work/mixed"
build/bench/bench/generate random "$lines" >"$work/random"
for kind in crlf fields nondigit; do
  build/bench/bench/generate "$kind" "$lines" >"$work/$kind"
done
build/bench/bench/generate uniform 1 >"$work/one"
build/bench/bench/generate uniform 1000 >"$work/thousand"
build/bench/bench/generate uniform $((lines / 10)) >"$work/small"
build/bench/bench/generate uniform $((lines * 5)) >"$work/large"
printf '2147483647\n' >"$work/huge-count"
{ echo 1; head -c 300000000 /dev/zero | tr '\0' 7; echo; } >"$work/long-line"
# The verdicts alone, for the cost of the pipe itself.
"$program" <"$work/uniform" >"$work/verdicts"
# Nearly 2 GB were just written: their writeback would otherwise run during
# the first rounds and slow whichever command it meets.
sync

one="taskset -c $cpu"
two="taskset -c $(first_cpus 2)"
four="taskset -c $(first_cpus 4)"
# OTHER_WC: a second `wc` to set beside the first, as another coreutils
# (Debian 13's counts lines with vectors), timed in the same rounds.
other=()
if [[ -n ${OTHER_WC:-} ]]; then
  other=("wc2=$OTHER_WC -l < $work/uniform > /dev/null"
    "wc21=$one $OTHER_WC -l < $work/uniform > /dev/null")
fi
results=$(python3 bench/timing.py "$rounds" "${other[@]}" \
  "wc=wc -l < $work/uniform > /dev/null" \
  "cat=cat $work/uniform > /dev/null" \
  "floorpread=$floor pread $work/uniform $threads > /dev/null" \
  "floorpread128k=$floor pread128k $work/uniform $threads > /dev/null" \
  "floormmap=$floor mmap $work/uniform $threads > /dev/null" \
  "floorread1=$one $floor read $work/uniform > /dev/null" \
  "floorread128k1=$one $floor read128k $work/uniform > /dev/null" \
  "file=$program < $work/uniform > /dev/null" \
  "mixed=$program < $work/mixed > /dev/null" \
  "wccrlf=wc -l < $work/crlf > /dev/null" \
  "crlf=$program < $work/crlf > /dev/null" \
  "nondigit=$program < $work/nondigit > /dev/null" \
  "floorpreadnondigit=$floor pread $work/nondigit $threads > /dev/null" \
  "floorpread128knondigit=$floor pread128k $work/nondigit $threads > /dev/null" \
  "floormmapnondigit=$floor mmap $work/nondigit $threads > /dev/null" \
  "random=$program < $work/random > /dev/null" \
  "floorpreadrandom=$floor pread $work/random $threads > /dev/null" \
  "floorpread128krandom=$floor pread128k $work/random $threads > /dev/null" \
  "floormmaprandom=$floor mmap $work/random $threads > /dev/null" \
  "file2=$two $program < $work/uniform > /dev/null" \
  "floorpread2=$two $floor pread $work/uniform $(threads_on 2) > /dev/null" \
  "floorpread128k2=$two $floor pread128k $work/uniform $(threads_on 2) > /dev/null" \
  "floormmap2=$two $floor mmap $work/uniform $(threads_on 2) > /dev/null" \
  "file4=$four $program < $work/uniform > /dev/null" \
  "floorpread4=$four $floor pread $work/uniform $(threads_on 4) > /dev/null" \
  "floorpread128k4=$four $floor pread128k $work/uniform $(threads_on 4) > /dev/null" \
  "floormmap4=$four $floor mmap $work/uniform $(threads_on 4) > /dev/null" \
  "large=$program < $work/large > /dev/null" \
  "floorpreadlarge=$floor pread $work/large $threads > /dev/null" \
  "floorpread128klarge=$floor pread128k $work/large $threads > /dev/null" \
  "floormmaplarge=$floor mmap $work/large $threads > /dev/null" \
  "pipe=$program < $work/uniform | cat > /dev/null" \
  "pipefloor=$floor pipe $work/verdicts | cat > /dev/null" \
  "catwc=cat $work/uniform | wc -l > /dev/null" \
  "catpipe=cat $work/uniform | $program > /dev/null" \
  "wcsmall=wc -l < $work/small > /dev/null" \
  "small=$program < $work/small > /dev/null" \
  "wc1=$one wc -l < $work/uniform > /dev/null" \
  "file1=$one $program < $work/uniform > /dev/null" \
  "mixed1=$one $program < $work/mixed > /dev/null" \
  "wcmixed1=$one wc -l < $work/mixed > /dev/null" \
  "wccrlf1=$one wc -l < $work/crlf > /dev/null" \
  "crlf1=$one $program < $work/crlf > /dev/null" \
  "wcfields1=$one wc -l < $work/fields > /dev/null" \
  "fields1=$one $program < $work/fields > /dev/null" \
  "wcnondigit1=$one wc -l < $work/nondigit > /dev/null" \
  "nondigit1=$one $program < $work/nondigit > /dev/null" \
  "random1=$one $program < $work/random > /dev/null" \
  "wcrandom1=$one wc -l < $work/random > /dev/null" \
  "floorrandom1=$one $floor read $work/random > /dev/null" \
  "floorrandom128k1=$one $floor read128k $work/random > /dev/null")
# Small batches, each program started directly: through a shell, its own
# start-up would be most of each figure.
startup=$(python3 bench/timing.py --no-shell $((rounds * 5)) \
  "wcone=wc -l < $work/one" \
  "one=$program < $work/one" \
  "wcthousand=wc -l < $work/thousand" \
  "thousand=$program < $work/thousand")
huge=$(python3 bench/timing.py 3 "huge=$program < $work/huge-count > /dev/null")
median() { awk -v name="$1" '$1 == name { print $2 }' <<<"$results$(printf '\n%s\n%s' "$huge" "$startup")"; }
ratio() { awk -v a="$(median "$1")" -v b="$(median "$2")" 'BEGIN { printf "%.2fx", a / b }'; }
# Against the fastest of the passes named floorpreadSUFFIX (1 MiB reads),
# floorpread128kSUFFIX (128 KiB reads, the program's piece) and
# floormmapSUFFIX.
vs_pass() {
  awk -v a="$(median "$1")" -v p="$(median "floorpread$2")" -v k="$(median "floorpread128k$2")" \
    -v m="$(median "floormmap$2")" 'BEGIN {
      b = p; name = "pread 1 MiB"
      if (k < b) { b = k; name = "pread 128 KiB" }
      if (m < b) { b = m; name = "mmap" }
      printf "%.2fx of the fastest pass (%s)", a / b, name
    }'
}
# The faster of two cases, by name: the read floor is the faster of its two
# buffer sizes.
faster() { awk -v a="$(median "$1")" -v b="$(median "$2")" -v x="$1" -v y="$2" 'BEGIN { print (a <= b ? x : y) }'; }
seconds() { awk -v a="$(median "$1")" 'BEGIN { if (a < 0.01) printf "%.2f ms", a * 1000; else printf "%.3f s", a }'; }
# Peak resident memory in MiB of a command run through the shell. Called in
# assignments, not inside echo, so that its failure stops the script.
peak() {
  local out kib
  if ! out=$(/usr/bin/time -f %M sh -c "$1" 2>&1 >/dev/null); then
    printf 'compare.sh: failed: %s\n%s\n' "$1" "$out" >&2
    return 1
  fi
  kib=$(tail -n 1 <<<"$out")
  if [[ ! $kib =~ ^[0-9]+$ ]]; then
    printf 'compare.sh: no peak memory from /usr/bin/time for: %s\n%s\n' "$1" "$out" >&2
    return 1
  fi
  awk -v kib="$kib" 'BEGIN { printf "%.1f", kib / 1024 }'
}
declare -A mem
mem[file]=$(peak "$program < $work/uniform > /dev/null")
mem[mixed]=$(peak "$program < $work/mixed > /dev/null")
mem[catpipe]=$(peak "cat $work/uniform | $program > /dev/null")
mem[file1]=$(peak "$one $program < $work/uniform > /dev/null")
mem[mixed1]=$(peak "$one $program < $work/mixed > /dev/null")
mem[huge]=$(peak "$program < $work/huge-count > /dev/null")
mem[long]=$(peak "$program < $work/long-line > /dev/null")
mem[large]=$(peak "$program < $work/large > /dev/null")

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $cpus CPUs usable"
echo "compiler: $(c++ --version | head -n 1)"
echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown); $lines lines, $rounds interleaved rounds, medians"
echo
echo "| case | CPUs | median | ratio | peak memory |"
echo "|---|---|---|---|---|"
echo "| \`wc -l < uniform\` | all | $(seconds wc) | 1.00x | |"
echo "| \`cat uniform > /dev/null\` | all | $(seconds cat) | $(ratio cat wc) of wc -l | |"
read1=$(faster floorread1 floorread128k1)
readrandom1=$(faster floorrandom1 floorrandom128k1)
echo "| floor: one read(2) pass counting LFs, 1 MiB buffer | 1 | $(seconds floorread1) | $(ratio floorread1 wc1) of wc -l on 1 CPU | |"
echo "| floor: one read(2) pass counting LFs, 128 KiB buffer | 1 | $(seconds floorread128k1) | $(ratio floorread128k1 wc1) of wc -l on 1 CPU | |"
echo "| floor: $threads threads' pread(2) pass | all | $(seconds floorpread) | $(ratio floorpread wc) of wc -l | |"
echo "| floor: $threads threads' pread(2) pass, 128 KiB pieces | all | $(seconds floorpread128k) | $(ratio floorpread128k wc) of wc -l | |"
echo "| floor: $threads threads over one mapping | all | $(seconds floormmap) | $(ratio floormmap wc) of wc -l | |"
echo "| \`cardcheck < uniform > /dev/null\` | all | $(seconds file) | $(ratio file wc) of wc -l, $(vs_pass file "") | ${mem[file]} MiB |"
echo "| \`cardcheck < nondigit > /dev/null\` | all | $(seconds nondigit) | $(vs_pass nondigit nondigit) | |"
echo "| \`cardcheck < random > /dev/null\` | all | $(seconds random) | $(vs_pass random random) | |"
echo "| \`cardcheck < uniform > /dev/null\` | 2 | $(seconds file2) | $(vs_pass file2 2) ($(threads_on 2) threads, pinned alike) | |"
echo "| \`cardcheck < uniform > /dev/null\` | 4 | $(seconds file4) | $(vs_pass file4 4) ($(threads_on 4) threads, pinned alike) | |"
echo "| \`cardcheck < uniform x 5 > /dev/null\` | all | $(seconds large) | $(vs_pass large large) | ${mem[large]} MiB |"
echo "| \`cardcheck < mixed > /dev/null\` | all | $(seconds mixed) | $(ratio mixed wc) of wc -l on uniform | ${mem[mixed]} MiB |"
echo "| \`cardcheck < crlf > /dev/null\` | all | $(seconds crlf) | $(ratio crlf wccrlf) of wc -l on it | |"
echo "| \`cardcheck < uniform \| cat > /dev/null\` | all | $(seconds pipe) | $(ratio pipe wc) of wc -l, $(ratio pipe pipefloor) of the pipe floor | |"
echo "| \`floor pipe verdicts \| cat > /dev/null\` (the pipe alone) | all | $(seconds pipefloor) | $(ratio pipefloor wc) of wc -l | |"
echo "| \`cat uniform \| cardcheck > /dev/null\` | all | $(seconds catpipe) | $(ratio catpipe catwc) of \`cat uniform \| wc -l\` | ${mem[catpipe]} MiB |"
echo "| \`cardcheck < uniform/10\` (start-up share) | all | $(seconds small) | $(ratio small wcsmall) of wc -l on it | |"
echo "| \`wc -l < uniform\` | 1 | $(seconds wc1) | 1.00x | |"
echo "| \`cardcheck < uniform > /dev/null\` | 1 | $(seconds file1) | $(ratio file1 wc1) of wc -l on 1 CPU, $(ratio file1 "$read1") of the read floor | ${mem[file1]} MiB |"
echo "| \`cardcheck < mixed > /dev/null\` | 1 | $(seconds mixed1) | $(ratio mixed1 wcmixed1) of wc -l on it, $(ratio mixed1 wc1) of wc -l on uniform | ${mem[mixed1]} MiB |"
echo "| \`cardcheck < random > /dev/null\` (shapes at random) | 1 | $(seconds random1) | $(ratio random1 wcrandom1) of wc -l on it, $(ratio random1 "$readrandom1") of the read floor on it | |"
echo "| \`cardcheck < crlf > /dev/null\` | 1 | $(seconds crlf1) | $(ratio crlf1 wccrlf1) of wc -l on it | |"
echo "| \`cardcheck < fields > /dev/null\` | 1 | $(seconds fields1) | $(ratio fields1 wcfields1) of wc -l on it | |"
echo "| \`cardcheck < nondigit > /dev/null\` | 1 | $(seconds nondigit1) | $(ratio nondigit1 wcnondigit1) of wc -l on it | |"
echo "| \`cardcheck < one-line batch\`, started directly | all | $(seconds one) | $(ratio one wcone) of wc -l on it | |"
echo "| \`cardcheck < 1000-line batch\`, started directly | all | $(seconds thousand) | $(ratio thousand wcthousand) of wc -l on it | |"
echo "| count 2147483647, no lines, to /dev/null | all | $(seconds huge) | | ${mem[huge]} MiB |"
echo "| one 300 MB line | all | | | ${mem[long]} MiB |"
if [[ -n ${OTHER_WC:-} ]]; then
  version=$($OTHER_WC --version | head -n 1)
  echo "| \`wc -l < uniform\`, $version | all | $(seconds wc2) | $(ratio wc2 wc) of wc -l; cardcheck $(ratio file wc2) of it | |"
  echo "| \`wc -l < uniform\`, $version | 1 | $(seconds wc21) | $(ratio wc21 wc1) of wc -l; cardcheck $(ratio file1 wc21) of it | |"
fi
# Debian's package installs for Debian's interpreter, which may not be the
# first python3 on PATH.
if /usr/bin/python3 -c 'import stdnum' 2>/dev/null; then
  python_time=$(python3 bench/timing.py 1 "py=/usr/bin/python3 bench/luhn_stdnum.py < $work/uniform > /dev/null")
  results="$results
$python_time"
  echo "| python3-stdnum script < uniform | 1 | $(seconds py) | $(ratio py file1) of cardcheck on 1 CPU | |"
fi

#!/usr/bin/env bash
# The release files in dist/, each used as its user would use it
# (cmake/dist.cmake runs one test per file or kind):
#   release_test.sh sums | linux-<uname -m> | macos | windows-x86_64 | windows-aarch64 | debian
# Each program runs on examples/batch.txt against examples/batch.expected,
# and on a batch of a million lines of every shape ($CARDCHECK_BATCH)
# against the verdicts of today's build ($CARDCHECK_REFERENCE). Exit status
# 77: a check this machine cannot make, with the reason.
set -euo pipefail
: "${CARDCHECK_DIST:?}" "${CARDCHECK_DIST_PREFIX:?}" "${CARDCHECK_SOURCE:?}" "${CARDCHECK_REFERENCE:?}"
: "${CARDCHECK_BATCH:?}" "${SOURCE_DATE_EPOCH:?}"
export LC_ALL=C TZ=UTC
version=${CARDCHECK_DIST_PREFIX#cardcheck-}
examples=$CARDCHECK_SOURCE/examples
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$CARDCHECK_REFERENCE" < "$CARDCHECK_BATCH" > "$scratch/expected-1m"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# same_verdicts RUN...: RUN, a command that reads a batch on standard input,
# gives the verdicts of examples/batch.expected and today's build's on the
# big batch.
same_verdicts() {
  "$@" < "$examples/batch.txt" | diff - "$examples/batch.expected" ||
    fail "$* on examples/batch.txt"
  "$@" < "$CARDCHECK_BATCH" | cmp - "$scratch/expected-1m" ||
    fail "$* on $CARDCHECK_BATCH differs from $CARDCHECK_REFERENCE"
}

# layout ARCHIVE ENTRY...: the archive holds one folder named as the
# archive, with ENTRY... and nothing else, every entry owned by root and
# dated SOURCE_DATE_EPOCH, the program executable and the rest read-only.
layout() {
  local archive=$1 name listing expected date
  name=$(basename "$archive")
  name=${name%.tar.gz}
  name=${name%.zip}
  shift
  date=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T')
  listing=$(tar --full-time --numeric-owner -tvf "$archive")
  echo "$listing"
  expected=$(printf '%s\n' "$@" | sed "s|^|$name/|" | sort)
  diff <(awk '{print $6}' <<<"$listing" | sed '/\/$/d' | sort) <(cat <<<"$expected") ||
    fail "$archive holds other files than $*"
  awk -v date="$date" '$2 != "0/0" || $4" "$5 != date' <<<"$listing" | grep . &&
    fail "$archive: entries not root's or not dated $date (above)"
  awk '$6 ~ /\/cardcheck(\.exe)?$/ && $1 != "-rwxr-xr-x" || $6 !~ /\/cardcheck(\.exe)?$/ &&
       $6 !~ /\/$/ && $1 != "-rw-r--r--"' <<<"$listing" | grep . && fail "$archive: modes (above)"
  return 0
}

# unpacked ARCHIVE: the folder the archive holds, unpacked into scratch.
unpacked() {
  mkdir -p "$scratch/unpacked"
  (cd "$scratch/unpacked" && cmake -E tar xf "$1")
  local name
  name=$(basename "$1")
  name=${name%.tar.gz}
  echo "$scratch/unpacked/${name%.zip}"
}

case "$1" in
  sums)
    cd "$CARDCHECK_DIST"
    sha256sum -c SHA256SUMS
    expected=(SHA256SUMS cardcheck_$version.dsc cardcheck_$version.tar.xz)
    expected+=("cardcheck_${version}_$(dpkg --print-architecture).deb")
    targets=(linux-{x86_64,aarch64,armv7l,i686,ppc64le,riscv64,s390x})
    [[ ${CARDCHECK_DIST_WITH_ZIG:-ON} == OFF ]] || targets+=(macos-{x86_64,aarch64,universal})
    for target in "${targets[@]}"; do
      expected+=("$CARDCHECK_DIST_PREFIX-$target.tar.gz")
    done
    expected+=("$CARDCHECK_DIST_PREFIX-windows-x86_64.zip")
    [[ ${CARDCHECK_DIST_WITH_ZIG:-ON} == OFF ]] || expected+=("$CARDCHECK_DIST_PREFIX-windows-aarch64.zip")
    diff <(ls) <(printf '%s\n' "${expected[@]}" | sort) || fail "dist/ holds other files (above)"
    # Every file but the list itself is in the list, once.
    diff <(awk '{print $2}' SHA256SUMS) <(ls | grep -vx SHA256SUMS) || fail "SHA256SUMS"
    ;;

  linux-*)
    machine=${1#linux-}
    archive=$CARDCHECK_DIST/$CARDCHECK_DIST_PREFIX-$1.tar.gz
    layout "$archive" LICENSE README.md cardcheck cardcheck.1
    folder=$(unpacked "$archive")
    cmp "$folder/README.md" "$CARDCHECK_SOURCE/README.md"
    cmp "$folder/LICENSE" "$CARDCHECK_SOURCE/LICENSE"
    grep -qx "\.ds cardcheck-version $version" "$folder/cardcheck.1" || fail "man page version"
    # Static: no loader asked for, no library, no dynamic section at all.
    headers=$(readelf -lW "$folder/cardcheck")
    grep -q INTERP <<<"$headers" && fail "$1 asks for a loader"
    readelf -dW "$folder/cardcheck" | grep -q "There is no dynamic section" ||
      fail "$1 has a dynamic section"
    case $machine in
      x86_64) kind="ELF 64-bit LSB executable, x86-64" qemu= ;;
      i686) kind="ELF 32-bit LSB executable, Intel (80386|i386)" qemu= ;; # file 5.44, 5.46
      aarch64) kind="ELF 64-bit LSB executable, ARM aarch64" qemu=qemu-aarch64 ;;
      armv7l) kind="ELF 32-bit LSB executable, ARM, EABI5" qemu=qemu-arm ;;
      ppc64le) kind="ELF 64-bit LSB executable, 64-bit PowerPC" qemu=qemu-ppc64le ;;
      riscv64) kind="ELF 64-bit LSB executable, UCB RISC-V" qemu=qemu-riscv64 ;;
      s390x) kind="ELF 64-bit MSB executable, IBM S/390" qemu=qemu-s390x ;;
      *) fail "no such Linux target: $machine" ;;
    esac
    file -b "$folder/cardcheck" | tee /dev/stderr | grep -Eq "^$kind.*statically linked" ||
      fail "$1 is not a static $kind"
    echo "size: $(stat -c %s "$folder/cardcheck") bytes"
    # An empty root holding the binary and the batches alone: no libc, no
    # loader, no /proc or /sys (the thread plan then has the affinity mask).
    root=$scratch/root
    mkdir "$root"
    cp "$folder/cardcheck" "$examples/batch.txt" "$root/"
    ln "$CARDCHECK_BATCH" "$root/batch-1m.txt" 2>/dev/null || cp "$CARDCHECK_BATCH" "$root/batch-1m.txt"
    if [[ -n $qemu ]]; then
      # The emulator is the host's own program; the binary's view of / for
      # anything it would load is the empty root.
      run=("$qemu" -L "$root" "$root/cardcheck")
    elif ((EUID == 0)); then
      run=(chroot "$root" /cardcheck)
    elif unshare -r true 2>/dev/null; then
      run=(unshare -r chroot "$root" /cardcheck)
    else
      echo "an empty root needs root or a user namespace" >&2
      exit 77
    fi
    echo "running: ${run[*]}"
    "${run[@]}" < "$root/batch.txt" | diff - "$examples/batch.expected" || fail "$1 on batch.txt"
    "${run[@]}" < "$root/batch-1m.txt" | cmp - "$scratch/expected-1m" || fail "$1 on batch-1m.txt"
    # Where the system is there, the threads it plans from /proc and the
    # cgroups start: two CPUs give a worker thread (its clone traced).
    if [[ $machine == "$(uname -m)" ]] && (($(nproc) >= 2)) && command -v strace > /dev/null; then
      strace -f -e trace=clone,clone3 -o "$scratch/clones" taskset -c 0,1 "$folder/cardcheck" \
        < "$CARDCHECK_BATCH" | cmp - "$scratch/expected-1m"
      clones=$(grep -c 'clone3\?(' "$scratch/clones" || true)
      echo "threads started on 2 CPUs: $clones"
      ((clones >= 1)) || fail "$1 started no thread on 2 CPUs"
    fi
    ;;

  macos)
    # Not run: nothing here is a Mac. Built as the macos presets build them.
    for target in x86_64 aarch64 universal; do
      archive=$CARDCHECK_DIST/$CARDCHECK_DIST_PREFIX-macos-$target.tar.gz
      layout "$archive" LICENSE README.md cardcheck cardcheck.1
      folder=$(unpacked "$archive")
      cmp "$folder/README.md" "$CARDCHECK_SOURCE/README.md"
      binary=$folder/cardcheck
      case $target in
        x86_64) file -b "$binary" | grep -q "^Mach-O 64-bit x86_64 executable" || fail "$target" ;;
        aarch64) file -b "$binary" | grep -q "^Mach-O 64-bit arm64 executable" || fail "$target" ;;
        universal)
          file -b "$binary" | grep -q "^Mach-O universal binary with 2 architectures" || fail "$target"
          [[ $("${CARDCHECK_LIPO:?}" -archs "$binary" | xargs) == "x86_64 arm64" ]] || fail "$target: archs"
          ;;
      esac
      # AVX2 in the x86_64 code and NEON in the arm64 code, as the build
      # chooses them (the loop compiled for each, Algorithms<Avx2>::compiled
      # and Algorithms<Neon>::compiled, by their mangled names); the oldest
      # macOS they start on is 11.7, which the README states.
      [[ $target == aarch64 ]] || grep -aq "AlgorithmsINS0_4Avx2ENS1_6VectorEE8compiled" "$binary" ||
        fail "$target: no AVX2"
      [[ $target == x86_64 ]] || grep -aq "AlgorithmsINS0_4NeonENS1_6VectorEE8compiled" "$binary" ||
        fail "$target: no NEON"
      minos=$(llvm-objdump --macho --private-headers --arch=all "$binary" |
        grep -A4 LC_BUILD_VERSION | sed -n 's/^ *minos //p' | sort -u)
      [[ $minos == 11.7 ]] || fail "$target: minos $minos"
    done
    ;;

  windows-x86_64 | windows-aarch64)
    archive=$CARDCHECK_DIST/$CARDCHECK_DIST_PREFIX-$1.zip
    listing=$(cmake -E tar tvf "$archive")
    echo "$listing"
    diff <(awk '{print $NF}' <<<"$listing" | sort) \
      <(printf "$CARDCHECK_DIST_PREFIX-$1/%s\n" LICENSE.txt cardcheck.exe cardcheck.txt) ||
      fail "the zip holds other files"
    folder=$(unpacked "$archive")
    # The text files read as Windows editors expect: every line ends in CR LF.
    for file in LICENSE.txt cardcheck.txt; do
      grep -q $'[^\r]$\|^$' "$folder/$file" && fail "$file has a line that does not end in CR LF"
    done
    # The manual is Windows's: its examples are cmd's and PowerShell's.
    grep -q "^NAME" "$folder/cardcheck.txt" || fail "cardcheck.txt is no manual"
    grep -q 'type batch.txt | cardcheck.exe' "$folder/cardcheck.txt" || fail "cmd's example"
    grep -E 'printf|coproc|taskset|cgroup|overlayfs|wc\(1\)|SIGPIPE' "$folder/cardcheck.txt" &&
      fail "the Windows manual names what only Unix systems have (above)"
    # Linked statically: only DLLs that every Windows has.
    dlls=$(llvm-objdump -p "$folder/cardcheck.exe" | sed -n 's/^ *DLL Name: //p')
    echo "DLLs:" $dlls
    [[ -n $dlls ]] || fail "no DLLs read"
    for dll in $dlls; do
      case "${dll,,}" in kernel32.dll | msvcrt.dll | advapi32.dll) ;; *) fail "needs $dll" ;; esac
    done
    if [[ $1 == windows-aarch64 ]]; then
      # wine64 runs x86-64 code only: the Arm build is checked for what it
      # is, a console program for Windows on Arm, and not run.
      file -b "$folder/cardcheck.exe" | grep -q '^PE32+ executable (console) Aarch64' ||
        fail "$1: $(file -b "$folder/cardcheck.exe")"
      exit 0
    fi
    # A Wine of its own, made afresh, quiet.
    WINEPREFIX=$scratch/wine WINEDEBUG=-all
    export WINEPREFIX WINEDEBUG
    wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
    same_verdicts "$wine" "$folder/cardcheck.exe"
    wineserver -k || true # the server of this prefix alone
    ;;

  debian)
    arch=$(dpkg --print-architecture)
    package=$CARDCHECK_DIST/cardcheck_${version}_$arch.deb
    dpkg-deb --field "$package" Package Version Maintainer Depends Description
    [[ $(dpkg-deb --field "$package" Version) == "$version" ]] || fail "the package's version"
    # Read once: grep -q stops at the first match, and under pipefail the
    # writer killed by SIGPIPE would fail the step. The man page is
    # compressed by dh_compress, the changelog and copyright come from
    # debian/.
    contents=$(dpkg-deb --contents "$package")
    for path in usr/bin/cardcheck usr/share/man/man1/cardcheck.1.gz \
      usr/share/doc/cardcheck/copyright usr/share/doc/cardcheck/changelog.gz; do
      grep -q "\./$path\$" <<<"$contents" || fail "the package has no $path"
    done
    grep -q libc6 <<<"$(dpkg-deb --field "$package" Depends)" || fail "Depends has no libc6"
    lintian --fail-on error,warning --info "$package" "$CARDCHECK_DIST/cardcheck_$version.dsc"
    # What debian/tests/control runs on the installed package.
    dpkg-deb -x "$package" "$scratch/root"
    same_verdicts "$scratch/root/usr/bin/cardcheck"
    # The source package unpacks as a user would (unsigned: Debian's own
    # are signed by the uploader), with the source and none of a build.
    (cd "$scratch" && dpkg-source --no-check -x "$CARDCHECK_DIST/cardcheck_$version.dsc" source) |
      tail -n 2
    for path in CMakeLists.txt src/a.cpp debian/rules examples/batch.txt; do
      test -f "$scratch/source/$path" || fail "the source package has no $path"
    done
    for path in build dist .git obj-x86_64-linux-gnu; do
      test ! -e "$scratch/source/$path" || fail "the source package holds $path"
    done
    ;;

  *)
    echo "usage: $0 sums|linux-<uname -m>|macos|windows-x86_64|windows-aarch64|debian" >&2
    exit 2
    ;;
esac
echo "$1: passed"

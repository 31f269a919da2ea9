#!/bin/sh
# The release files from the targets' builds (cmake/dist.cmake runs this):
#   dist-pack.sh debian
#       the Debian source and binary packages, built from a copy of the
#       source in $CARDCHECK_WORK/debian, without the suite
#   dist-pack.sh assemble DIST TARGETS LINUX_NAME...
#       DIST made afresh: a tarball per Linux and macOS target, the Windows
#       zip, the Debian files, SHA256SUMS
# SOURCE_DATE_EPOCH dates every file; CARDCHECK_SOURCE is the checkout,
# CARDCHECK_DIST_PREFIX the archives' name up to the target
# (cardcheck-<version>), CARDCHECK_LIPO llvm's lipo.
set -eu
: "${SOURCE_DATE_EPOCH:?}" "${CARDCHECK_SOURCE:?}" "${CARDCHECK_WORK:?}" "${CARDCHECK_DIST_PREFIX:?}"
export LC_ALL=C TZ=UTC
version=${CARDCHECK_DIST_PREFIX#cardcheck-}

# Every file and directory of a tree dated SOURCE_DATE_EPOCH, writable by
# its owner alone: what a fresh clone under any umask and at any time holds.
normalise() {
  chmod -R u+rwX,go+rX,go-w "$1"
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# archive TARGET BINARY MANPAGE: DIST/cardcheck-<version>-TARGET.tar.gz, one
# folder of that name holding the binary, its man page, README.md, LICENSE.
archive() {
  name=$CARDCHECK_DIST_PREFIX-$1
  rm -rf "$CARDCHECK_WORK/archives/$name"
  mkdir -p "$CARDCHECK_WORK/archives/$name"
  cp "$2" "$CARDCHECK_WORK/archives/$name/cardcheck"
  cp "$3" "$CARDCHECK_WORK/archives/$name/cardcheck.1"
  cp "$CARDCHECK_SOURCE/README.md" "$CARDCHECK_SOURCE/LICENSE" "$CARDCHECK_WORK/archives/$name/"
  chmod 755 "$CARDCHECK_WORK/archives/$name/cardcheck"
  chmod 644 "$CARDCHECK_WORK/archives/$name/cardcheck.1" "$CARDCHECK_WORK/archives/$name/README.md" \
    "$CARDCHECK_WORK/archives/$name/LICENSE"
  find "$CARDCHECK_WORK/archives/$name" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  # ustar, which every tar reads (macOS's bsdtar, busybox's); gzip without
  # the name and time of its input.
  tar -C "$CARDCHECK_WORK/archives" -c --format=ustar --sort=name --owner=0 --group=0 \
    --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" "$name" | gzip -9 -n > "$dist/$name.tar.gz"
}

case "${1:-}" in
  debian)
    # dpkg-buildpackage writes next to the tree it builds.
    tree=$CARDCHECK_WORK/debian/cardcheck-$version
    rm -rf "$CARDCHECK_WORK/debian"
    mkdir -p "$tree"
    (cd "$CARDCHECK_SOURCE" &&
      tar -c --exclude=./.git --exclude=./build --exclude='./obj-*' --exclude=./dist .) |
      tar -x -C "$tree"
    normalise "$tree"
    jobs=$(nproc)
    echo "dist-pack: the Debian source and binary packages (log: $CARDCHECK_WORK/debian/build.log)"
    # nocheck as an option (debian/rules builds no suite) and as a build
    # profile, so that the suite's build dependencies (GoogleTest, groff)
    # need not be installed: tools/setup dist has none of them.
    (cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -Pnocheck) \
      > "$CARDCHECK_WORK/debian/build.log" 2>&1 || { tail -n 40 "$CARDCHECK_WORK/debian/build.log"; exit 1; }
    ;;
  assemble)
    dist=$2 targets=$3
    shift 3
    rm -rf "$dist"
    mkdir -p "$dist"
    for name in "$@"; do
      archive "$name" "$targets/$name/stage/bin/cardcheck" \
        "$targets/$name/stage/share/man/man1/cardcheck.1"
    done
    for arch in x86_64 aarch64; do
      [ "${CARDCHECK_DIST_MACOS:-ON}" = ON ] || break
      archive "macos-$arch" "$targets/macos-$arch/stage/bin/cardcheck" \
        "$targets/macos-$arch/stage/share/man/man1/cardcheck.1"
    done
    # One binary for both kinds of Mac.
    if [ "${CARDCHECK_DIST_MACOS:-ON}" = ON ]; then
      mkdir -p "$CARDCHECK_WORK/universal"
      "${CARDCHECK_LIPO:?}" -create "$targets/macos-x86_64/stage/bin/cardcheck" \
        "$targets/macos-aarch64/stage/bin/cardcheck" -output "$CARDCHECK_WORK/universal/cardcheck"
      archive macos-universal "$CARDCHECK_WORK/universal/cardcheck" \
        "$targets/macos-aarch64/stage/share/man/man1/cardcheck.1"
    fi
    cp "$targets/windows-x86_64/package/$CARDCHECK_DIST_PREFIX-windows-x86_64.zip" "$dist/"
    cp "$CARDCHECK_WORK/debian/cardcheck_$version.dsc" "$CARDCHECK_WORK/debian/cardcheck_$version.tar.xz" \
      "$CARDCHECK_WORK/debian"/cardcheck_"$version"_*.deb "$dist/"
    (cd "$dist" && sha256sum -- * > SHA256SUMS)
    touch -d "@$SOURCE_DATE_EPOCH" "$dist"/*
    ls -l "$dist"
    ;;
  *)
    echo "usage: $0 debian | assemble DIST TARGETS LINUX_NAME..." >&2
    exit 2
    ;;
esac

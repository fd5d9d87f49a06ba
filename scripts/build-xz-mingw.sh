#!/usr/bin/env bash
# Cross-builds a static, decode-only liblzma for 32-bit Windows from Debian's own xz-utils source
# package (Debian ships no MinGW build of it). apt fetches the source and checks it against the
# signed archive indexes, as for any package. The result is cached outside the clone, keyed by
# the source version and the build options, so later runs reuse it.
#
# Prints the directory holding include/lzma.h and lib/liblzma.a as its last line of stdout.
# Needs root for the deb-src entry and apt-get update; everything else runs in a temp dir.
set -euo pipefail

cache_root=${SELFPATCH_CACHE:-/var/cache/selfpatch}
host=i686-w64-mingw32
jobs=$(nproc)

# The applier only decodes raw LZMA2 (which needs LZMA1 built in): no encoder, no match finder, no other filter, no threads,
# no tools. Optimized for size (--enable-small trades table lookups for code): a stream of a few
# MiB decodes in milliseconds either way, and every patch program carries a copy of the library.
configure_opts=(--host=$host --enable-static --disable-shared --disable-threads --disable-nls
  --disable-encoders --enable-decoders=lzma1,lzma2 --disable-match-finders --enable-checks=crc32
  --enable-small --disable-xz --disable-xzdec --disable-lzmadec --disable-lzmainfo
  --disable-lzma-links --disable-scripts --disable-doc)
cflags="-Os"
# The cache key: the source version and these options.
tag=$(printf '%s\n' "${configure_opts[@]}" "$cflags" | sha256sum | cut -c1-8)

log() { echo "build-xz-mingw: $*" >&2; }

# shellcheck source=scripts/deb-src.sh
source "$(dirname "$0")/deb-src.sh"
deb_src_ensure xz-utils

# Every source version apt knows, newest first; the first one that apt can fetch is built.
mapfile -t versions < <(deb_src_versions xz-utils)
if ((${#versions[@]} == 0)); then
  log "apt knows no xz-utils source package"
  exit 1
fi
for version in "${versions[@]}"; do
  out=$cache_root/xz-$version-mingw32-$tag
  if [[ -f $out/lib/liblzma.a && -f $out/include/lzma.h ]]; then
    log "reusing $out"
    echo "$out"
    exit 0
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
version=$(deb_src_fetch xz-utils "${versions[@]}")
out=$cache_root/xz-$version-mingw32-$tag
log "building liblzma $version (raw LZMA2 decoder only) for mingw32 in $work"
(
  cd xz-utils-*/
  ./configure -q "${configure_opts[@]}" --prefix="$work/stage" CFLAGS="$cflags" >&2
  make -s -j "$jobs" -C src/liblzma >&2
  make -s -C src/liblzma install >&2
)
rm -rf "$work/stage/lib/pkgconfig" "$work/stage/lib/liblzma.la" "$work/stage/share"
mkdir -p "$cache_root"
rm -rf "$out.tmp"
mv "$work/stage" "$out.tmp"
mv "$out.tmp" "$out"
log "cached in $out"
echo "$out"

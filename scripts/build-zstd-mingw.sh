#!/usr/bin/env bash
# Cross-builds a static, decompress-only libzstd for 32-bit Windows from Debian's own zstd source
# package (source libzstd; Debian ships no MinGW build of it). apt fetches the source and checks
# it against the signed archive indexes, as for any package. The result is cached outside the
# clone, keyed by the source version and the build options, so later runs reuse it.
#
# Prints the directory holding include/zstd.h and lib/libzstd.a as its last line of stdout.
# Needs root for the deb-src entry and apt-get update; everything else runs in a temp dir.
set -euo pipefail

cache_root=${SELFPATCH_CACHE:-/var/cache/selfpatch}
prefix=i686-w64-mingw32-
jobs=$(nproc)

# The applier only decodes: no compressor, no dictionary builder, no deprecated or legacy
# formats. Optimized for size: a frame of 4 MiB decodes in milliseconds either way, and every
# patch program carries a copy of the library.
make_vars=(ZSTD_LIB_COMPRESSION=0 ZSTD_LIB_DICTBUILDER=0 ZSTD_LIB_DEPRECATED=0
  ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_ASM=1)
cflags="-Os -DZSTD_STRIP_ERROR_STRINGS -DZSTD_NO_TRACE -DHUF_FORCE_DECOMPRESS_X1 -DZSTD_FORCE_DECOMPRESS_SEQUENCES_SHORT"
# The cache key: the source version and these options.
tag=$(printf '%s\n' "${make_vars[@]}" "$cflags" | sha256sum | cut -c1-8)

log() { echo "build-zstd-mingw: $*" >&2; }

# shellcheck source=scripts/deb-src.sh
source "$(dirname "$0")/deb-src.sh"
deb_src_ensure libzstd

# Every source version apt knows, newest first; the first one that apt can fetch is built.
mapfile -t versions < <(deb_src_versions libzstd)
if ((${#versions[@]} == 0)); then
  log "apt knows no libzstd source package"
  exit 1
fi
for version in "${versions[@]}"; do
  out=$cache_root/zstd-$version-mingw32-$tag
  if [[ -f $out/lib/libzstd.a && -f $out/include/zstd.h ]]; then
    log "reusing $out"
    echo "$out"
    exit 0
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
version=$(deb_src_fetch libzstd "${versions[@]}")
out=$cache_root/zstd-$version-mingw32-$tag
log "building libzstd $version (decompression only) for mingw32 in $work"
(
  cd libzstd-*/lib
  make -s -j "$jobs" libzstd.a CC=${prefix}gcc AR=${prefix}ar "${make_vars[@]}" \
    CFLAGS="$cflags" >&2
  mkdir -p "$work/stage/lib" "$work/stage/include"
  cp libzstd.a "$work/stage/lib/"
  cp zstd.h zstd_errors.h "$work/stage/include/"
)
mkdir -p "$cache_root"
rm -rf "$out.tmp"
mv "$work/stage" "$out.tmp"
mv "$out.tmp" "$out"
log "cached in $out"
echo "$out"

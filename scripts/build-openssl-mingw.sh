#!/usr/bin/env bash
# Cross-builds a static libcrypto for 32-bit Windows from Debian's own openssl source package
# (Debian ships no MinGW build of it). apt fetches the source and checks it against the signed
# archive indexes, as for any package. The result is cached outside the clone, keyed by the
# source version, so later runs on the same machine reuse it.
#
# Prints the directory holding include/ and lib/libcrypto.a as its last line of stdout.
# Needs root for the deb-src entry and apt-get update; everything else runs in a temp dir.
set -euo pipefail

cache_root=${SELFPATCH_CACHE:-/var/cache/selfpatch}
prefix=i686-w64-mingw32-
jobs=$(nproc)

# no-asm: Debian's source carries a patch that makes the x86 assembly position independent the
# ELF way (GOT relocations), which COFF cannot represent. The C code is all we need: the applier
# hashes only the short regions its Check records name. The rest leaves out what the applier
# never links (it uses SHA-256 alone), which halves the build time on two cores.
options=(mingw no-shared no-tests no-asm no-engine no-dso no-sock no-ui-console
  no-autoload-config no-legacy no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac
  no-cms no-cmp no-comp no-ct no-des no-dh no-dsa no-ec no-idea no-md4 no-mdc2 no-multiblock
  no-ocb no-ocsp no-poly1305 no-rc2 no-rc4 no-rfc3779 no-rmd160 no-scrypt no-seed no-siphash
  no-siv no-sm2 no-sm3 no-sm4 no-srp no-ts no-whirlpool)
# The cache key: the source version and these options.
tag=$(printf '%s\n' "${options[@]}" | sha256sum | cut -c1-8)

log() { echo "build-openssl-mingw: $*" >&2; }

have_source_index() { apt-get source --print-uris openssl >/dev/null 2>&1; }

src=/etc/apt/sources.list.d/selfpatch-src.sources
if ! have_source_index; then
  if [[ $(id -u) -ne 0 ]]; then
    log "no deb-src entry for apt and not root to add one"
    exit 1
  fi
  # Source entries for the archives the machine already uses (the only ones it can reach).
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [[ -f $f && $f != "$src" ]] || continue
      sed -n '/^Types:/!p; /^Types:.*\<deb\>/c Types: deb-src' "$f"
      echo
    done
  } >"$src.tmp"
  mv "$src.tmp" "$src"
  if grep -q '^deb ' /etc/apt/sources.list 2>/dev/null; then
    sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"${src%.sources}.list"
  fi
  apt-get update -q >&2
fi

# Every source version apt knows, newest first. A mirror may list a version whose files it does
# not carry (seen with the security archive), so the first one that apt can fetch is built.
mapfile -t versions < <(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -u -r -V)
if ((${#versions[@]} == 0)); then
  log "apt knows no openssl source package"
  exit 1
fi
for version in "${versions[@]}"; do
  out=$cache_root/openssl-$version-mingw32-$tag
  if [[ -f $out/lib/libcrypto.a && -f $out/include/openssl/sha.h ]]; then
    log "reusing $out"
    echo "$out"
    exit 0
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fetched=
for version in "${versions[@]}"; do
  # As root apt cannot hand the download to its _apt user in a private temp dir; it warns and
  # goes on. The files are still checked against the archive's signed indexes.
  if apt-get source -q "openssl=$version" >&2; then
    fetched=$version
    break
  fi
  log "openssl $version could not be fetched, trying an older one"
  rm -rf "$work"/*
done
if [[ -z $fetched ]]; then
  log "no openssl source version could be fetched"
  exit 1
fi
version=$fetched
out=$cache_root/openssl-$version-mingw32-$tag
log "building openssl $version for mingw32 in $work"
(
  cd openssl-*/
  ./Configure "${options[@]}" --cross-compile-prefix=$prefix >&2
  make -s build_generated >&2
  make -s -j "$jobs" libcrypto.a >&2
  mkdir -p "$work/stage/lib"
  cp libcrypto.a "$work/stage/lib/"
  cp -r include "$work/stage/include"
)
mkdir -p "$cache_root"
rm -rf "$out.tmp"
mv "$work/stage" "$out.tmp"
mv "$out.tmp" "$out"
log "cached in $out"
echo "$out"

#!/usr/bin/env bash
# Cross-builds a static libcrypto for 32-bit Windows from Debian's own openssl source package
# (Debian ships no MinGW build of it). apt fetches the source and checks it against the signed
# archive indexes, as for any package. The result is cached outside the clone, keyed by the
# source version and the build options, so later runs on the same machine reuse it and a changed
# option makes a new one.
#
# Usage: build-openssl-mingw.sh [--portable]
#   --portable  the C code only (no-asm): the benchmark's reference for the assembly build.
#
# Prints the directory holding include/ and lib/libcrypto.a as its last line of stdout.
# Needs root for the deb-src entry and apt-get update; everything else runs in a temp dir.
set -euo pipefail

cache_root=${SELFPATCH_CACHE:-/var/cache/selfpatch}
prefix=i686-w64-mingw32-
jobs=$(nproc)

# OpenSSL's own x86 assembly, so that SHA-256 runs on the SHA extensions where the CPU has them
# (the applier hashes every byte of the new file). Debian's pic.patch makes that assembly position
# independent the ELF way (GOT relocations, @PLT calls, .hidden), which the COFF assembler rejects;
# it only matters for Debian's shared ELF libraries, so it is taken back out before configuring.
# The rest leaves out what the applier never links (it uses SHA-256 alone), which halves the build
# time on two cores.
unapply=(pic.patch)
options=(mingw no-shared no-tests no-engine no-dso no-sock no-ui-console
  no-autoload-config no-legacy no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac
  no-cms no-cmp no-comp no-ct no-des no-dh no-dsa no-ec no-idea no-md4 no-mdc2 no-multiblock
  no-ocb no-ocsp no-poly1305 no-rc2 no-rc4 no-rfc3779 no-rmd160 no-scrypt no-seed no-siphash
  no-siv no-sm2 no-sm3 no-sm4 no-srp no-ts no-whirlpool)
portable=
if [[ ${1:-} == --portable ]]; then
  portable=1
  options+=(no-asm)
  unapply=()
elif (($#)); then
  echo "usage: $0 [--portable]" >&2
  exit 2
fi
# The cache key: the source version, these options and the Debian patches taken out.
tag=$(printf '%s\n' "${options[@]}" "${unapply[@]/#/unapply:}" | sha256sum | cut -c1-8)

log() { echo "build-openssl-mingw: $*" >&2; }

# The assembly build must carry the SHA-256 block function and, inside it, the path on the SHA
# extensions (sha256rnds2): a build that quietly fell back to C would still link and pass every
# test, only slowly. The 32-bit code has one entry point that picks its path from the CPUID bits
# at run time; the benchmark shows that the fast one is taken.
check_sha_extensions() {
  local lib=$1 member
  member=$(${prefix}nm -A --defined-only "$lib" 2>/dev/null |
    sed -n 's/^[^:]*:\([^:]*\):.* T _sha256_block_data_order$/\1/p' | head -n1)
  if [[ -z $member ]]; then
    log "$lib has no sha256_block_data_order: not the assembly SHA-256"
    return 1
  fi
  local tmp rounds
  tmp=$(mktemp)
  ${prefix}ar p "$lib" "$member" >"$tmp"
  rounds=$(${prefix}objdump -d "$tmp" | grep -c sha256rnds2 || true)
  rm -f "$tmp"
  if ((rounds == 0)); then
    log "$member in $lib has no SHA-extension code"
    return 1
  fi
  log "SHA-256 on the SHA extensions: $member"
}

# shellcheck source=scripts/deb-src.sh
source "$(dirname "$0")/deb-src.sh"
deb_src_ensure openssl

# Every source version apt knows, newest first. A mirror may list a version whose files it does
# not carry (seen with the security archive), so the first one that apt can fetch is built.
mapfile -t versions < <(deb_src_versions openssl)
if ((${#versions[@]} == 0)); then
  log "apt knows no openssl source package"
  exit 1
fi
for version in "${versions[@]}"; do
  out=$cache_root/openssl-$version-mingw32-$tag
  if [[ -f $out/lib/libcrypto.a && -f $out/include/openssl/sha.h ]]; then
    [[ -n $portable ]] || check_sha_extensions "$out/lib/libcrypto.a"
    log "reusing $out"
    echo "$out"
    exit 0
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
version=$(deb_src_fetch openssl "${versions[@]}")
out=$cache_root/openssl-$version-mingw32-$tag
log "building openssl $version for mingw32 in $work"
(
  cd openssl-*/
  for p in "${unapply[@]}"; do
    log "taking debian/patches/$p back out"
    patch -R -p1 -s <"debian/patches/$p" >&2
  done
  ./Configure "${options[@]}" --cross-compile-prefix=$prefix >&2
  make -s build_generated >&2
  make -s -j "$jobs" libcrypto.a >&2
  mkdir -p "$work/stage/lib"
  cp libcrypto.a "$work/stage/lib/"
  cp -r include "$work/stage/include"
)
[[ -n $portable ]] || check_sha_extensions "$work/stage/lib/libcrypto.a"
mkdir -p "$cache_root"
rm -rf "$out.tmp"
mv "$work/stage" "$out.tmp"
mv "$out.tmp" "$out"
log "cached in $out"
echo "$out"

# shellcheck shell=bash
# Sourced by scripts/build-openssl-mingw.sh and scripts/build-zstd-mingw.sh: makes apt able to
# fetch a source package.
#
#   deb_src_ensure PACKAGE   returns at once when apt can fetch PACKAGE's source; otherwise
#                            writes deb-src entries for the archives the machine already uses
#                            (the only ones it can reach) and runs apt-get update. Needs root
#                            then; says so on stderr and fails without it.
#   deb_src_versions PACKAGE  prints every source version apt knows, newest first.
#   deb_src_fetch PACKAGE VERSION...  fetches into the current folder the newest of the
#                            versions that the mirror can deliver (a pinned one may have left
#                            it), prints that version; fails when none can be fetched.

deb_src_ensure() {
  local package=$1 src=/etc/apt/sources.list.d/selfpatch-src.sources f
  apt-get source --print-uris "$package" >/dev/null 2>&1 && return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "deb-src: no deb-src entry for apt and not root to add one" >&2
    return 1
  fi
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
}

deb_src_versions() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -u -r -V
}

deb_src_fetch() {
  local package=$1 version
  shift
  for version in "$@"; do
    # As root apt cannot hand the download to its _apt user in a private temp dir; it warns and
    # goes on. The files are still checked against the archive's signed indexes.
    if apt-get source -q "$package=$version" >&2; then
      echo "$version"
      return 0
    fi
    echo "deb-src: $package $version could not be fetched, trying an older one" >&2
    find . -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  done
  echo "deb-src: no $package source version could be fetched" >&2
  return 1
}

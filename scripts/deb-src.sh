# shellcheck shell=bash
# Sourced by scripts/build-openssl-mingw.sh and scripts/build-zstd-mingw.sh: makes apt able to
# fetch a source package.
#
#   deb_src_ensure PACKAGE   returns at once when apt can fetch PACKAGE's source; otherwise
#                            writes deb-src entries for the archives the machine already uses
#                            (the only ones it can reach) and runs apt-get update. Needs root
#                            then; says so on stderr and fails without it.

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

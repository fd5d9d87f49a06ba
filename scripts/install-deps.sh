#!/usr/bin/env bash
# Installs the Debian packages the native build and its tests need (as root, once per machine),
# or the packages named as arguments; what is installed already is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($#)); then
  want=("$@")
else
  mapfile -t want < <(grep -v '^#' scripts/packages.txt | tr ' ' '\n' | sed '/^$/d')
fi
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (run as root): ${missing[*]}" >&2
    exit 1
  fi
  if printf '%s\n' "${missing[@]}" | grep -q ':i386$'; then dpkg --add-architecture i386; fi
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

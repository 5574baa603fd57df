#!/usr/bin/env bash
# Installs the Debian packages named in the given list files, skipping those
# already present. Uses sudo when not run as root.
set -euo pipefail
packages=()
for list in "$@"; do
  while read -r name; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed"; then
      packages+=("$name")
    fi
  done <"$list"
done
# Node.js and npm may come from outside Debian on some machines; keep those.
filtered=()
for p in "${packages[@]}"; do
  if [[ "$p" == nodejs || "$p" == npm ]] && command -v "${p/nodejs/node}" >/dev/null; then continue; fi
  filtered+=("$p")
done
packages=("${filtered[@]+"${filtered[@]}"}")
if ((${#packages[@]} == 0)); then
  exit 0
fi
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
echo "Installing: ${packages[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null

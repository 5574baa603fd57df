#!/usr/bin/env bash
# Installs what is missing, builds meshlark in Release and starts it.
# Arguments are passed to meshlark (e.g. --port 8080 --verbose).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-packages.sh" "$root/scripts/packages-build.txt"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESHLARK_TESTS=OFF >/dev/null
cmake --build "$root/build-release" --target meshlark
exec "$root/build-release/meshlark" "$@"

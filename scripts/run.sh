#!/usr/bin/env bash
# Installs what is missing, builds meshlark in Release (build-release/) and
# starts it: build-release/bin/meshlark. Arguments are passed to meshlark
# (e.g. --port 8080 --verbose).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-packages.sh" "$root/scripts/packages-build.txt"
# A unity build (sources compiled in batches) takes a fraction of the time of
# one compiler run per file, which mostly re-reads the same heavy headers.
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON \
  -DMESHLARK_TESTS=OFF >/dev/null
cmake --build "$root/build-release" --target meshlark
exec "$root/build-release/bin/meshlark" "$@"

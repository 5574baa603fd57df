#!/usr/bin/env bash
# Builds in Release (build-bench/), runs every benchmark and writes
# BENCHMARKS.md: in-process figures (Google Benchmark executables in bench/),
# stamps against the reference lxmf, start-up and memory against a reference
# client attached to a private rnsd, page fetches against the reference
# client, and HTTP throughput against nginx serving the same bytes.
#   MESHLARK_BENCH_QUICK=1   fewer repetitions (a smoke run)
# Not part of the test suite: a full run takes about ten minutes on a 2-core
# machine and its figures are only meaningful on an otherwise idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${MESHLARK_JOBS:-$(nproc)}

step() { printf '\n==== %s\n' "$*"; }

step "Installing packages"
scripts/install-packages.sh scripts/packages-build.txt scripts/packages-bench.txt

build="$root/build-bench"
step "Building in Release ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESHLARK_BENCH=ON -DMESHLARK_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target meshlark meshlark-standin rns-link lxmf-stamps \
  lxmf_stamp_bench lxmf_message_bench rns_announce_bench micron_bench messaging_bench web_render_bench rns_link_bench \
  openssl-floor

step "Reference stack (Python venv)"
venv="$root/.venv-test"
if [[ ! -x "$venv/bin/python" ]]; then
  python3 -m venv "$venv"
fi
"$venv/bin/pip" install -q --disable-pip-version-check -r tests/interop/requirements.txt

step "Benchmarks"
quick=()
if [[ "${MESHLARK_BENCH_QUICK:-0}" == 1 ]]; then quick=(--quick); fi
PATH="$PATH:/usr/sbin" MESHLARK_BUILD_DIR="$build" \
  "$venv/bin/python" bench/run_all.py --build-dir "$build" --out "$root/BENCHMARKS.md" "${quick[@]+"${quick[@]}"}"

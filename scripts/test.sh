#!/usr/bin/env bash
# Checks the include layers, installs what the tests need, builds, and runs
#   every test suite: the README's run command and an installed copy (tests/smoke/run_command.py),
#   unit tests (ctest), interop tests against the reference
#   Reticulum/LXMF/Nomad Network peers (pytest) and browser tests in Debian's
#   Chromium (node's test runner with playwright-core), all on a build with
#   AddressSanitizer + UBSan; then the concurrency tests under ThreadSanitizer
#   and a bounded run of every fuzz target (scripts/fuzz.sh).
# MESHLARK_SKIP_SANITIZERS=1 builds without sanitizers and skips the
# ThreadSanitizer run and the fuzzing (quicker local runs).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${MESHLARK_JOBS:-$(nproc)}

step() { printf '\n==== %s\n' "$*"; }

# Every #include under src/ points down the layers (app, features, web/mesh/
# micron, lxmf, rns, base), and src/ holds no test code.
step "Layer check"
python3 scripts/check_layers.py

step "Installing packages"
scripts/install-packages.sh scripts/packages-build.txt scripts/packages-test.txt

# The README's run command, as a new user runs it: scripts/run.sh builds
# build-release/ and starts meshlark (a private HOME whose Reticulum config has
# no interfaces; nothing leaves the machine), GET / answers, Ctrl+C stops it;
# then an install of that build into a temporary prefix does the same.
step "Run command (scripts/run.sh) and an installed copy"
python3 tests/smoke/run_command.py

build="$root/build"
export MESHLARK_BUILD_DIR="$build"
sanitize=ON
if [[ "${MESHLARK_SKIP_SANITIZERS:-0}" == 1 ]]; then sanitize=OFF; fi

# One build serves every suite: with AddressSanitizer + UBSan unless skipped,
# so the unit, interop and browser tests all run under them. The libraries
# compile as unity builds (in batches; the test files one by one), which takes
# a fraction of the compiler time.
step "Building ($build, sanitizers: $sanitize)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMESHLARK_BENCH=ON -DCMAKE_UNITY_BUILD=ON \
  -DMESHLARK_ASAN="$sanitize" >/dev/null
cmake --build "$build" -j "$jobs"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step "Unit tests"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
# The programs the interop and browser suites start end with _Exit, like
# meshlark itself; leak checking is the unit tests' job.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1

if [[ "$sanitize" == ON ]]; then
  step "Concurrency tests under ThreadSanitizer"
  cmake -S . -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMESHLARK_TSAN=ON \
    -DCMAKE_UNITY_BUILD=ON >/dev/null
  cmake --build "$root/build-tsan" -j "$jobs"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$root/tests/tsan.supp" \
    ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" --timeout 600 -R 'Concurren|Thread|Race'
fi

if [[ -f tests/interop/requirements.txt ]]; then
  step "Interop tests against the reference stack"
  venv="$root/.venv-test"
  if [[ ! -x "$venv/bin/python" ]]; then
    python3 -m venv "$venv"
  fi
  "$venv/bin/pip" install -q --disable-pip-version-check -r tests/interop/requirements.txt
  "$venv/bin/python" -m pytest -q tests/interop
fi

if [[ -f tests/browser/package.json ]]; then
  step "Browser tests in Chromium"
  (cd tests/browser && npm install --no-audit --no-fund --silent)
  node --test --test-concurrency=1 tests/browser/
fi

if [[ "$sanitize" == ON ]]; then
  # Every parser of outside input under libFuzzer (clang, ASan + UBSan), each
  # for a bounded time from its seed corpus; a finding fails the run.
  step "Fuzzing"
  MESHLARK_FUZZ_SECONDS=${MESHLARK_FUZZ_SECONDS:-30} scripts/fuzz.sh
fi

#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang, AddressSanitizer
# and UBSan, and runs each one for a bounded time from its seed corpus in
# fuzz/corpus/<target>/, two at a time.
#
#   scripts/fuzz.sh [target...]          all targets when none are named
#
# Environment:
#   MESHLARK_FUZZ_SECONDS   seconds per target (default 40)
#   MESHLARK_FUZZ_BUILD_DIR build directory (default <repo>/build-fuzz)
#   MESHLARK_FUZZ_PARALLEL  targets run at once (default 2)
#   MESHLARK_FUZZ_BUILD_TYPE CMake build type (default Release)
#   MESHLARK_JOBS           build jobs (default 2)
#
# New inputs found while running go to <build>/fuzz-corpus/<target>/ (the
# repository's seeds are only read). A crash, a failed check, a sanitizer
# report, a leak or an input taking over 25 s stops that target: the input is
# saved under <build>/fuzz-artifacts/<target>/, the log is printed, and the
# script fails. Reproduce with: <build>/bin/<target> <saved input>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${MESHLARK_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${MESHLARK_FUZZ_SECONDS:-40}
parallel=${MESHLARK_FUZZ_PARALLEL:-2}
build_type=${MESHLARK_FUZZ_BUILD_TYPE:-Release}
jobs=${MESHLARK_JOBS:-2}

if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for source in "$root"/fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

started=$(date +%s)
printf '==== Building %d fuzz targets in %s\n' "${#targets[@]}" "$build"
# Tests and benchmarks are not needed; Release (no debug info) builds
# noticeably faster, and the sanitizers' reports still name the functions.
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" -DMESHLARK_FUZZ=ON \
  -DCMAKE_UNITY_BUILD=ON \
  -DMESHLARK_TESTS=OFF -DMESHLARK_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
printf '==== Built in %d s; running each target for %d s, %d at a time\n' $(($(date +%s) - started)) "$seconds" "$parallel"

mkdir -p "$build/fuzz-logs"
# The file and route targets write JSON files with fsync at every input; a
# memory file system keeps them fast where there is one.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
run_one() {
  local target=$1 build=$2 seconds=$3 root=$4
  local corpus="$build/fuzz-corpus/$target" artifacts="$build/fuzz-artifacts/$target/"
  local log="$build/fuzz-logs/$target.log"
  mkdir -p "$corpus" "$artifacts"
  # Leaks are checked (LeakSanitizer runs after an input that allocated more
  # than it freed); halt on UBSan reports so each one is a finding.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1 \
     UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$build/bin/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 -max_len=4096 \
       -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "$root/fuzz/corpus/$target" >"$log" 2>&1; then
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    printf '  %-22s ok   %10s runs in %d s, corpus %d inputs\n' "$target" "$runs" "$seconds" \
      "$(find "$corpus" -type f | wc -l)"
  else
    printf '  %-22s FAILED (log: %s)\n' "$target" "$log"
    tail -n 60 "$log"
    ls "$artifacts"
    return 1
  fi
}
export -f run_one

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {} "$build" "$seconds" "$root" ||
  status=1
printf '==== Fuzzing done in %d s in all\n' $(($(date +%s) - started))
exit $status

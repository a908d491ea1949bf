#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzzer.cpp) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each one for a
# bounded time on a copy of its starting corpus (fuzz/corpus/<target>/). Inputs
# found on the way are dropped with the copy: the committed corpus only grows
# by hand. A crash, leak, sanitizer report, broken invariant or timeout fails
# the target; its input is kept in <build dir>/findings/<target>/.
#
#   scripts/fuzz.sh [seconds-per-target [target...]]
#
# The default is 10 seconds for every target. TESK_FUZZ_BUILD_DIR chooses the
# build directory (default build/fuzz). Ends with the line
# "fuzz: N passed, N failed" and fails when any target did.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-10}
shift $(($# > 0 ? 1 : 0))
build_dir=${TESK_FUZZ_BUILD_DIR:-$root/build/fuzz}
jobs=$(nproc)

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$root"/fuzz/*_fuzzer.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi

"$root/scripts/install-deps.sh" || exit 1

# The session fuzzer writes a file (and syncs it to disk) for every input: on
# a disk that costs it nearly all its speed and loads the disk for everyone,
# so the inputs and scratch files live in memory (/dev/shm) where there is one.
scratch=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
work=$(mktemp -d "$scratch/tesk-fuzz.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

build() {
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DTESK_SANITIZE=address,undefined \
    -DTESK_BUILD_TESTS=OFF -DTESK_BUILD_FUZZERS=ON >/dev/null || return 1
  ninja -C "$build_dir" -j "$jobs" "${targets[@]}" | grep -v '^\['
  local statuses=("${PIPESTATUS[@]}")
  return "${statuses[0]}"
}

# The lines of a fuzzer's output that say what went wrong.
readonly kReportPattern='ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz invariant broken|SUMMARY: '

# Runs one target; prints one line, or the report and the kept inputs.
run_target() {  # run_target NAME
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/artifacts" "$dir/tmp"
  cp -r "$root/fuzz/corpus/$name" "$dir/corpus" || return 1
  local status=0
  # TMPDIR: the session fuzzer's file lives there and goes with the copy.
  TMPDIR="$dir/tmp" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build_dir/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" \
    >"$dir/log" 2>&1 || status=$?
  local units coverage
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  coverage=$(sed -n 's/.*DONE *\(cov: [0-9]*\).*\(corp: [^ ]*\).*/\1, \2/p' "$dir/log" | tail -1)
  if [ "$status" -eq 0 ] && ! grep -Eq "$kReportPattern" "$dir/log"; then
    echo "$name: ok, ${units:-?} inputs in ${seconds} s (${coverage:-no coverage figures})"
    return 0
  fi
  echo "$name: FAILED (exit status $status)"
  grep -E -A30 "$kReportPattern" "$dir/log" | head -60
  if compgen -G "$dir/artifacts/*" >/dev/null; then
    mkdir -p "$build_dir/findings/$name"
    cp "$dir"/artifacts/* "$build_dir/findings/$name/"
    echo "$name: input kept in $build_dir/findings/$name/"
  fi
  return 1
}

if ! build; then
  echo "fuzz build failed"
  echo "fuzz: 0 passed, ${#targets[@]} failed"
  exit 1
fi

passed=0
failed=0
for name in "${targets[@]}"; do
  if run_target "$name"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

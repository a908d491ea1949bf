#!/usr/bin/env bash
# Installs what is missing, builds Tesk with AddressSanitizer and
# UndefinedBehaviorSanitizer, builds the concurrency and service tests (and
# the binary they run) again with ThreadSanitizer, and runs every test, then
# every fuzz target for a few seconds (scripts/fuzz.sh). Every test runs in a
# private mount namespace with a temporary /var/log, so the machine's own log and
# configuration are never touched. The database tests use throwaway
# PostgreSQL and MariaDB servers on unix sockets in a temporary directory
# (tests/support/dbservers.sh), stopped and removed however the run ends.
# Needs root (for the namespaces and the servers).
# Ends with the line "N passed, N failed".
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc)

"$root/scripts/install-deps.sh" || exit 1

build() {  # build DIR SANITIZERS [TARGETS...]
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESK_SANITIZE="$sanitizers" >/dev/null || return 1
  # The status is ninja's own: the filter must not hide a failed build.
  local output status
  output=$(ninja -C "$dir" -j "$jobs" "$@" 2>&1)
  status=$?
  grep -v '^\[' <<< "$output" || true
  return "$status"
}

# Runs ctest (each test process runs in a private mount namespace of its
# own); prints its output and appends "passed failed" to the totals file.
run_ctest() {  # run_ctest DIR [CTEST ARGS...]
  local dir=$1
  shift
  local output
  output=$(ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "$@" 2>&1)
  echo "$output"
  local total failed
  total=$(echo "$output" | sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\2/p' | tail -1)
  failed=$(echo "$output" | sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1/p' | tail -1)
  if [ -z "$total" ]; then
    echo "$output" | grep -q "No tests were found" && total=0 failed=0 || { total=0; failed=1; }
  fi
  echo "$((total - failed)) $failed" >> "$totals"
}

totals=$(mktemp)
db_dir=""
# Runs however the script ends (failures, Ctrl-C and kill included), so that
# the test database servers never outlive the run.
cleanup() {
  [ -z "$db_dir" ] || "$root/tests/support/dbservers.sh" stop "$db_dir" || true
  rm -f "$totals"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts the test database servers and exports their TESK_TEST_* settings,
# which every test process inherits.
start_dbservers() {
  db_dir=$(mktemp -d /tmp/tesk-db.XXXXXX) || return 1
  "$root/tests/support/dbservers.sh" start "$db_dir" || return 1
  # shellcheck source=/dev/null
  source "$db_dir/env"
}

if ! start_dbservers; then
  echo "test database servers did not start; the database tests will fail"
  echo "0 1" >> "$totals"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/support/tsan.supp

if build "$root/build/test" "address,undefined"; then
  run_ctest "$root/build/test"
else
  echo "build with AddressSanitizer/UndefinedBehaviorSanitizer failed"
  echo "0 1" >> "$totals"
fi

# The tests whose point is concurrency run once more under ThreadSanitizer,
# and so does every service test: the real binary, built with it, starts,
# serves and stops (its threads all joined) without a report.
tsan_targets=(routestore_test sessionfile_test log_test httpserver_test threadpool_test dbpool_test
  routedb_test mssql_test mssql_route_test tesk loadclient)
for service_test in "$root"/tests/service/*_test.cpp; do
  tsan_targets+=("$(basename "$service_test" .cpp)")
done
if build "$root/build/tsan" "thread" "${tsan_targets[@]}"; then
  run_ctest "$root/build/tsan" -R 'Concurren|Stress|Reload|ThreadPool' -LE service
  run_ctest "$root/build/tsan" -L service
else
  echo "build with ThreadSanitizer failed"
  echo "0 1" >> "$totals"
fi

# Every fuzz target runs for a few seconds on its starting corpus; the fuzz
# script's summary counts like a test run (longer runs: scripts/fuzz.sh 600).
run_fuzz_smoke() {
  local line last=""
  while IFS= read -r line; do
    echo "$line"
    last=$line
  done < <("$root/scripts/fuzz.sh" 3 2>&1)
  if [[ $last =~ ^fuzz:\ ([0-9]+)\ passed,\ ([0-9]+)\ failed$ ]]; then
    echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}" >> "$totals"
  else
    echo "the fuzz smoke run did not finish"
    echo "0 1" >> "$totals"
  fi
}
run_fuzz_smoke

read -r passed failed < <(awk '{p += $1; f += $2} END {print p + 0, f + 0}' "$totals")
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

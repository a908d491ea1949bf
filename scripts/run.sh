#!/usr/bin/env bash
# Installs what is missing, builds Tesk and runs the demo site (demo/) in the
# foreground at http://localhost:${TESK_PORT:-8080}/. Stop it with Ctrl-C.
#
# The demo runs with a configuration, database, sessions and log of its own,
# in a fresh directory under /tmp that is removed when it stops, and in a
# private mount namespace where that configuration is /etc/tesk_config.json:
# the machine's /etc/tesk_config.json and /var/log/tesk.log are neither read
# nor written. The database is built from demo/schema.sql on every start.
# `tesk --check` runs first; when it finds a problem, its report is printed
# and nothing is started. Needs root (packages, mount namespace).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
port=${TESK_PORT:-8080}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESK_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" tesk | grep -v '^\[' || true

run=$(mktemp -d /tmp/tesk-demo.XXXXXX)
trap 'rm -rf "$run"' EXIT
mkdir -p "$run/bin" "$run/log" "$run/sessions"
# A copy of the binary, so that the configuration beside it (read by the
# session sweeper) is the demo's own.
cp "$build/tesk" "$run/bin/tesk"
sqlite3 "$run/demo.db" < "$root/demo/schema.sql" >/dev/null

# The reload secret is made here and only ever stored in the file.
secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
cat > "$run/bin/tesk_config.json" <<JSON
{
  "Port": $port,
  "PublicPath": "$root/demo/public",
  "RoutePath": "$root/demo/routes",
  "SessionPath": "$run/sessions",
  "SessionName": "tesk_sid",
  "SessionLifeTime": 3600,
  "Secret": "$secret",
  "File404": "404.html",
  "StaticCacheControl": "no-cache",
  "DB": { "driver": "sqlite", "database": "$run/demo.db", "pool_size": 4 }
}
JSON
chmod 600 "$run/bin/tesk_config.json"

# Runs the demo's binary in the private namespace: its configuration is
# /etc/tesk_config.json there, its log directory /var/log.
in_namespace() {
  "$root/tests/support/isolated.sh" --log-dir "$run/log" --config "$run/bin/tesk_config.json" \
    -- "$run/bin/tesk" "$@"
}

if ! report=$(in_namespace --check); then
  echo "In the demo's namespace /etc/tesk_config.json is $run/bin/tesk_config.json:"
  echo "$report"
  echo "tesk --check found problems; the demo is not started." >&2
  exit 1
fi
echo "tesk --check: ${report##*$'\n'}"
if [ -e /etc/tesk_config.json ]; then
  echo "Note: /etc/tesk_config.json is left alone; the demo runs with its own configuration."
fi

# Tells the address once Tesk accepts connections, or points at the log.
announce() {
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
      echo "Tesk serves http://localhost:$port/ (log: $run/log/tesk.log). Ctrl-C stops it."
      return
    fi
    sleep 0.1
  done
  echo "Tesk does not answer on port $port; its log ($run/log/tesk.log) says:" >&2
  cat "$run/log/tesk.log" >&2 || true
}
announce &
announcer=$!

# In the foreground, so that Ctrl-C reaches Tesk, which ends with status 0.
status=0
in_namespace -r || status=$?
kill "$announcer" 2>/dev/null || true
wait
exit "$status"

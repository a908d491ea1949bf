#!/usr/bin/env bash
# Installs what is missing, builds Tesk and runs it in the foreground on the
# demo site (demo/public and demo/routes) at http://localhost:${TESK_PORT:-8080}/.
# Writes /etc/tesk_config.json and the configuration beside the binary when
# they do not exist yet; an existing /etc/tesk_config.json is left alone.
# Stop it with Ctrl-C (or SIGTERM).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
port=${TESK_PORT:-8080}

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESK_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" tesk | grep -v '^\[' || true

sessions=/var/lib/tesk/sessions
mkdir -p "$sessions"
if [ ! -e /etc/tesk_config.json ]; then
  # The reload secret is made here, once, and only ever stored in the file.
  secret=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  cat > /etc/tesk_config.json <<JSON
{
  "Port": $port,
  "PublicPath": "$root/demo/public",
  "RoutePath": "$root/demo/routes",
  "SessionPath": "$sessions",
  "SessionName": "tesk_sid",
  "SessionLifeTime": 3600,
  "Secret": "$secret",
  "File404": "404.html",
  "DB": { "driver": "" }
}
JSON
  chmod 600 /etc/tesk_config.json
  echo "Wrote /etc/tesk_config.json (the reload secret is in it)."
else
  echo "Using the existing /etc/tesk_config.json."
fi
# The sweeper reads the copy beside the binary.
cp /etc/tesk_config.json "$build/tesk_config.json"
chmod 600 "$build/tesk_config.json"

configured_port=$(sed -n 's/.*"Port"[^0-9]*\([0-9]*\).*/\1/p' /etc/tesk_config.json | head -1)
echo "Tesk serves http://localhost:${configured_port:-$port}/ (log: /var/log/tesk.log). Ctrl-C stops it."
exec "$build/tesk" -r

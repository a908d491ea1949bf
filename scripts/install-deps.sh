#!/usr/bin/env bash
# Installs every package Tesk needs to build and test, from Debian's
# repositories. Idempotent and silent when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config clang-format
  libboost-dev libssl-dev libgtest-dev googletest
  libpq-dev libmariadb-dev freetds-dev libsqlite3-dev sqlite3
  postgresql-15 mariadb-server mariadb-client haproxy
  faketime curl util-linux locales python3 chromium nodejs
  prometheus
  clang libclang-rt-14-dev
)
# The OpenAPI test installs its validator with npm; some nodejs builds
# bring npm along, Debian's comes as a package of its own.
command -v npm >/dev/null || packages+=(npm)
if [ "${1:-}" = "--bench" ]; then
  packages+=(nginx-light wrk)
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Package scripts must not start system services (database servers) here.
policy=/usr/sbin/policy-rc.d
added_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod +x "$policy"
  added_policy=1
fi
trap '[ $added_policy -eq 1 ] && rm -f "$policy"' EXIT
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

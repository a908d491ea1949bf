#!/usr/bin/env bash
# Throwaway PostgreSQL 15 and MariaDB servers for the tests, reachable only
# through unix sockets inside one directory.
#
#   dbservers.sh start DIR     initialise both servers under DIR, start them,
#                              create the test user and database, write DIR/env
#   dbservers.sh stop DIR      stop both (fast shutdown) and remove DIR; safe to
#                              repeat and after a failed start
#   dbservers.sh start-pg|stop-pg|restart-pg DIR
#   dbservers.sh start-mysql|stop-mysql|restart-mysql DIR
#                              one server alone, its data kept (fault tests)
#
# DIR should be short (a mktemp -d under /tmp): socket paths are limited to
# 107 bytes. DIR/env is a sourceable file exporting TESK_TEST_PG_SOCKET_DIR,
# TESK_TEST_MYSQL_SOCKET, TESK_TEST_DB_USER, TESK_TEST_DB_PASSWORD,
# TESK_TEST_DB_NAME and TESK_TEST_DB_DIR; the password, made afresh by every
# start, is written nowhere else.
#
# Layout: DIR/pg is PostgreSQL's socket directory (DIR/pg/.s.PGSQL.5432: the
# client libraries' default port, so that a host naming the directory is
# enough), with its data in DIR/pg/data and its log in DIR/pg/server.log.
# DIR/mysql holds MariaDB's data, mysqld.sock, mysqld.pid and error.log.
# Neither server listens on TCP, so nothing clashes with other instances.
# PostgreSQL refuses to run as root and runs as the postgres user, MariaDB
# as mysql; the socket directories are theirs alone (mode 0700), so only
# root reaches them. Needs root.
set -euo pipefail

readonly kPgBin=/usr/lib/postgresql/15/bin
readonly kPgPort=5432
readonly kUser=tesk
readonly kDatabase=tesk_test
readonly kWaitSeconds=60
readonly kMarker=.tesk-dbservers

usage() {
  echo "usage: $0 start|stop|start-pg|stop-pg|restart-pg|start-mysql|stop-mysql|restart-mysql DIR" >&2
  exit 2
}

die() {
  echo "dbservers: $*" >&2
  exit 1
}

# Prints the end of a server log to stderr, to show why it did not come up.
show_log_tail() {  # show_log_tail FILE
  echo "--- last lines of $1 ---" >&2
  tail -n 30 "$1" >&2 2>/dev/null || echo "(no log)" >&2
  echo "---" >&2
}

# Sets the paths below DIR; refuses a DIR whose socket paths are too long or
# that holds characters the server configuration files would need quoted.
set_paths() {  # set_paths DIR
  dir=$(realpath -m -- "$1")
  [[ $dir =~ ^[A-Za-z0-9/._-]+$ ]] || die "DIR may hold only letters, digits and / . _ -: $dir"
  pg_dir=$dir/pg
  pg_data=$pg_dir/data
  pg_log=$pg_dir/server.log
  my_dir=$dir/mysql
  my_data=$my_dir/data
  my_sock=$my_dir/mysqld.sock
  my_pid=$my_dir/mysqld.pid
  my_log=$my_dir/error.log
  local socket
  for socket in "$pg_dir/.s.PGSQL.$kPgPort" "$my_sock"; do
    [ ${#socket} -le 107 ] || die "socket path longer than 107 bytes: $socket (use a shorter DIR)"
  done
  # Options for both the bootstrap and the server, so that they agree. No
  # option file is read: the machine's /etc/mysql configuration stays out.
  # Durability is traded for speed: the data dies with the test run anyway.
  my_options=(
    --no-defaults --user=mysql --datadir="$my_data" --skip-networking
    --default-storage-engine=InnoDB
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M
    --innodb-doublewrite=0 --innodb-flush-log-at-trx-commit=2
  )
}

as_postgres() {
  runuser -u postgres -- "$@"
}

# True while PID is this directory's MariaDB server, running (an exited
# server may stay a zombie for a while, and a stale pid file may name a
# process that is not ours at all).
mysql_alive() {  # mysql_alive PID
  local stat cmdline
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  cmdline=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  [[ $stat == "$1 (mariadbd) "* && $stat != "$1 (mariadbd) Z"* &&
    " $cmdline " == *" --datadir=$my_data "* ]]
}

# --- PostgreSQL -------------------------------------------------------------

init_pg() {
  install -d -o postgres -g postgres -m 0700 "$pg_dir"
  as_postgres "$kPgBin/initdb" -D "$pg_data" -U postgres -A trust -E UTF8 --locale=C.UTF-8 \
    --no-sync --no-instructions >"$pg_dir/initdb.log" 2>&1 ||
    { show_log_tail "$pg_dir/initdb.log"; die "initdb failed"; }
  cat >>"$pg_data/postgresql.conf" <<EOF

# Throwaway test instance: unix socket only, no durability.
listen_addresses = ''
port = $kPgPort
unix_socket_directories = '$pg_dir'
password_encryption = 'scram-sha-256'
shared_buffers = 32MB
fsync = off
synchronous_commit = off
full_page_writes = off
EOF
  # The superuser is trusted for the setup below; everyone else must give a
  # password, so that a wrong one is really refused.
  cat >"$pg_data/pg_hba.conf" <<EOF
# TYPE  DATABASE  USER      METHOD
local   all       postgres  trust
local   all       all       scram-sha-256
EOF
}

pg_running() {
  as_postgres "$kPgBin/pg_ctl" status -D "$pg_data" >/dev/null 2>&1
}

start_pg() {
  [ -f "$pg_data/PG_VERSION" ] || die "no PostgreSQL data in $pg_data (run start first)"
  pg_running && return 0
  as_postgres "$kPgBin/pg_ctl" start -D "$pg_data" -l "$pg_log" -w -t "$kWaitSeconds" -s \
    >/dev/null 2>&1 ||
    { show_log_tail "$pg_log"; die "PostgreSQL did not start (within $kWaitSeconds s)"; }
}

stop_pg() {
  [ -f "$pg_data/postmaster.pid" ] || return 0
  pg_running || return 0
  as_postgres "$kPgBin/pg_ctl" stop -D "$pg_data" -m fast -w -t "$kWaitSeconds" -s >/dev/null 2>&1 ||
    as_postgres "$kPgBin/pg_ctl" stop -D "$pg_data" -m immediate -w -s >/dev/null 2>&1 ||
    die "PostgreSQL in $pg_data does not stop"
}

create_pg_user() {  # create_pg_user PASSWORD
  # The password goes through standard input, never onto a command line.
  as_postgres "$kPgBin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg_dir" -p "$kPgPort" -U postgres \
    -d postgres >/dev/null <<EOF
CREATE ROLE $kUser LOGIN PASSWORD '$1';
CREATE DATABASE $kDatabase OWNER $kUser ENCODING 'UTF8';
EOF
}

# --- MariaDB ----------------------------------------------------------------

mysql_root() {
  mariadb --no-defaults --socket="$my_sock" -u root "$@"
}

init_mysql() {
  install -d -o mysql -g mysql -m 0700 "$my_dir"
  mariadb-install-db "${my_options[@]}" --auth-root-authentication-method=socket --skip-test-db \
    >"$my_dir/install-db.log" 2>&1 ||
    { show_log_tail "$my_dir/install-db.log"; die "mariadb-install-db failed"; }
}

start_mysql() {
  [ -d "$my_data/mysql" ] || die "no MariaDB data in $my_data (run start first)"
  if [ -f "$my_pid" ] && mysql_alive "$(cat "$my_pid")"; then return 0; fi
  # The server (as mysql) and this script both append to the log.
  [ -e "$my_log" ] || install -o mysql -g mysql -m 0640 /dev/null "$my_log"
  # A background job of this (non-interactive) script is never a process
  # group leader, so setsid runs mariadbd in place: $! is the server, in a
  # session of its own that a Ctrl-C on the terminal does not reach.
  setsid mariadbd "${my_options[@]}" --socket="$my_sock" --pid-file="$my_pid" \
    --log-error="$my_log" </dev/null >>"$my_log" 2>&1 &
  local pid=$! deadline=$((SECONDS + kWaitSeconds))
  until mysql_root -e 'SELECT 1' >/dev/null 2>&1; do
    # Our own child: once it ends, this shell reaps it and kill -0 fails.
    if ! kill -0 "$pid" 2>/dev/null; then
      show_log_tail "$my_log"
      die "MariaDB exited while starting"
    fi
    if [ $SECONDS -ge $deadline ]; then
      kill -KILL "$pid" 2>/dev/null || true
      show_log_tail "$my_log"
      die "MariaDB did not come up within $kWaitSeconds s"
    fi
    sleep 0.1
  done
}

stop_mysql() {
  local pid
  pid=$(cat "$my_pid" 2>/dev/null) || return 0
  mysql_alive "$pid" || return 0
  # SIGTERM is the server's normal shutdown.
  kill -TERM "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + kWaitSeconds))
  while mysql_alive "$pid"; do
    if [ $SECONDS -ge $deadline ]; then
      kill -KILL "$pid" 2>/dev/null || true
      sleep 1
      mysql_alive "$pid" && die "MariaDB (pid $pid) does not stop"
      break
    fi
    sleep 0.1
  done
  rm -f "$my_pid"
}

create_mysql_user() {  # create_mysql_user PASSWORD
  mysql_root <<EOF
CREATE USER '$kUser'@'localhost' IDENTIFIED BY '$1';
CREATE DATABASE $kDatabase CHARACTER SET utf8mb4;
GRANT ALL PRIVILEGES ON $kDatabase.* TO '$kUser'@'localhost';
EOF
}

# --- Both -------------------------------------------------------------------

write_env() {  # write_env PASSWORD
  (
    umask 077
    {
      printf 'export TESK_TEST_PG_SOCKET_DIR=%q\n' "$pg_dir"
      printf 'export TESK_TEST_MYSQL_SOCKET=%q\n' "$my_sock"
      printf 'export TESK_TEST_DB_USER=%q\n' "$kUser"
      printf 'export TESK_TEST_DB_PASSWORD=%q\n' "$1"
      printf 'export TESK_TEST_DB_NAME=%q\n' "$kDatabase"
      printf 'export TESK_TEST_DB_DIR=%q\n' "$dir"
    } >"$dir/env.new"
    mv "$dir/env.new" "$dir/env"
  )
}

start_all() {
  mkdir -p "$dir"
  [ ! -e "$dir/$kMarker" ] || die "$dir already holds test servers (stop them first)"
  [ -z "$(ls -A "$dir")" ] || die "$dir is not empty"
  touch "$dir/$kMarker"
  # The server users must pass through DIR to reach their own directories.
  chmod 0711 "$dir"
  # Whatever came up is stopped again when a later step fails.
  trap '[ $? -eq 0 ] || { stop_mysql; stop_pg; }' EXIT
  local password
  # 24 letters and digits: safe inside SQL quotes and a shell-sourced file.
  password=$(head -c 18 /dev/urandom | base64 | tr '+/' 'xy')
  local started
  started=$(date +%s%N)
  init_pg
  start_pg
  create_pg_user "$password"
  init_mysql
  start_mysql
  create_mysql_user "$password"
  write_env "$password"
  trap - EXIT
  local elapsed_ms=$((($(date +%s%N) - started) / 1000000))
  printf 'dbservers: PostgreSQL and MariaDB up in %s (%d.%03d s)\n' "$dir" \
    $((elapsed_ms / 1000)) $((elapsed_ms % 1000))
}

stop_all() {
  [ -e "$dir" ] || return 0
  # Only a directory this script made (or an empty one) is removed.
  [ -e "$dir/$kMarker" ] || [ -z "$(ls -A "$dir")" ] || die "$dir holds no test servers; not removing it"
  stop_mysql
  stop_pg
  rm -rf -- "$dir"
}

[ $# -eq 2 ] || usage
[ "$(id -u)" -eq 0 ] || die "must run as root"
set_paths "$2"
# The server users may not be allowed into the caller's working directory.
cd /
case "$1" in
  start) start_all ;;
  stop) stop_all ;;
  start-pg) start_pg ;;
  stop-pg) stop_pg ;;
  restart-pg)
    stop_pg
    start_pg
    ;;
  start-mysql) start_mysql ;;
  stop-mysql) stop_mysql ;;
  restart-mysql)
    stop_mysql
    start_mysql
    ;;
  *) usage ;;
esac

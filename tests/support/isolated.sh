#!/usr/bin/env bash
# Runs a command in a private mount namespace so that it never touches the
# machine's own /var/log or /etc/tesk_config.json.
#
#   isolated.sh [--log-dir DIR] [--config FILE | --no-config] [--] COMMAND...
#
# /var/log is replaced by DIR (a fresh temporary directory when not given,
# removed again when the command ends).
# With --config, FILE is seen as /etc/tesk_config.json; with --no-config, no
# such file exists; with neither, /etc is left alone. Requires root.
set -euo pipefail

log_dir=""
config=""
no_config=0
while [ $# -gt 0 ]; do
  case "$1" in
    --log-dir) log_dir="$2"; shift 2 ;;
    --config) config="$2"; shift 2 ;;
    --no-config) no_config=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--log-dir DIR] [--config FILE|--no-config] [--] COMMAND..." >&2; exit 2; }
own_log_dir=0
if [ -z "$log_dir" ]; then
  log_dir=$(mktemp -d /tmp/tesk-log.XXXXXX)
  own_log_dir=1
fi
[ -z "$config" ] || config=$(realpath "$config")
log_dir=$(realpath "$log_dir")

export TESK_ISOLATED_LOG_DIR="$log_dir" TESK_ISOLATED_CONFIG="$config" TESK_ISOLATED_NO_CONFIG="$no_config"
namespace_script='
  set -e
  mount --bind "$TESK_ISOLATED_LOG_DIR" /var/log
  if [ -n "$TESK_ISOLATED_CONFIG" ] || [ "$TESK_ISOLATED_NO_CONFIG" = 1 ]; then
    # Replace /etc by a tmpfs whose entries point back at the real ones, so
    # that only tesk_config.json differs.
    real_etc="$TESK_ISOLATED_LOG_DIR/.real-etc"
    mkdir -p "$real_etc"
    mount --bind /etc "$real_etc"
    mount -t tmpfs -o mode=755 tmpfs /etc
    for entry in "$real_etc"/* "$real_etc"/.[!.]*; do
      [ -e "$entry" ] || [ -L "$entry" ] || continue
      name=${entry##*/}
      [ "$name" = tesk_config.json ] && continue
      ln -s "$entry" "/etc/$name"
    done
    if [ -n "$TESK_ISOLATED_CONFIG" ]; then
      touch /etc/tesk_config.json
      mount --bind "$TESK_ISOLATED_CONFIG" /etc/tesk_config.json
    fi
  fi
  unset TESK_ISOLATED_LOG_DIR TESK_ISOLATED_CONFIG TESK_ISOLATED_NO_CONFIG
  exec "$@"
'
if [ $own_log_dir -eq 0 ]; then
  # The caller knows the process by this pid: become it.
  exec unshare -m --propagation private -- bash -c "$namespace_script" tesk-isolated "$@"
fi
# A log directory of our own is removed once the command is done.
status=0
unshare -m --propagation private -- bash -c "$namespace_script" tesk-isolated "$@" || status=$?
rm -rf "$log_dir"
exit $status

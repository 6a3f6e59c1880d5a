#!/usr/bin/env bash
# A throwaway PostgreSQL server for benchmarks and manual trials, from the
# installed server binaries, on 127.0.0.1 and a free port, with its data,
# log and socket in one directory. Under root the server runs as the
# `postgres` system user (the server refuses root).
#
# Usage: scripts/pg-temp.sh start <dir>   creates <dir> (absent or empty),
#                                         starts the server, prints its URL
#        scripts/pg-temp.sh url <dir>     prints the URL again
#        scripts/pg-temp.sh stop <dir>    stops the server, removes <dir>
# Environment:
#   NORVALE_PG_BIN       folder with initdb, postgres and pg_ctl (default: the
#                        newest /usr/lib/postgresql/<version>/bin)
#   PG_FAST=1            fsync, synchronous_commit and full_page_writes off;
#                        by default they stay on, so figures include what a
#                        real server pays for durability
#   PG_MAX_CONNECTIONS   default 200
# The URL is postgresql://norvale:<password>@127.0.0.1:<port>/postgres; the
# superuser norvale logs in with that random password (scram-sha-256).
set -euo pipefail

die() {
  echo "pg-temp: $*" >&2
  exit 1
}

usage() { die "usage: $0 start|url|stop <dir>"; }

[ $# -eq 2 ] || usage
cmd="$1"
dir="$2"
case "$dir" in
  *[[:space:]\'\"\\]*) die "the directory name must not hold spaces or quotes: $dir" ;;
esac
marker=".norvale-pg-temp"

find_bin() {
  if [ -n "${NORVALE_PG_BIN:-}" ]; then
    echo "$NORVALE_PG_BIN"
    return
  fi
  local best=""
  for d in $(printf '%s\n' /usr/lib/postgresql/*/bin | sort -V); do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then best="$d"; fi
  done
  [ -n "$best" ] || die "no /usr/lib/postgresql/<version>/bin with initdb and pg_ctl (install postgresql, or set NORVALE_PG_BIN)"
  echo "$best"
}

# Runs a server tool as the server's user, from <dir>: the tools resolve their
# own path relative to the working directory, which postgres may not reach.
as_server_user() {
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=postgres --regid=postgres --clear-groups -- env -C "$dir" "$@"
  else
    "$@"
  fi
}

log_tail() { tail -n 20 "$dir/server.log" 2>/dev/null >&2 || true; }

# True when something listens on 127.0.0.1:$1.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start() {
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir")" ]; then die "$dir exists and is not empty"; fi
  mkdir -p "$dir"
  dir="$(cd "$dir" && pwd)"
  touch "$dir/$marker"
  chmod 700 "$dir"
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || die "running as root and there is no user postgres to run the server as"
    chown postgres: "$dir"
  fi
  local bin password
  bin="$(find_bin)"
  password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
  printf '%s\n' "$password" >"$dir/pwfile"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/pwfile"; fi
  if ! as_server_user "$bin/initdb" -D "$dir/data" -U norvale --pwfile="$dir/pwfile" \
    --auth=scram-sha-256 --encoding=UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    die "initdb failed (as root the server runs as postgres, which must be able to reach $dir)"
  fi
  rm -f "$dir/pwfile"

  local opts="-c listen_addresses=127.0.0.1 -c unix_socket_directories=$dir"
  opts+=" -c max_connections=${PG_MAX_CONNECTIONS:-200}"
  if [ "${PG_FAST:-0}" = 1 ]; then
    opts+=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  fi
  local port
  for _ in 1 2 3 4 5; do
    port=$((30000 + (RANDOM * 32768 + RANDOM) % 30000))
    port_in_use "$port" && continue
    # pg_ctl opens the log as the server's user: it must not exist yet.
    rm -f "$dir/server.log"
    if as_server_user "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "$opts -c port=$port" start >/dev/null 2>&1; then
      local url="postgresql://norvale:$password@127.0.0.1:$port/postgres"
      echo "$url" >"$dir/url"
      echo "$url"
      return
    fi
    grep -q "could not bind" "$dir/server.log" || break
  done
  log_tail
  die "the server did not start (log: $dir/server.log)"
}

stop() {
  [ -d "$dir" ] || die "no directory $dir"
  [ -f "$dir/$marker" ] || die "$dir was not made by $0 start; not removing it"
  dir="$(cd "$dir" && pwd)"
  if [ -f "$dir/data/postmaster.pid" ]; then
    local bin
    bin="$(find_bin)"
    if ! as_server_user "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null; then
      log_tail
      die "the server did not stop; $dir is left in place"
    fi
  fi
  rm -rf "$dir"
}

case "$cmd" in
  start) start ;;
  url) cat "$dir/url" ;;
  stop) stop ;;
  *) usage ;;
esac

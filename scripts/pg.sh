#!/usr/bin/env bash
# Starts or stops a private PostgreSQL server for the tests: a temporary folder, a Unix socket in
# that folder and no TCP listener. As root (CI) the server runs as the postgres user, since
# PostgreSQL refuses to run as root.
#   eval "$(scripts/pg.sh start)"   prints the ORV_PG_* variables the tests read
#   scripts/pg.sh stop              stops the server named by ORV_PG_DIR and removes its folder
set -euo pipefail
BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "${1:-}" in
  start)
    dir=$(mktemp -d /tmp/orv-pg.XXXXXX)
    port=$(( 20000 + RANDOM % 20000 ))
    if [ "$(id -u)" -eq 0 ]; then chown postgres:postgres "$dir"; fi
    chmod 700 "$dir"
    as_owner "$BIN/initdb" -D "$dir/data" -U orv -A trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
      || { cat "$dir/initdb.log" >&2; exit 1; }
    as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-k $dir -p $port -c listen_addresses='' -c fsync=off -c max_connections=200" start >/dev/null \
      || { cat "$dir/server.log" >&2; exit 1; }
    echo "export ORV_PG_DIR=$dir ORV_PG_HOST=$dir ORV_PG_PORT=$port ORV_PG_USER=orv ORV_PG_DB=postgres"
    ;;
  stop)
    dir=${ORV_PG_DIR:?ORV_PG_DIR is not set}
    as_owner "$BIN/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|stop" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests: in a temporary folder, listening on a Unix
# socket in that folder only, so it clashes with no system service and no other cluster.
#
#   pg_cluster.sh start STATE   initdb and start; STATE receives the cluster's folder
#   pg_cluster.sh stop STATE    stop it (immediately) and remove the folder
#   pg_cluster.sh down STATE    stop the server but keep the cluster (a database gone away)
#   pg_cluster.sh up STATE      start it again
#
# The cluster's superuser is "zelmarind" (trust over the socket); the role "zel_locked" must
# give a password, which the tests never have: a refused login. initdb and the server refuse
# to run as root, so as root they run as the "postgres" user that Debian's package makes.
# Durability is switched off: a test cluster that crashes is simply made again.
set -euo pipefail
cmd=$1
state=$(realpath -m "$2")
self=$(realpath "$0")
# The server's user may not enter the caller's folder, and pg_ctl complains where it cannot.
cd /

find_bindir() {
  local dir
  dir=$(pg_config --bindir 2>/dev/null || true)
  if [ -z "$dir" ] || [ ! -x "$dir/initdb" ]; then
    dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  fi
  if [ -z "$dir" ] || [ ! -x "$dir/initdb" ]; then
    echo "pg_cluster.sh: no PostgreSQL server binaries (install Debian's postgresql)" >&2
    exit 1
  fi
  echo "$dir"
}

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

bin=$(find_bindir)
case $cmd in
  start)
    # A cluster an interrupted run left behind goes first.
    if [ -f "$state" ]; then "$self" stop "$state" || true; fi
    dir=$(mktemp -d "${TMPDIR:-/tmp}/zelmarind-pg-XXXXXX")
    chmod 755 "$dir"
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U zelmarind --auth=trust --no-sync -E UTF8 \
      --locale=C >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$dir'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 200
EOF
    cat >"$dir/data/pg_hba.conf" <<EOF
local all zel_locked scram-sha-256
local all all trust
EOF
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -s start
    as_owner "$bin/psql" -h "$dir" -U zelmarind -d postgres -q -v ON_ERROR_STOP=1 \
      -c "CREATE ROLE zel_locked LOGIN PASSWORD 'never-given'"
    echo "$dir" >"$state"
    ;;
  stop)
    [ -f "$state" ] || exit 0
    dir=$(cat "$state")
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -s stop || true
    rm -rf "$dir" "$state"
    ;;
  down)
    as_owner "$bin/pg_ctl" -D "$(cat "$state")/data" -m fast -w -s stop
    ;;
  up)
    dir=$(cat "$state")
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -s start
    ;;
  *)
    echo "usage: pg_cluster.sh start|stop|down|up STATE" >&2
    exit 2
    ;;
esac

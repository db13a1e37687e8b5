#!/usr/bin/env bash
# A throw-away PostgreSQL cluster for the tests: in a temporary folder, listening on a Unix
# socket in that folder only, so it clashes with no system service and no other cluster.
#
#   pg_cluster.sh start STATE   initdb and start; STATE receives the cluster's folder
#   pg_cluster.sh start STATE tls
#                               the same, also listening on 127.0.0.1 on a free port, with
#                               TLS only there: a throw-away CA ($dir/tls/ca.crt), a server
#                               certificate it signs for db.line.test, and a second CA that
#                               signed nothing ($dir/tls/other-ca.crt), all made by openssl.
#                               STATE's second line is the port (the socket's as well)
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

# A CA and a server certificate it signs for db.line.test, in $1/tls, the server's key 0600.
make_certificates() {
  local tls=$1/tls
  local ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  mkdir -p "$tls"
  for ca in ca other-ca; do
    openssl req -x509 "${ec[@]}" -keyout "$tls/$ca.key" -out "$tls/$ca.crt" -days 3 \
      -subj "/CN=zelmarind test $ca" -addext basicConstraints=critical,CA:true 2>/dev/null
  done
  openssl req "${ec[@]}" -keyout "$tls/server.key" -out "$tls/server.csr" \
    -subj /CN=db.line.test 2>/dev/null
  printf 'subjectAltName=DNS:db.line.test\n' >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 3 -out "$tls/server.crt" -extfile "$tls/server.ext" 2>/dev/null
  chmod 600 "$tls/server.key"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres: "$tls"; fi
}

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
    if [ "${3:-}" != tls ]; then
      as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -s start
      as_owner "$bin/psql" -h "$dir" -U zelmarind -d postgres -q -v ON_ERROR_STOP=1 \
        -c "CREATE ROLE zel_locked LOGIN PASSWORD 'never-given'"
      echo "$dir" >"$state"
      exit 0
    fi
    make_certificates "$dir"
    cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
ssl = on
ssl_cert_file = '$dir/tls/server.crt'
ssl_key_file = '$dir/tls/server.key'
EOF
    echo "hostssl all all 127.0.0.1/32 trust" >>"$dir/data/pg_hba.conf"
    # A free port: one nothing answers on, where the server then starts (another run may
    # take it in between).
    port=
    for _ in $(seq 20); do
      try=$((20000 + RANDOM % 40000))
      if (exec 3<>"/dev/tcp/127.0.0.1/$try") 2>/dev/null; then continue; fi
      echo "port = $try" >>"$dir/data/postgresql.conf"
      if as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -s start 2>/dev/null; then
        port=$try
        break
      fi
      sed -i '$d' "$dir/data/postgresql.conf"
    done
    if [ -z "$port" ]; then
      echo "pg_cluster.sh: no free port on 127.0.0.1 for the TLS cluster" >&2
      cat "$dir/server.log" >&2 || true
      exit 1
    fi
    printf '%s\n%s\n' "$dir" "$port" >"$state"
    ;;
  stop)
    [ -f "$state" ] || exit 0
    dir=$(head -n 1 "$state")
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -s stop || true
    rm -rf "$dir" "$state"
    ;;
  down)
    as_owner "$bin/pg_ctl" -D "$(head -n 1 "$state")/data" -m fast -w -s stop
    ;;
  up)
    dir=$(head -n 1 "$state")
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -s start
    ;;
  *)
    echo "usage: pg_cluster.sh start|stop|down|up STATE [tls]" >&2
    exit 2
    ;;
esac

#!/usr/bin/env bash
# QIWI check and pay under wrk against the portal's server, next to the database floor.
# Starts a private MariaDB, loads the test schema and BENCH_CUSTOMERS customers, runs
# qiwi_bench, stops the database.
#   bench/terminals/run.sh     (BENCH_CUSTOMERS=5000 BENCH_SECONDS=10 BENCH_CONNS=64 BENCH_THREADS=4
#                          BUILD_DIR=build-bench)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/scripts/lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
export BENCH_CUSTOMERS=${BENCH_CUSTOMERS:-5000}

command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }
if [ -z "${BENCH_BINARY:-}" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTAL_BENCH=ON -DPORTAL_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target qiwi_bench >/dev/null
  BENCH_BINARY=$BUILD_DIR/bench/terminals/qiwi_bench
fi

DB_DIR=$(mktemp -d /tmp/osmp-bench-db.XXXXXX)
cleanup() { portal_mariadb_stop; rm -rf "$DB_DIR"; }
trap cleanup EXIT
DB_PORT=$(portal_free_port)
portal_mariadb_start "$DB_DIR" "$DB_PORT" >/dev/null

SQL="mariadb --no-defaults --socket=$PORTAL_DB_SOCKET -uroot"
$SQL -e "CREATE DATABASE osmp_bench"
$SQL osmp_bench < "$ROOT/tests/sql/schema.sql"
$SQL osmp_bench -e "
  INSERT INTO accounts (id, external_id) SELECT seq, CONCAT('ext-', seq) FROM seq_1_to_${BENCH_CUSTOMERS};
  INSERT INTO users (id, login, basic_account, full_name) SELECT seq, CONCAT('user', seq), seq, CONCAT('Customer ', seq) FROM seq_1_to_${BENCH_CUSTOMERS};
  INSERT INTO users_accounts (uid, account_id) SELECT seq, seq FROM seq_1_to_${BENCH_CUSTOMERS};"

BENCH_DB_HOST=127.0.0.1 BENCH_DB_PORT=$DB_PORT BENCH_DB_NAME=osmp_bench BENCH_DB_USER=portal BENCH_DB_PASS=portal \
BENCH_LOG=$DB_DIR/portal.log "$BENCH_BINARY"

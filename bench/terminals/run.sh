#!/usr/bin/env bash
# QIWI check and pay under wrk against the portal's server, next to the database floor.
# Starts a private MariaDB, loads the test schema and BENCH_CUSTOMERS customers, runs
# qiwi_bench, stops the database.
#   bench/terminals/run.sh     (BENCH_CUSTOMERS=5000 BENCH_SECONDS=10 BENCH_CONNS=64 BENCH_THREADS=4
#                          BUILD_DIR=build-bench)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/scripts/lib.sh"
. "$ROOT/bench/lib.sh"
export BENCH_CUSTOMERS=${BENCH_CUSTOMERS:-5000}

bench_binary qiwi_bench bench/terminals/qiwi_bench
bench_database osmp-bench

SQL="mariadb --no-defaults --socket=$PORTAL_DB_SOCKET -uroot"
$SQL -e "CREATE DATABASE osmp_bench"
$SQL osmp_bench < "$ROOT/tests/sql/schema.sql"
$SQL osmp_bench -e "
  INSERT INTO accounts (id, external_id) SELECT seq, CONCAT('ext-', seq) FROM seq_1_to_${BENCH_CUSTOMERS};
  INSERT INTO users (id, login, basic_account, full_name) SELECT seq, CONCAT('user', seq), seq, CONCAT('Customer ', seq) FROM seq_1_to_${BENCH_CUSTOMERS};
  INSERT INTO users_accounts (uid, account_id) SELECT seq, seq FROM seq_1_to_${BENCH_CUSTOMERS};"

BENCH_DB_HOST=127.0.0.1 BENCH_DB_PORT=$DB_PORT BENCH_DB_NAME=osmp_bench BENCH_DB_USER=portal BENCH_DB_PASS=portal \
BENCH_LOG=$DB_DIR/portal.log "$BENCH_BINARY"

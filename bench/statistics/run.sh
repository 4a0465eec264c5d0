#!/usr/bin/env bash
# The payments-and-charges report of one customer under wrk, with the report cache off and on,
# next to the database floor. Starts a private MariaDB, loads the test schema and
# BENCH_ROWS payment and charge rows (live tables and two archive tables), runs
# statistics_bench, stops the database.
#   bench/statistics/run.sh   (BENCH_ROWS=10000 BENCH_SECONDS=10 BENCH_CONNS=64 BENCH_THREADS=4
#                              BUILD_DIR=build-bench)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/scripts/lib.sh"
. "$ROOT/bench/lib.sh"
ROWS=${BENCH_ROWS:-10000}

bench_binary statistics_bench bench/statistics/statistics_bench
bench_database stats-bench

# Rows spread over the last year: a third in each of the two archives (older months) and a
# third in the live tables; half payments, half charges, all on account 1.
NOW=$(date +%s)
YEAR=31557600
THIRD=$((ROWS / 3))
SQL="mariadb --no-defaults --socket=$PORTAL_DB_SOCKET -uroot"
$SQL -e "CREATE DATABASE stats_bench"
$SQL stats_bench < "$ROOT/tests/sql/schema.sql"
fill() {  # table, pay or charge, row count, first and last date
  local table=$1 kind=$2 n=$3 from=$4 to=$5
  if [ "$kind" = pay ]; then
    $SQL stats_bench -e "INSERT INTO $table (account_id, actual_date, payment_incurrency, method)
      SELECT 1, $from + (seq * ($to - $from)) DIV $n, 10 + seq % 90, 1 + seq % 3 FROM seq_1_to_$n"
  else
    $SQL stats_bench -e "INSERT INTO $table (account_id, discount_date, discount_with_tax, service_id, slink_id)
      SELECT 1, $from + (seq * ($to - $from)) DIV $n, 1 + seq % 7, 1 + seq % 5, 1 FROM seq_1_to_$n"
  fi
}
A_FROM=$((NOW - YEAR + 100)) A_TO=$((NOW - YEAR * 2 / 3))
B_FROM=$((A_TO + 1)) B_TO=$((NOW - YEAR / 3))
L_FROM=$((B_TO + 1)) L_TO=$((NOW - 100))
$SQL stats_bench -e "
  INSERT INTO payment_methods (id, name) VALUES (1, 'Cash'), (2, 'Card'), (3, 'Terminal');
  INSERT INTO services_data (id, service_name) SELECT seq, CONCAT('Service ', seq) FROM seq_1_to_5;
  INSERT INTO accounts (id) VALUES (1);
  INSERT INTO users (id, login, basic_account) VALUES (1, 'bench', 1);
  INSERT INTO users_accounts (uid, account_id) VALUES (1, 1);
  CREATE TABLE pay_a LIKE payment_transactions; CREATE TABLE pay_b LIKE payment_transactions;
  CREATE TABLE dta_a LIKE discount_transactions_all; CREATE TABLE dta_b LIKE discount_transactions_all;
  INSERT INTO archives (id, archive_id, table_type, table_name, start_date, end_date) VALUES
    (1, 1, 7, 'pay_a', $A_FROM, $A_TO), (2, 1, 1, 'dta_a', $A_FROM, $A_TO),
    (3, 2, 7, 'pay_b', $B_FROM, $B_TO), (4, 2, 1, 'dta_b', $B_FROM, $B_TO);"
HALF=$((THIRD / 2))
fill pay_a pay $HALF $A_FROM $A_TO; fill dta_a charge $HALF $A_FROM $A_TO
fill pay_b pay $HALF $B_FROM $B_TO; fill dta_b charge $HALF $B_FROM $B_TO
REST=$(((ROWS - 4 * HALF) / 2))
fill payment_transactions pay $REST $L_FROM $L_TO; fill discount_transactions_all charge $((ROWS - 4 * HALF - REST)) $L_FROM $L_TO

BENCH_DB_HOST=127.0.0.1 BENCH_DB_PORT=$DB_PORT BENCH_DB_NAME=stats_bench BENCH_DB_USER=portal BENCH_DB_PASS=portal \
BENCH_LOG=$DB_DIR/portal.log "$BENCH_BINARY"

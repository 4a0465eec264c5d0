#!/usr/bin/env bash
# The index of numbered logins and customers' mobile numbers that captive registrations ask whose
# a number is: its load, its memory and a lookup, with BENCH_LINKS hotspot links and
# BENCH_CUSTOMERS customers (a tenth as many as links unless given) whose logins are numbers,
# each customer with a mobile number. Starts a private MariaDB, loads the test schema and the
# rows, runs registry_bench, stops the database.
#   bench/registry/run.sh   (BENCH_LINKS=1000000 BENCH_CUSTOMERS=1000000 BUILD_DIR=build-bench)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/scripts/lib.sh"
. "$ROOT/bench/lib.sh"
LINKS=${BENCH_LINKS:-1000000}
CUSTOMERS=${BENCH_CUSTOMERS:-$((LINKS / 10))}

bench_binary registry_bench bench/registry/registry_bench no-wrk
bench_database registry-bench

SQL="mariadb --no-defaults --socket=$PORTAL_DB_SOCKET -uroot"
$SQL -e "CREATE DATABASE registry_bench"
$SQL registry_bench < "$ROOT/tests/sql/schema.sql"
# Links "+7 (901) 0000001" and on, of one customer; customers "8-902-0000001" and on, with
# mobile numbers "+7 904 0000001" and on.
$SQL registry_bench -e "
  INSERT INTO users (id, login, password) VALUES (1, 'links-owner', 'x');
  INSERT INTO users (id, login, password, mobile_telephone)
    SELECT 1 + seq, CONCAT('8-902-', LPAD(seq, 7, '0')), 'x', CONCAT('+7 904 ', LPAD(seq, 7, '0'))
    FROM seq_1_to_$CUSTOMERS;
  INSERT INTO service_links (id, user_id, service_id) SELECT seq, 1, 1 FROM seq_1_to_$LINKS;
  INSERT INTO hotspot_service_links (id, login, password) SELECT seq, CONCAT('+7 (901) ', LPAD(seq, 7, '0')), 'x'
    FROM seq_1_to_$LINKS;"

BENCH_DB_HOST=127.0.0.1 BENCH_DB_PORT=$DB_PORT BENCH_DB_NAME=registry_bench BENCH_DB_USER=portal BENCH_DB_PASS=portal \
BENCH_LINKS=$LINKS BENCH_CUSTOMERS=$CUSTOMERS BENCH_LOG=$DB_DIR/portal.log "$BENCH_BINARY"

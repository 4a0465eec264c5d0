#!/usr/bin/env bash
# Load run of the customer API over loopback next to an nginx "return 200" on the same
# machine: requests/s and p50/p99 latency for an unknown path and for a gated route with a
# live session, and the ratio to nginx. First, on the fresh server, its idle memory and what
# IDLE_CONNS idle keep-alive connections add to it. The session gate reads the customer's row
# on every gated request, so the server runs against a private MariaDB holding that row.
#   bench/run.sh            (DURATION=10s THREADS=2 CONNS=64 IDLE_CONNS=10000 BUILD_DIR=build-bench)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/lib.sh"
. "$ROOT/bench/lib.sh"
BUILD_DIR=${BUILD_DIR:-$ROOT/build-bench}
DURATION=${DURATION:-10s}
THREADS=${THREADS:-2}
CONNS=${CONNS:-64}
IDLE_CONNS=${IDLE_CONNS:-10000}

install_missing() {
  local missing=()
  command -v wrk >/dev/null || missing+=(wrk)
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
  [ ${#missing[@]} -eq 0 ] && return 0
  portal_apt_install "${missing[@]}" >/dev/null
}

# A loopback port nothing answers on.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (echo >"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

install_missing
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTAL_BENCH=ON -DPORTAL_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target api_bench_server >/dev/null

bench_database api-bench
SQL="mariadb --no-defaults --socket=$PORTAL_DB_SOCKET -uroot"
$SQL -e "CREATE DATABASE api_bench"
$SQL api_bench <"$ROOT/tests/sql/schema.sql"
$SQL api_bench -e "INSERT INTO users (id, login, basic_account, full_name) VALUES (1, 'bench', 1, 'Bench customer')"
export BENCH_DB_HOST=127.0.0.1 BENCH_DB_PORT=$DB_PORT BENCH_DB_NAME=api_bench BENCH_DB_USER=portal BENCH_DB_PASS=portal

TMP=$(mktemp -d)
SERVER_PID="" NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  portal_mariadb_stop
  rm -rf "$DB_DIR"
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

# The idle connections need a descriptor each, in the server and in the client.
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((IDLE_CONNS + 1000)) ]; then
  ulimit -n $((IDLE_CONNS + 1000)) || { echo "raise the open-file limit to $((IDLE_CONNS + 1000))" >&2; exit 1; }
fi

# The portal: stdin held open through a fifo; closing it stops the server.
mkfifo "$TMP/in"
"$BUILD_DIR/bench/api_bench_server" "$TMP/portal.log" <"$TMP/in" >"$TMP/out" &
SERVER_PID=$!
exec 3>"$TMP/in"
for _ in $(seq 100); do grep -q '^SID ' "$TMP/out" 2>/dev/null && break; sleep 0.05; done
PORT=$(awk '$1=="PORT"{print $2}' "$TMP/out")
SID=$(awk '$1=="SID"{print $2}' "$TMP/out")
[ -n "$PORT" ] && [ -n "$SID" ] || { echo "bench server did not start" >&2; exit 1; }
gated=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: sid_customer=$SID" "http://127.0.0.1:$PORT/customer_api/auth/profile")
[ "$gated" = 200 ] || { echo "the gated route answers $gated, not 200: $(tail -3 "$TMP/portal.log")" >&2; exit 1; }

NGINX_PORT=$(free_port)
mkdir -p "$TMP/nginx"
cat >"$TMP/nginx.conf" <<EOF
worker_processes auto;
pid $TMP/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx;
  proxy_temp_path $TMP/nginx;
  fastcgi_temp_path $TMP/nginx;
  uwsgi_temp_path $TMP/nginx;
  scgi_temp_path $TMP/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200; }
  }
}
EOF
"$NGINX" -p "$TMP/nginx" -c "$TMP/nginx.conf" -g 'daemon off;' 2>"$TMP/nginx.err" &
NGINX_PID=$!
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && break; sleep 0.05; done

# run NAME URL [wrk header args...] -> "NAME rps p50 p99"
run() {
  local name=$1 url=$2
  shift 2
  wrk -t"$THREADS" -c"$CONNS" -d2s "$@" "$url" >/dev/null  # warm-up
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$@" "$url")
  local errors
  errors=$(echo "$out" | awk '/Non-2xx|Socket errors/{print}')
  [ -n "$errors" ] && echo "$name: $errors" >&2
  echo "$name $(echo "$out" | awk '/^Requests\/sec/{print $2}') \
$(echo "$out" | awk '$1=="50%"{print $2}') $(echo "$out" | awk '$1=="99%"{print $2}')"
}

echo "memory: $(python3 "$ROOT/bench/idle_conns.py" "$PORT" "$SERVER_PID" "$IDLE_CONNS" /customer_api/auth/profile "Cookie: sid_customer=$SID")"
echo "machine: $(nproc) cores; wrk -t$THREADS -c$CONNS -d$DURATION over loopback"
results=()
results+=("$(run portal_unknown "http://127.0.0.1:$PORT/customer_api/no_such_path")")
results+=("$(run portal_gated "http://127.0.0.1:$PORT/customer_api/auth/profile" -H "Cookie: sid_customer=$SID")")
results+=("$(run nginx_return_200 "http://127.0.0.1:$NGINX_PORT/customer_api/no_such_path")")

nginx_rps=$(echo "${results[2]}" | awk '{print $2}')
printf '%-18s %12s %10s %10s %8s\n' target requests/s p50 p99 vs_nginx
for r in "${results[@]}"; do
  read -r name rps p50 p99 <<<"$r"
  printf '%-18s %12s %10s %10s %8s\n' "$name" "$rps" "$p50" "$p99" "$(awk -v a="$rps" -v b="$nginx_rps" 'BEGIN{printf "%.2f", a/b}')"
done
exec 3>&-

# Shared steps of the database benchmarks' run scripts. Sourced, not run; needs ROOT and
# scripts/lib.sh.

# Sets BENCH_BINARY to the built target $1 (path $2 under the build directory) unless given;
# a third argument "no-wrk" for a benchmark that sends no HTTP load.
bench_binary() {
  [ "${3:-}" = no-wrk ] || command -v wrk >/dev/null || { echo "wrk is needed (apt-get install wrk)" >&2; exit 1; }
  [ -n "${BENCH_BINARY:-}" ] && return 0
  local build_dir=${BUILD_DIR:-$ROOT/build-bench}
  cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTAL_BENCH=ON -DPORTAL_TESTS=OFF >/dev/null
  cmake --build "$build_dir" --target "$1" >/dev/null
  BENCH_BINARY=$build_dir/$2
}

# Starts a private MariaDB for the run (stopped and removed on exit); sets DB_DIR and DB_PORT.
bench_database() {
  DB_DIR=$(mktemp -d "/tmp/$1-db.XXXXXX")
  trap 'portal_mariadb_stop; rm -rf "$DB_DIR"' EXIT
  DB_PORT=$(portal_free_port)
  portal_mariadb_start "$DB_DIR" "$DB_PORT" >/dev/null
}

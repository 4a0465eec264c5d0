# Shared helpers of scripts/test and scripts/run. Sourced, not run.

PORTAL_PACKAGES="g++ cmake ninja-build pkgconf libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
libcurl4-openssl-dev libssl-dev libsoci-dev libmariadb-dev libpugixml-dev libspdlog-dev libgtest-dev
libbenchmark-dev mariadb-server-core mariadb-client-core python3-zeep python3-aiosmtpd openssl curl
clang-19 libfuzzer-19-dev libclang-rt-19-dev jq mawk nginx"

# Installs the Debian packages that are missing; apt-get update runs only when something is.
portal_install_packages() {
  local missing=()
  for p in $PORTAL_PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  portal_apt_install "${missing[@]}"
}

# apt-get install of the packages named, with no service started: nginx's package would start
# the system nginx on port 80; the tests and benchmarks run nginx as a private process.
portal_apt_install() {
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  local policy=/usr/sbin/policy-rc.d added=""
  if [ ! -e $policy ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee $policy >/dev/null && $sudo chmod +x $policy && added=1
  fi
  local status=0
  $sudo apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" || status=$?
  [ -n "$added" ] && $sudo rm -f $policy
  return $status
}

# portal_build <dir> <build type> [extra cmake arguments]
portal_build() {
  local build_dir=$1 type=${2:-RelWithDebInfo}
  shift 2 || shift $#
  # ccache, where present, lets several checkouts of the tree share compiled objects.
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$PORTAL_ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${launcher[@]}" "$@" >/dev/null
  cmake --build "$build_dir" -j "${PORTAL_JOBS:-$(nproc)}"
}

# Starts a private MariaDB: data directory, socket and pid under $1, TCP on 127.0.0.1:$2.
# Sets PORTAL_DB_SOCKET; root may connect without a password over the socket and over TCP.
portal_mariadb_start() {
  local dir=$1 port=$2
  mkdir -p "$dir"
  local user_opt=()
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)
  # Temporary tables of its own: several servers (and installs) may share this machine's /tmp.
  mkdir -p "$dir/tmp"
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$dir/data" --tmpdir="$dir/tmp" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 \
      || { cat "$dir/install.log"; return 1; }
  fi
  PORTAL_DB_SOCKET="$dir/mysqld.sock"
  mariadbd --no-defaults "${user_opt[@]}" --datadir="$dir/data" --socket="$PORTAL_DB_SOCKET" \
    --pid-file="$dir/mysqld.pid" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --tmpdir="$dir/tmp" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=64M --max-connections=500 --log-error="$dir/mysqld.err" &
  PORTAL_DB_PID=$!
  local i
  for i in $(seq 1 100); do
    if mariadb --no-defaults --socket="$PORTAL_DB_SOCKET" -uroot -e "SELECT 1" >/dev/null 2>&1; then
      mariadb --no-defaults --socket="$PORTAL_DB_SOCKET" -uroot -e "
        CREATE USER IF NOT EXISTS 'portal'@'localhost' IDENTIFIED BY 'portal';
        CREATE USER IF NOT EXISTS 'portal'@'127.0.0.1' IDENTIFIED BY 'portal';
        GRANT ALL ON *.* TO 'portal'@'localhost';
        GRANT ALL ON *.* TO 'portal'@'127.0.0.1';"
      return 0
    fi
    kill -0 "$PORTAL_DB_PID" 2>/dev/null || break
    sleep 0.2
  done
  echo "MariaDB did not start:"; cat "$dir/mysqld.err"
  return 1
}

portal_mariadb_stop() {
  [ -n "${PORTAL_DB_PID:-}" ] || return 0
  kill "$PORTAL_DB_PID" 2>/dev/null && wait "$PORTAL_DB_PID" 2>/dev/null
  PORTAL_DB_PID=""
}

# A free loopback TCP port.
portal_free_port() {
  python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

# True when an HTTP server answers on $1:$2 (any status), within 5 seconds.
portal_core_answers() {
  timeout 5 bash -c 'exec 3<>"/dev/tcp/$0/$1" || exit 1
    printf "GET /api/settings/payment_systems HTTP/1.0\r\nHost: %s\r\n\r\n" "$0" >&3
    head -c 5 <&3' "$1" "$2" 2>/dev/null | grep -q '^HTTP/'
}

# Waits (up to 30 s) until the core started as process $3 answers on $1:$2; fails when it ends.
portal_wait_for_core() {
  local i
  for i in $(seq 1 150); do
    portal_core_answers "$1" "$2" && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# The checked build (scripts/test, scripts/fuzz): clang-19 with AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer's coverage hooks, one compile for the suite and the
# harnesses; kept apart from the plain build so neither rebuilds the other.
portal_checked_build_dir() { echo "${ASAN_BUILD_DIR:-${BUILD_DIR:-$PORTAL_ROOT/build}-asan}"; }
portal_checked_build() {
  portal_build "$1" Debug -DCMAKE_CXX_COMPILER=clang++-19 -DPORTAL_SANITIZE=ON -DPORTAL_FUZZ=ON "${@:2}"
}

# Sanitizer reports, leaks included, end the process with a failure and a stack.
# With a directory argument every report is also written there as a file, so that a report of
# a child process whose exit status no test looks at (a portal binary a test started) is still
# seen: portal_sanitizer_reports fails when the directory holds any.
portal_sanitizer_env() {
  local dir=${1:-} log=""
  if [ -n "$dir" ]; then
    rm -rf "$dir"; mkdir -p "$dir"
    log=":log_path=$dir/report"
  fi
  export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:abort_on_error=0$log
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1$log
  # Stacks name functions and lines only with a symbolizer the runtime can find.
  local symbolizer
  symbolizer=$(command -v llvm-symbolizer-19 llvm-symbolizer 2>/dev/null | head -1 || true)
  [ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
}

portal_sanitizer_reports() {
  local dir=$1
  [ -d "$dir" ] && [ -n "$(ls -A "$dir")" ] || return 0
  echo "Sanitizer reports:"
  local f
  for f in "$dir"/*; do echo "== $f"; cat "$f"; done
  return 1
}

# Shared by bench/run and bench/idle-polls: installing, building, process
# bookkeeping, free ports and /proc readings. Source it after `set -euo pipefail`.

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BENCH_BUILD=${BENCH_BUILD_DIR:-$BENCH_ROOT/build-bench}
BENCH_CMAKE_FLAGS=()
CLK_TCK=$(getconf CLK_TCK)
BENCH_PIDS=()

log() { printf '[bench %s] %s\n' "$(date +%T)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# Every process we start is recorded here and ended by its pid on exit.
track() { BENCH_PIDS+=("$1"); }
stop_all() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.3
  for pid in "${BENCH_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${BENCH_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  BENCH_PIDS=()
}

# install_deps PACKAGE...: the repository's own installer, plus what benches need.
install_deps() {
  "$BENCH_ROOT/scripts/install-deps" "$@"
}

# use_io_uring: build and run the relay with Asio's io_uring backend, in a
# build directory of its own.
use_io_uring() {
  BENCH_BUILD=${BENCH_BUILD_DIR:-$BENCH_ROOT/build-bench-uring}
  BENCH_CMAKE_FLAGS=(-DTOLVAREN_IO_URING=ON)
}

# build_targets TARGET...: optimised build in $BENCH_BUILD of just those targets,
# with the flags of scripts/build; the tests stay out, the load tools come in.
build_targets() {
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVAREN_TESTS=OFF -DTOLVAREN_SANITIZE=OFF "${BENCH_CMAKE_FLAGS[@]}" \
    -DCMAKE_PROJECT_INCLUDE="$BENCH_ROOT/bench/lib/load_only.cmake" >"$BENCH_BUILD.configure.log" 2>&1 ||
    { cat "$BENCH_BUILD.configure.log" >&2; die "configuring $BENCH_BUILD failed"; }
  cmake --build "$BENCH_BUILD" --target "$@"
}

# free_port: a TCP port nobody listens on, in 20000..29999.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 10000))
    if [ -z "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then
      echo "$port"
      return
    fi
  done
  die "no free port"
}

# wait_port HOST PORT [SECONDS]: until something accepts there.
wait_port() {
  local deadline=$((SECONDS + ${3:-20}))
  until (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; do
    [ $SECONDS -lt "$deadline" ] || die "nothing listens on $1:$2"
    sleep 0.05
  done
}

# children PID: the direct children of a process.
children() { pgrep -P "$1" || true; }

# cpu_ticks PID...: utime+stime of those processes, in clock ticks;
# sys_ticks PID...: stime alone (the kernel's share).
cpu_ticks() { proc_ticks 11 "$@"; }
sys_ticks() { proc_ticks 12 "$@"; }
# proc_ticks FIRST PID...: the sum of stat fields FIRST..12 of those processes.
proc_ticks() {
  local first=$1 total=0 pid f i
  shift
  for pid in "$@"; do
    # After the command name: state is field 0, utime 11, stime 12.
    f=($(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null)) || continue
    [ ${#f[@]} -gt 12 ] || continue
    for ((i = first; i <= 12; i++)); do total=$((total + f[i])); done
  done
  echo "$total"
}

# allowed_cpus: the CPUs this shell may run on, one per line, so that a bench
# started under `taskset -c 8-14` lays its processes out inside that set.
allowed_cpus() {
  awk '/^Cpus_allowed_list:/ { n = split($2, r, ",")
      for (i = 1; i <= n; i++) { m = split(r[i], b, "-"); for (c = b[1]; c <= (m > 1 ? b[2] : b[1]); c++) print c } }' /proc/self/status
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

# Sourced by the benches that run exporters side by side inside scripts/real-host-sandbox and
# time alternating batches of sequential scrapes. Expects SCRAPES, HZ (clock ticks per second),
# BUS_PID, BUILD and die(); each exporter NAME keeps its files in $SANDBOX_DIR/bench-NAME.

# cpu_ticks PID...: the sum of utime and stime of the processes, in clock ticks.
cpu_ticks() {
  local pid sum=0 stat
  for pid in "$@"; do
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }  # past the command name, which may hold spaces
    read -r -a f <<<"$stat"
    sum=$((sum + f[11] + f[12]))  # fields 14 and 15 of the whole line
  done
  echo "$sum"
}

# start_exporter NAME SETTINGS: an exporter on a free loopback port, its configuration file the
# address, port and log followed by SETTINGS (YAML); prints its PID and port.
start_exporter() {
  local dir="$SANDBOX_DIR/bench-$1" port
  mkdir -p "$dir"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')
  printf 'address: 127.0.0.1\nport: %s\nlog:\n  level: warn\n  log_path: %s/unitscope.log\n%s\n' \
    "$port" "$dir" "$2" >"$dir/unitscope.yaml"
  "$BUILD/unitscope" --config "$dir/unitscope.yaml" >"$dir/stdout" 2>"$dir/stderr" &
  local pid=$! i
  for ((i = 0; i < 200; i++)); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/healthz" && { echo "$pid $port"; return; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$dir/stderr" >&2
  die "the exporter ($1) did not start"
}

# batch NAME PORT EXPORTER_PID MANAGER_PID...: SCRAPES sequential scrapes, the last exposition
# kept in $SANDBOX_DIR/bench-NAME/last; prints ms per scrape of wall time, of the managers' CPU,
# of bus daemon CPU and of exporter CPU, then the series and bytes of the last.
batch() {
  local url="http://127.0.0.1:$2/metrics" exporter=$3 last="$SANDBOX_DIR/bench-$1/last" i
  shift 3
  local m0 b0 e0 t0 m1 b1 e1 t1 bytes
  m0=$(cpu_ticks "$@") b0=$(cpu_ticks "$BUS_PID") e0=$(cpu_ticks "$exporter")
  t0=$(date +%s%N)
  for ((i = 0; i < SCRAPES; i++)); do
    curl -sf -o "$last" --max-time 60 "$url" || die "a scrape of $url failed"
  done
  t1=$(date +%s%N)
  m1=$(cpu_ticks "$@") b1=$(cpu_ticks "$BUS_PID") e1=$(cpu_ticks "$exporter")
  bytes=$(stat -c %s "$last")
  awk -v t=$((t1 - t0)) -v m=$((m1 - m0)) -v b=$((b1 - b0)) -v e=$((e1 - e0)) -v n="$SCRAPES" \
    -v hz="$HZ" -v series="$(grep -vc '^#' "$last")" -v bytes="$bytes" \
    'BEGIN { printf "%.1f %.1f %.1f %.1f %d %d\n", t / 1e6 / n, m * 1000 / hz / n,
             b * 1000 / hz / n, e * 1000 / hz / n, series, bytes }'
}

# A median awk function for the summaries: median(LIST, N) of N space-separated numbers.
MEDIAN_AWK='
  function median(list, n,   i, j, t, a) {
    split(list, a, " ")
    for (i = 1; i <= n; i++)
      for (j = i + 1; j <= n; j++)
        if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }'

# build_unitscope NAME: configures BUILD as a Release tree when it has none, builds the exporter.
build_unitscope() {
  if [[ ! -f $BUILD/CMakeCache.txt ]]; then
    cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$BUILD" --target unitscope -j "$JOBS" >/dev/null ||
    die "build failed (run: cmake --build $BUILD --target unitscope)"
  grep -q 'CMAKE_BUILD_TYPE:STRING=Release' "$BUILD/CMakeCache.txt" ||
    printf '%s: %s is not a Release build; figures will be slow\n' "$1" "$BUILD" >&2
  export BUILD
}

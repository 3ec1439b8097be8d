#!/usr/bin/env bash
# Load benchmark of the daemon, run by `make bench-daemon`.
#
# Starts the Release build of `glimra server` on 127.0.0.1 (a free port, its own settings and
# storage in a temporary directory), loads it with wrk and bench/load_client, and prints one table:
# each figure of the daemon beside a floor measured in the same run, the ratio, the target and
# whether it is met. The floors come from bench/floor_server (a minimal HTTP/1.1 responder; a sink
# that writes each body to a new file; a server that copies files to sockets by read() and write();
# a server storing and taking items by the file steps; a server storing and taking items in Redis
# as the daemon lays them out there) and bench/floor_fs (the file steps of storing and taking one
# 1 KiB item, without HTTP).
#
#   1 KiB uploads and takes, 32 keep-alive connections: requests per second against the
#     responder's, and daemon CPU per request against the items server's (the least a server
#     pays that does the file steps in its request path, with as many threads as the daemon has
#     event loops, in a directory of its own as full as the daemon's), and against the responder's
#     CPU per request plus the file steps of one item measured apart in one thread;
#   16 concurrent 8 MiB chunked uploads, then 16 concurrent 8 MiB takes: daemon CPU against the
#     sink and the copying server moving the same bytes, and the daemon's peak resident set over
#     its resident set when idle;
#   1000 idle connections (each sent half a request line): resident set per connection.
#
# Where nginx is installed, the 8 MiB uploads also go through it to a fresh daemon, with
# contrib/nginx/glimra.conf over plain HTTP on loopback (TLS would cost nginx's CPU, not the
# daemon's): the daemon's CPU then, beside its CPU for the same uploads sent to it directly.
#
# The same loads then run against a daemon whose store is a redis-server on loopback (started and
# ended here, nothing saved to disk), beside the same floors: a second table, whose CPU figures are
# the daemon's and redis-server's together, since the store's work happens there. Its 8 MiB uploads
# and takes also stand beside floor_server's redis mode loaded the same way, right before the
# daemon's in each round, on the same redis-server (flushed before the uploads): a server that
# APPENDs each 64 KiB piece of a body to one key as it arrives and sends a take's pieces as it reads
# them by GETRANGE, then DELs the key, one blocking command at a time in its request path. Its CPU
# is counted with redis-server's, as the daemon's is, so that the ratio tells what the daemon adds
# to what that layout costs in Redis; the daemon's CPU alone beside floor_server's alone is given
# too. And again against a daemon on a Redis Cluster of three masters without replicas, all on
# this machine (started and ended here like the redis-server): a third table, beside the single
# Redis's figures of the same round, whose CPU figures are the daemon's and the three nodes'
# together. Its nodes share this machine's cores, so it tells what routing by slot costs, not how
# a cluster scales.
#
# BENCH_TABLES=redis runs only what the Redis tables need (their floors, the single Redis and the
# Cluster) and prints only those tables.
#
# Then the daemon serving https itself (a certificate made for the run by the openssl command, in
# the temporary directory): 1 KiB uploads and takes through wrk over https, and 16 concurrent
# 8 MiB takes by curl processes, each beside the same load over plain HTTP by the same client in
# the same round, on a storage of their own; a third table, which also says how the takes' files
# left over TLS (by sendfile through kernel TLS, or in pieces through SSL_write), from the daemon's
# log. BENCH_TLS_ONLY=1 runs only these loads and prints only that table.
#
# The loads run in rounds (3 unless BENCH_ROUNDS says otherwise), each load right beside its floor;
# the table gives medians, and for a ratio the median of the rounds' own ratios, since the machine's
# other work shifts from one load to the next.
#
# CPU of a process is the on-CPU time of its threads (/proc/PID/task/*/schedstat, in nanoseconds),
# or utime+stime from /proc/PID/stat when that grew by more (the time of threads that ended),
# sampled before and after a load; the same for the daemon and the floors. A peak resident set is
# VmHWM of a daemon started afresh for that figure (on the same storage directory), against its
# VmRSS once listening. Every load is bounded in count and time and stops by itself; every process
# started here is ended by its pid, also when the script is interrupted.
#
# Pinned mode (BENCH_PINNED=1, or `make bench-daemon PINNED=1`) runs, instead of all that, the
# 1 KiB uploads and takes with the server on one CPU and wrk (one thread) on another, by taskset:
# the first and the second CPU of the affinity mask this script runs with, so that it works on a
# machine of two cores and under `taskset -c A,B make bench-daemon PINNED=1` alike. The daemon,
# counting the CPUs it may use, then runs one event loop. Its table gives requests per second,
# server CPU per request and the p50, p99 and p999 of the latency wrk saw (from a request's write
# to its reply), beside the responder and the items server pinned the same way (one thread) and
# measured in the same round; the file steps run on the server's CPU too. The Redis store is left
# out there: its server would need a third CPU, or would share one and blur both figures.
#
# Usage: [BENCH_ROUNDS=N] [BENCH_PINNED=1 | BENCH_TLS_ONLY=1] [BENCH_TABLES=all|redis]
#   scripts/bench-daemon.sh [BUILD_DIR]
#   BUILD_DIR holds glimra, floor_server, floor_fs and load_client (default: build-release).
# bench/daemon_runs.py repeats `make bench-daemon` in both modes and puts the runs' figures side by
# side, with their medians, to hold one version of the daemon against another.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$repo/build-release}" && pwd)
for program in glimra floor_server floor_fs load_client; do
  if [[ ! -x $build/$program ]]; then
    echo "bench-daemon: $build/$program is missing; make bench-daemon builds it" >&2
    exit 1
  fi
done
readonly pinned=${BENCH_PINNED:-0}
readonly tables=${BENCH_TABLES:-all}
if [[ $tables != all && $tables != redis ]]; then
  echo "bench-daemon: BENCH_TABLES is all or redis, not '$tables'" >&2
  exit 1
fi
if [[ $pinned != 0 && $pinned != 1 ]]; then
  echo "bench-daemon: BENCH_PINNED is 0 or 1, not '$pinned'" >&2
  exit 1
fi
readonly tls_only=${BENCH_TLS_ONLY:-0}
if [[ $tls_only != 0 && $tls_only != 1 ]] || ((pinned && tls_only)); then
  echo "bench-daemon: BENCH_TLS_ONLY is 0 or 1, and not 1 beside BENCH_PINNED=1" >&2
  exit 1
fi
for tool in openssl curl; do
  if ((pinned)); then break; fi
  if ! command -v "$tool" >/dev/null; then
    echo "bench-daemon: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
for tool in redis-server redis-cli; do
  if ((pinned || tls_only)); then break; fi
  if ! command -v "$tool" >/dev/null; then
    echo "bench-daemon: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
# nginx lives in /usr/sbin, which a user's PATH may lack.
nginx=$(PATH=$PATH:/usr/sbin:/sbin command -v nginx || true)
if [[ $tables == redis ]]; then nginx=''; fi
if [[ -z $nginx ]] && ! ((pinned || tls_only)) && [[ $tables == all ]]; then
  echo "bench-daemon: nginx is not installed: the uploads through it are left out" \
    "(scripts/install-deps.sh installs it)" >&2
fi
if ! command -v wrk >/dev/null; then
  echo "bench-daemon: wrk is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# The loads, repeated in `rounds` rounds (BENCH_ROUNDS, 3 unless set) of which the table gives
# medians. Each wrk run lasts at most wrk_seconds; a take run ends when its ids run out.
readonly rounds=${BENCH_ROUNDS:-3}
wrk_threads=2
readonly connections=32 wrk_seconds=5 take_seconds=10
readonly big_count=16 big_bytes=$((8 * 1024 * 1024))
readonly idle_count=1000
readonly fs_iterations=20000
clock_ticks=$(getconf CLK_TCK)
readonly clock_ticks

# The CPUs of this process's affinity mask, in order, from a list such as "0-3,8,10-11".
allowed_cpus() {
  local list part first last cpu parts
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status)
  IFS=, read -r -a parts <<<"$list"
  for part in "${parts[@]}"; do
    first=${part%-*} last=${part#*-}
    for ((cpu = first; cpu <= last; cpu++)); do echo "$cpu"; done
  done
}

# What the servers and wrk are started under: nothing, or in pinned mode taskset onto the first
# and the second CPU allowed. taskset executes the program, which keeps taskset's pid.
server_pin=() load_pin=() server_cpu='' load_cpu=''
if ((pinned)); then
  mapfile -t allowed < <(allowed_cpus)
  if ((${#allowed[@]} < 2)); then
    echo "bench-daemon: the pinned mode needs two CPUs; this process may use ${allowed[*]:-none}" >&2
    exit 1
  fi
  if ! command -v taskset >/dev/null; then
    echo "bench-daemon: taskset (util-linux) is not installed" >&2
    exit 1
  fi
  server_cpu=${allowed[0]} load_cpu=${allowed[1]}
  server_pin=(taskset -c "$server_cpu") load_pin=(taskset -c "$load_cpu")
  wrk_threads=1
fi
readonly wrk_threads server_cpu load_cpu

work=$(mktemp -d "${TMPDIR:-/tmp}/glimra-bench.XXXXXX")
storage=$work/storage
mkdir -p "$storage" "$work/fs" "$work/sink" "$work/redis" "$work/cluster"
pids=()

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# 1000 idle connections need as many descriptors in the daemon and in the client.
if (($(ulimit -n) < 4096)); then ulimit -n 4096 2>/dev/null || true; fi

note() { echo "bench-daemon: $*" >&2; }

fail() {
  note "$*"
  exit 1
}

# Ends one process started here and forgets its pid.
stop_process() {
  local pid=$1 other kept=()
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for other in "${pids[@]}"; do
    if [[ $other != "$pid" ]]; then kept+=("$other"); fi
  done
  pids=("${kept[@]}")
}

# Prints "SCHED_NS STAT_NS": the CPU time so far of the processes given, together, from their
# threads' schedstat and from utime+stime in their stat.
cpu_sample() {
  local pid total=0 ticks=0 file run rest stat
  for pid in "$@"; do
    for file in /proc/"$pid"/task/*/schedstat; do
      read -r run rest 2>/dev/null <"$file" || continue
      total=$((total + run))
    done
    stat=$(<"/proc/$pid/stat")
    # The fields after the command name; utime and stime are fields 14 and 15 of the whole line.
    read -r -a fields <<<"${stat##*) }"
    ticks=$((ticks + fields[11] + fields[12]))
  done
  echo "$total $((ticks * 1000000000 / clock_ticks))"
}

# CPU nanoseconds between two samples: the schedstat difference, unless utime+stime grew by more
# than two clock ticks beyond it (their rounding), which only threads that ended explain.
cpu_between() {
  local sched_before stat_before sched_after stat_after
  read -r sched_before stat_before <<<"$1"
  read -r sched_after stat_after <<<"$2"
  local sched=$((sched_after - sched_before)) stat=$((stat_after - stat_before))
  if ((stat > sched + 2 * 1000000000 / clock_ticks)); then echo "$stat"; else echo "$sched"; fi
}

# A field of /proc/PID/status in KiB (VmRSS, VmHWM).
memory_kib() {
  awk -v field="$2:" '$1 == field { print $2 }' "/proc/$1/status"
}

calc() { awk "BEGIN { printf \"$1\", $2 }"; }
holds() { awk "BEGIN { exit !($1) }"; }

redis_pid='' redis_port=''
# Starts redis-server on a free loopback port, saving nothing, and waits until it answers.
start_redis() {
  redis_port=$("$build/load_client" free-port)
  redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" --save "" \
    --appendonly no --daemonize no >"$work/redis.log" 2>&1 &
  redis_pid=$!
  pids+=("$redis_pid")
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    if [[ $(redis-cli -p "$redis_port" ping 2>/dev/null) == PONG ]]; then return; fi
    sleep 0.05
  done
  fail "redis-server did not answer on 127.0.0.1:$redis_port"
}

cluster_pids=() cluster_ports=()
# Starts a Redis Cluster of three masters without replicas on free loopback ports, each node in a
# directory of its own saving nothing, and waits until every node says cluster_state:ok.
start_cluster() {
  local port bus dir tries ok
  for _ in 1 2 3; do
    port=$("$build/load_client" free-port)
    bus=$("$build/load_client" free-port)
    # Two free ports asked for one after the other may be the same one.
    while [[ $bus == "$port" ]]; do bus=$("$build/load_client" free-port); done
    dir=$work/cluster/$port
    mkdir -p "$dir"
    redis-server --cluster-enabled yes --port "$port" --cluster-port "$bus" \
      --cluster-config-file nodes.conf --bind 127.0.0.1 --dir "$dir" --save "" \
      --appendonly no --daemonize no >"$dir/redis.log" 2>&1 &
    cluster_pids+=("$!")
    pids+=("$!")
    cluster_ports+=("$port")
  done
  for port in "${cluster_ports[@]}"; do
    for ((tries = 0; tries < 100; tries++)); do
      if [[ $(redis-cli -p "$port" ping 2>/dev/null) == PONG ]]; then break; fi
      sleep 0.05
    done
  done
  redis-cli --cluster create "${cluster_ports[@]/#/127.0.0.1:}" --cluster-yes \
    >"$work/cluster/create.log" 2>&1 || {
    tail -n 5 "$work/cluster/create.log" >&2
    fail "redis-cli --cluster create failed"
  }
  for ((tries = 0; tries < 200; tries++)); do
    ok=0
    for port in "${cluster_ports[@]}"; do
      if redis-cli -p "$port" cluster info 2>/dev/null | grep -q '^cluster_state:ok'; then
        ok=$((ok + 1))
      fi
    done
    if ((ok == ${#cluster_ports[@]})); then return; fi
    sleep 0.05
  done
  fail "the Redis Cluster did not reach cluster_state:ok"
}

# Empties every master of the cluster.
flush_cluster() {
  local port
  for port in "${cluster_ports[@]}"; do redis-cli -p "$port" flushall >/dev/null; done
}

daemon_pid='' daemon_port='' daemon_runs=0
# Starts a daemon on a free loopback port over $storage, or with "redis" as its argument over the
# redis-server, or with "cluster" over the Redis Cluster, and waits until it accepts connections.
start_daemon() {
  daemon_runs=$((daemon_runs + 1))
  daemon_port=$("$build/load_client" free-port)
  local settings=$work/settings-$daemon_runs.json log=$work/daemon-$daemon_runs.log store=''
  if [[ ${1:-} == redis ]]; then store=", \"store\": \"redis://127.0.0.1:$redis_port/0\""; fi
  if [[ ${1:-} == cluster ]]; then
    local seeds
    seeds=$(IFS=,; echo "${cluster_ports[*]/#/127.0.0.1:}")
    store=", \"store\": \"redis+cluster://$seeds\""
  fi
  printf '{"port": "%s", "storage_path": "%s", "max_file_size": 16777216, "retention": "24h", "bind_address": "127.0.0.1"%s}\n' \
    "$daemon_port" "$storage" "$store${daemon_tls:-}" >"$settings"
  (cd "$work" && exec "${server_pin[@]}" "$build/glimra" server -config "$settings") >"$work/daemon-$daemon_runs.out" 2>"$log" &
  daemon_pid=$!
  pids+=("$daemon_pid")
  if ! "$build/load_client" wait-port "$daemon_port" 10; then
    tail -n 5 "$log" >&2 || true
    fail "the daemon did not listen on 127.0.0.1:$daemon_port"
  fi
  # Lets the start-up settle before its resident set is read.
  sleep 0.3
}

nginx_pid='' nginx_port=''
# Starts nginx in the foreground in front of the daemon running now, with the settings of
# contrib/nginx/glimra.conf but plain HTTP on a free loopback port, and waits until it listens.
start_nginx() {
  local dir=$work/nginx
  nginx_port=$("$build/load_client" free-port)
  mkdir -p "$dir"
  sed -e "s|listen 443 ssl;|listen 127.0.0.1:$nginx_port;|" -e '/listen \[::\]:443/d' \
    -e '/ssl_/d' -e 's|@SERVER_NAME@|localhost|' \
    -e "s|server 127.0.0.1:8080;|server 127.0.0.1:$daemon_port;|" \
    "$repo/contrib/nginx/glimra.conf" >"$dir/glimra.conf"
  printf '%s\n' "daemon off;" "user root;" "worker_processes 1;" "pid $dir/nginx.pid;" \
    "error_log $dir/error.log;" "events { worker_connections 256; }" \
    "http { access_log off; client_body_temp_path $dir/client_temp;" \
    "proxy_temp_path $dir/proxy_temp; include $dir/glimra.conf; }" >"$dir/nginx.conf"
  "$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >/dev/null 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  if ! "$build/load_client" wait-port "$nginx_port" 10; then
    tail -n 5 "$dir/error.log" >&2 || true
    fail "nginx did not listen on 127.0.0.1:$nginx_port"
  fi
}

floor_pid='' floor_port='' floor_runs=0
# Starts floor_server with the given mode and options and reads the port it took.
start_floor() {
  floor_runs=$((floor_runs + 1))
  local out=$work/floor-$floor_runs.out
  # Made here, not by the redirection of the background job, which may come after the first look.
  : >"$out"
  "${server_pin[@]}" "$build/floor_server" "$@" --lifetime 300 >"$out" 2>&1 &
  floor_pid=$!
  pids+=("$floor_pid")
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    # The child may not have opened its output yet; that is a try like any other.
    floor_port=$(sed -n 's/^floor_server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out" 2>/dev/null || true)
    if [[ -n $floor_port ]]; then return; fi
    sleep 0.05
  done
  cat "$out" >&2
  fail "floor_server $* did not start"
}

# Runs wrk for at most SECONDS against PORT with a script of bench/wrk and its arguments, and sets
# wrk_result to the script's result line. A take run's threads stop when their ids run out; wrk
# would still wait out its duration, so once only its main thread is left it is told to report
# (SIGINT).
run_wrk() {
  local port=$1 path=$2 seconds=$3 script=$4
  shift 4
  local out=$work/wrk.out
  "${load_pin[@]}" wrk -t "$wrk_threads" -c "$connections" -d "${seconds}s" --timeout 10s \
    -s "$repo/bench/wrk/$script" "${wrk_scheme:-http}://127.0.0.1:$port$path" -- "$@" >"$out" 2>&1 &
  local pid=$! started=0 tasks
  pids+=("$pid")
  while kill -0 "$pid" 2>/dev/null; do
    # wrk may end between the two looks: then there is no task left to count.
    tasks=$(find "/proc/$pid/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l || true)
    if ((tasks > 1)); then started=1; fi
    if ((started && tasks == 1)); then kill -INT "$pid" 2>/dev/null || true; fi
    sleep 0.05
  done
  stop_process "$pid"
  wrk_result=$(grep -m1 '^result ' "$out") || {
    cat "$out" >&2
    fail "wrk printed no result"
  }
}

# The value of KEY in a "key=value ..." line.
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }

# One wrk load of the server PID (the other arguments are run_wrk's). Sets rate (200s per second),
# cpu_us (server CPU per 200, with that of the $also_pids when set: the daemon's Redis), ok,
# other, and p50, p99 and p999 (wrk's latency percentiles in microseconds).
also_pids=()
measure_wrk() {
  local pid=$1
  shift
  local before after timed seconds cpu
  before=$(cpu_sample "$pid" "${also_pids[@]}")
  run_wrk "$@"
  after=$(cpu_sample "$pid" "${also_pids[@]}")
  ok=$(field ok "$wrk_result")
  other=$(field other "$wrk_result")
  timed=$(field timed "$wrk_result")
  seconds=$(field seconds "$wrk_result")
  cpu=$(cpu_between "$before" "$after")
  p50=$(field p50_us "$wrk_result") p99=$(field p99_us "$wrk_result")
  p999=$(field p999_us "$wrk_result")
  if ((ok == 0)) || holds "$seconds <= 0"; then
    rate=0 cpu_us=0
    return
  fi
  rate=$(calc '%.0f' "$timed / $seconds")
  cpu_us=$(calc '%.2f' "$cpu / 1000 / $ok")
}

# One load_client run (its arguments follow PID) against the server PID. Sets cpu_ms, ok and
# failed. Like measure_wrk, counts the CPU of the $also_pids too; own_cpu_ms is the server's
# alone.
measure_client() {
  local pid=$1
  shift
  local before after own_before own_after result
  own_before=$(cpu_sample "$pid")
  before=$(cpu_sample "$pid" "${also_pids[@]}")
  result=$(timeout 150 "$build/load_client" "$@") || true
  after=$(cpu_sample "$pid" "${also_pids[@]}")
  own_after=$(cpu_sample "$pid")
  ok=$(field ok "$result")
  ok=${ok:-0}
  failed=$(field failed "$result")
  failed=${failed:-unknown}
  cpu_ms=$(calc '%.1f' "$(cpu_between "$before" "$after") / 1e6")
  own_cpu_ms=$(calc '%.1f' "$(cpu_between "$own_before" "$own_after") / 1e6")
}

# One round: each load once, its floor right before or after it. Appends each figure to its array.
up_rate=() floor_up_rate=() up_cpu=() floor_up_cpu=() fs_store=() up_count=()
take_rate=() floor_take_rate=() take_cpu=() floor_take_cpu=() fs_take=() take_count=()
items_up_cpu=() items_take_cpu=()
sink_cpu=() big_up_cpu=() big_up_idle=() big_up_peak=() big_up_done=()
nginx_up_cpu=() nginx_up_done=()
copy_cpu=() big_take_cpu=() big_take_idle=() big_take_peak=() big_take_done=()
# The same figures of a daemon on Redis (r_), and on the Redis Cluster (c_); *_own: the daemon's
# CPU without its store's.
# shellcheck disable=SC2034 # read through their names
r_up_rate=() r_up_cpu=() r_up_count=() r_take_rate=() r_take_cpu=() r_take_count=() \
  r_big_up_cpu=() r_big_up_own=() r_big_up_idle=() r_big_up_peak=() r_big_up_done=() \
  r_big_take_cpu=() r_big_take_own=() r_big_take_idle=() r_big_take_peak=() r_big_take_done=() \
  c_up_rate=() c_up_cpu=() c_up_count=() c_take_rate=() c_take_cpu=() c_take_count=() \
  c_big_up_cpu=() c_big_up_own=() c_big_up_idle=() c_big_up_peak=() c_big_up_done=() \
  c_big_take_cpu=() c_big_take_own=() c_big_take_idle=() c_big_take_peak=() c_big_take_done=()
# The 8 MiB loads of floor_server's redis mode: its CPU with redis-server's, its own, and the
# transfers done.
# shellcheck disable=SC2034 # read through their names
rf_big_up_cpu=() rf_big_up_own=() rf_big_up_done=() \
  rf_big_take_cpu=() rf_big_take_own=() rf_big_take_done=()

# The 1 KiB takes from the responder, of the ids in the file given.
floor_takes() {
  start_floor respond --reply-bytes 1024
  measure_wrk "$floor_pid" "$floor_port" / "$take_seconds" take.lua "$1" "$wrk_threads"
  floor_take_rate+=("$rate") floor_take_cpu+=("$cpu_us")
  stop_process "$floor_pid"
}

# The 1 KiB uploads and takes of a daemon on Redis ("redis") or on the Cluster ("cluster"): the
# figures go to the arrays of the prefix given (r or c).
store_small_loads() {
  local store=$1 prefix=$2
  local -n up_rates=${prefix}_up_rate up_cpus=${prefix}_up_cpu up_counts=${prefix}_up_count
  local -n take_rates=${prefix}_take_rate take_cpus=${prefix}_take_cpu \
    take_counts=${prefix}_take_count
  start_daemon "$store"
  measure_wrk "$daemon_pid" "$daemon_port" /upload "$wrk_seconds" upload.lua "$work/$store-ids.txt"
  up_rates+=("$rate") up_cpus+=("$cpu_us") up_counts+=("$ok")
  measure_wrk "$daemon_pid" "$daemon_port" / "$take_seconds" take.lua "$work/$store-ids.txt" \
    "$wrk_threads"
  take_rates+=("$rate") take_cpus+=("$cpu_us") take_counts+=("$ok")
  stop_process "$daemon_pid"
}

# The 8 MiB uploads (what: upload) or takes (what: take) of a fresh daemon on Redis or on the
# Cluster, as store_small_loads.
store_big_loads() {
  local store=$1 prefix=$2 what=$3
  local -n big_cpus=${prefix}_big_${what}_cpu big_owns=${prefix}_big_${what}_own \
    big_idles=${prefix}_big_${what}_idle big_peaks=${prefix}_big_${what}_peak \
    big_dones=${prefix}_big_${what}_done
  start_daemon "$store"
  big_idles+=("$(memory_kib "$daemon_pid" VmRSS)")
  if [[ $what == up ]]; then
    measure_client "$daemon_pid" upload "$daemon_port" "$big_count" "$big_bytes" \
      "$work/$store-big-ids.txt"
  else
    measure_client "$daemon_pid" take "$daemon_port" "$work/$store-big-ids.txt" "$big_bytes"
  fi
  big_cpus+=("$cpu_ms") big_owns+=("$own_cpu_ms") big_dones+=("$ok")
  big_peaks+=("$(memory_kib "$daemon_pid" VmHWM)")
  stop_process "$daemon_pid"
}

# The 8 MiB uploads (what: up), on the redis-server flushed first, or takes of those (what: take)
# of floor_server's redis mode, its CPU counted with redis-server's as the daemon's is.
redis_floor_big_loads() {
  local what=$1
  local -n redis_floor_cpus=rf_big_${what}_cpu redis_floor_owns=rf_big_${what}_own \
    redis_floor_dones=rf_big_${what}_done
  if [[ $what == up ]]; then redis-cli -p "$redis_port" flushall >/dev/null; fi
  start_floor redis "127.0.0.1:$redis_port"
  also_pids=("$redis_pid")
  if [[ $what == up ]]; then
    measure_client "$floor_pid" upload "$floor_port" "$big_count" "$big_bytes" \
      "$work/redis-floor-names.txt"
  else
    measure_client "$floor_pid" take "$floor_port" "$work/redis-floor-names.txt" "$big_bytes"
  fi
  also_pids=()
  redis_floor_cpus+=("$cpu_ms") redis_floor_owns+=("$own_cpu_ms") redis_floor_dones+=("$ok")
  stop_process "$floor_pid"
}

# The floor of CPU per 1 KiB request: a server that stores items by the file steps in its request
# path and takes them back the same way (floor_server items, its options given), loaded as the
# daemon is, in a storage directory of its own. Sets items_up_us and items_take_us.
measure_items() {
  rm -rf "$work/items"
  mkdir -p "$work/items"
  note "the same 1 KiB uploads and takes against a server storing items by the file steps"
  start_floor items "$work/items" "$@"
  measure_wrk "$floor_pid" "$floor_port" /upload "$wrk_seconds" upload.lua "$work/items-ids.txt"
  items_up_us=$cpu_us
  measure_wrk "$floor_pid" "$floor_port" / "$take_seconds" take.lua "$work/items-ids.txt" \
    "$wrk_threads"
  items_take_us=$cpu_us
  stop_process "$floor_pid"
}

run_round() {
  local round=$1
  note "round $round of $rounds: file steps of $fs_iterations items of 1 KiB"
  local fs_result
  fs_result=$("$build/floor_fs" "$work/fs" "$fs_iterations")
  fs_store+=("$(field store_us "$fs_result")")
  fs_take+=("$(field take_us "$fs_result")")

  note "round $round of $rounds: 1 KiB uploads to the responder"
  start_floor respond
  measure_wrk "$floor_pid" "$floor_port" /upload "$wrk_seconds" upload.lua /dev/null
  floor_up_rate+=("$rate") floor_up_cpu+=("$cpu_us")
  stop_process "$floor_pid"
  if [[ $tables == all ]]; then
    note "round $round of $rounds: 1 KiB uploads to the daemon"
    start_daemon
    measure_wrk "$daemon_pid" "$daemon_port" /upload "$wrk_seconds" upload.lua "$work/ids.txt"
    up_rate+=("$rate") up_cpu+=("$cpu_us") up_count+=("$ok")

    note "round $round of $rounds: 1 KiB takes of those $ok items from the daemon, then from the responder"
    measure_wrk "$daemon_pid" "$daemon_port" / "$take_seconds" take.lua "$work/ids.txt" "$wrk_threads"
    take_rate+=("$rate") take_cpu+=("$cpu_us") take_count+=("$ok")
    stop_process "$daemon_pid"
    floor_takes "$work/ids.txt"
  fi
  measure_items
  items_up_cpu+=("$items_up_us") items_take_cpu+=("$items_take_us")

  note "round $round of $rounds: 1 KiB uploads to a daemon on Redis, then takes of those items"
  redis-cli -p "$redis_port" flushall >/dev/null
  also_pids=("$redis_pid")
  store_small_loads redis r
  note "round $round of $rounds: the same on the Redis Cluster"
  flush_cluster
  also_pids=("${cluster_pids[@]}")
  store_small_loads cluster c
  also_pids=()
  if [[ $tables == redis ]]; then
    note "round $round of $rounds: 1 KiB takes from the responder"
    floor_takes "$work/redis-ids.txt"
  fi

  note "round $round of $rounds: $big_count x 8 MiB chunked uploads to the sink, then to fresh daemons"
  rm -f "$work/sink"/*
  start_floor sink "$work/sink"
  measure_client "$floor_pid" upload "$floor_port" "$big_count" "$big_bytes" "$work/sink-names.txt"
  ((ok == big_count)) || fail "the sink took $ok of $big_count uploads"
  sink_cpu+=("$cpu_ms")
  stop_process "$floor_pid"
  if [[ $tables == all ]]; then
    start_daemon
    big_up_idle+=("$(memory_kib "$daemon_pid" VmRSS)")
    measure_client "$daemon_pid" upload "$daemon_port" "$big_count" "$big_bytes" "$work/big-ids.txt"
    big_up_cpu+=("$cpu_ms") big_up_done+=("$ok")
    big_up_peak+=("$(memory_kib "$daemon_pid" VmHWM)")
    stop_process "$daemon_pid"
  fi
  if [[ -n $nginx ]]; then
    note "round $round of $rounds: the same uploads through nginx (plain HTTP) to a fresh daemon"
    # On a storage of their own, removed after, so that the takes below find what they expect.
    local kept_storage=$storage
    storage=$work/storage-nginx
    mkdir -p "$storage"
    start_daemon
    start_nginx
    measure_client "$daemon_pid" upload "$nginx_port" "$big_count" "$big_bytes" \
      "$work/nginx-ids.txt"
    nginx_up_cpu+=("$cpu_ms") nginx_up_done+=("$ok")
    stop_process "$nginx_pid"
    stop_process "$daemon_pid"
    rm -rf "$storage"
    storage=$kept_storage
  fi
  note "round $round of $rounds: the same uploads to a server appending them to Redis, then to a fresh daemon on Redis"
  redis_floor_big_loads up
  also_pids=("$redis_pid")
  store_big_loads redis r up
  also_pids=("${cluster_pids[@]}")
  store_big_loads cluster c up
  also_pids=()

  note "round $round of $rounds: $big_count x 8 MiB takes from the copying server, then from fresh daemons"
  start_floor copy "$work/sink"
  measure_client "$floor_pid" take "$floor_port" "$work/sink-names.txt" "$big_bytes"
  ((ok == big_count)) || fail "the copying server served $ok of $big_count takes"
  copy_cpu+=("$cpu_ms")
  stop_process "$floor_pid"
  if [[ $tables == all ]]; then
    start_daemon
    big_take_idle+=("$(memory_kib "$daemon_pid" VmRSS)")
    measure_client "$daemon_pid" take "$daemon_port" "$work/big-ids.txt" "$big_bytes"
    big_take_cpu+=("$cpu_ms") big_take_done+=("$ok")
    big_take_peak+=("$(memory_kib "$daemon_pid" VmHWM)")
    stop_process "$daemon_pid"
  fi
  note "round $round of $rounds: the same takes from a server reading them from Redis, then from a fresh daemon on Redis"
  redis_floor_big_loads take
  also_pids=("$redis_pid")
  store_big_loads redis r take
  also_pids=("${cluster_pids[@]}")
  store_big_loads cluster c take
  also_pids=()
}

# The figures of the pinned mode, by name: p_NAME_rate, p_NAME_cpu, p_NAME_p50, p_NAME_p99,
# p_NAME_p999 and p_NAME_count, for NAME up, take (the daemon), floor_up and floor_take (the
# responder); p_fs_store and p_fs_take (the file steps).
# shellcheck disable=SC2034 # read through their names
p_up_rate=() p_up_cpu=() p_up_p50=() p_up_p99=() p_up_p999=() p_up_count=() \
  p_take_rate=() p_take_cpu=() p_take_p50=() p_take_p99=() p_take_p999=() p_take_count=() \
  p_floor_up_rate=() p_floor_up_cpu=() p_floor_up_p50=() p_floor_up_p99=() p_floor_up_p999=() \
  p_floor_up_count=() p_floor_take_rate=() p_floor_take_cpu=() p_floor_take_p50=() \
  p_floor_take_p99=() p_floor_take_p999=() p_floor_take_count=()
p_fs_store=() p_fs_take=() p_items_up=() p_items_take=() p_daemon_threads=()
# Appends the figures measure_wrk just set to the arrays of NAME.
keep_pinned() {
  # shellcheck disable=SC2178 # namerefs of arrays
  local -n kept_rates=p_$1_rate kept_cpus=p_$1_cpu kept_p50s=p_$1_p50 kept_p99s=p_$1_p99 \
    kept_p999s=p_$1_p999 kept_counts=p_$1_count
  kept_rates+=("$rate") kept_cpus+=("$cpu_us") kept_p50s+=("${p50:-0}") kept_p99s+=("${p99:-0}")
  kept_p999s+=("${p999:-0}") kept_counts+=("$ok")
}

# One round of the pinned mode: the 1 KiB loads with the server on $server_cpu and wrk on
# $load_cpu, each beside the responder on the same CPU with one thread.
run_pinned_round() {
  local round=$1
  note "pinned round $round of $rounds (server on CPU $server_cpu, wrk on CPU $load_cpu): file steps of $fs_iterations items of 1 KiB"
  local fs_result
  fs_result=$("${server_pin[@]}" "$build/floor_fs" "$work/fs" "$fs_iterations")
  p_fs_store+=("$(field store_us "$fs_result")")
  p_fs_take+=("$(field take_us "$fs_result")")

  note "pinned round $round of $rounds: 1 KiB uploads to the responder, then to the daemon"
  start_floor respond --threads 1
  measure_wrk "$floor_pid" "$floor_port" /upload "$wrk_seconds" upload.lua /dev/null
  keep_pinned floor_up
  stop_process "$floor_pid"
  start_daemon
  p_daemon_threads+=("$(find "/proc/$daemon_pid/task" -mindepth 1 -maxdepth 1 | wc -l)")
  measure_wrk "$daemon_pid" "$daemon_port" /upload "$wrk_seconds" upload.lua "$work/ids.txt"
  keep_pinned up

  note "pinned round $round of $rounds: 1 KiB takes of those $ok items from the daemon, then from the responder"
  measure_wrk "$daemon_pid" "$daemon_port" / "$take_seconds" take.lua "$work/ids.txt" "$wrk_threads"
  keep_pinned take
  stop_process "$daemon_pid"
  start_floor respond --reply-bytes 1024 --threads 1
  measure_wrk "$floor_pid" "$floor_port" / "$take_seconds" take.lua "$work/ids.txt" "$wrk_threads"
  keep_pinned floor_take
  stop_process "$floor_pid"
  measure_items --threads 1
  p_items_up+=("$items_up_us") p_items_take+=("$items_take_us")
}

# --- The daemon over https ------------------------------------------------------------------

# A certificate for 127.0.0.1 and its key, made once for the run in $work/tls.
tls_dir=$work/tls
make_tls_certificate() {
  if [[ -f $tls_dir/server.pem ]]; then return; fi
  mkdir -p "$tls_dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls_dir/server.key" -out "$tls_dir/server.pem" -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -days 2 >"$tls_dir/openssl.log" 2>&1 ||
    fail "openssl could not make the test certificate: $(tail -n 3 "$tls_dir/openssl.log")"
}

# Starts a daemon as start_daemon does, serving https with the run's certificate.
start_tls_daemon() {
  daemon_tls=", \"tls_certificate\": \"$tls_dir/server.pem\", \"tls_private_key\": \"$tls_dir/server.key\""
  start_daemon
  daemon_tls=''
}

# Takes each id of the file IDS with one curl process, all at once, over SCHEME (http or https)
# from the daemon PID on PORT. Sets cpu_ms (the daemon's) and ok (200s of $big_bytes bytes).
measure_curl_takes() {
  local pid=$1 port=$2 scheme=$3 ids=$4 out=$work/curl.out id before after started=() kept=()
  : >"$out"
  before=$(cpu_sample "$pid")
  while read -r id; do
    curl --silent --max-time 120 --cacert "$tls_dir/server.pem" -o /dev/null \
      -w '%{http_code} %{size_download}\n' "$scheme://127.0.0.1:$port/download/$id" >>"$out" &
    started+=("$!")
    pids+=("$!")
  done <"$ids"
  for id in "${started[@]}"; do wait "$id" 2>/dev/null || true; done
  after=$(cpu_sample "$pid")
  # They have all ended: forgotten without a signal.
  for id in "${pids[@]}"; do
    if [[ " ${started[*]} " != *" $id "* ]]; then kept+=("$id"); fi
  done
  pids=("${kept[@]}")
  ok=$(grep -c "^200 $big_bytes\$" "$out" || true)
  cpu_ms=$(calc '%.1f' "$(cpu_between "$before" "$after") / 1e6")
}

# The figures of the https loads and of the same loads over plain HTTP, round by round; the way
# the 8 MiB takes left over TLS, from the daemon's log; the protocol and cipher agreed.
# shellcheck disable=SC2034 # read through their names
t_up_rate=() t_up_cpu=() t_up_count=() t_take_rate=() t_take_cpu=() t_take_count=()
t_big_cpu=() t_big_done=()
# shellcheck disable=SC2034 # read through their names
tp_up_rate=() tp_up_cpu=() tp_up_count=() tp_take_rate=() tp_take_cpu=() tp_take_count=()
tp_big_cpu=() tp_big_done=()
tls_paths='' tls_cipher=''
run_tls_round() {
  local round=$1 scheme kept_storage=$storage prefix
  make_tls_certificate
  storage=$work/storage-tls
  rm -rf "$storage"
  mkdir -p "$storage"
  for scheme in http https; do
    note "round $round of $rounds: 1 KiB uploads to the daemon over $scheme, then takes of those items"
    if [[ $scheme == https ]]; then
      start_tls_daemon
      prefix=t
      if [[ -z $tls_cipher ]]; then
        tls_cipher=$(timeout 10 openssl s_client -connect "127.0.0.1:$daemon_port" </dev/null 2>/dev/null |
          sed -n 's/^New, \(.*\), Cipher is \(.*\)$/\1 with \2/p' | head -n 1 || true)
      fi
    else
      start_daemon
      prefix=tp
    fi
    local -n kept_up_rate=${prefix}_up_rate kept_up_cpu=${prefix}_up_cpu kept_up_count=${prefix}_up_count
    local -n kept_take_rate=${prefix}_take_rate kept_take_cpu=${prefix}_take_cpu
    local -n kept_take_count=${prefix}_take_count
    wrk_scheme=$scheme
    measure_wrk "$daemon_pid" "$daemon_port" /upload "$wrk_seconds" upload.lua "$work/tls-ids.txt"
    kept_up_rate+=("$rate") kept_up_cpu+=("$cpu_us") kept_up_count+=("$ok")
    measure_wrk "$daemon_pid" "$daemon_port" / "$take_seconds" take.lua "$work/tls-ids.txt" \
      "$wrk_threads"
    kept_take_rate+=("$rate") kept_take_cpu+=("$cpu_us") kept_take_count+=("$ok")
    wrk_scheme=''
    unset -n kept_up_rate kept_up_cpu kept_up_count kept_take_rate kept_take_cpu kept_take_count
    stop_process "$daemon_pid"
  done

  note "round $round of $rounds: $big_count x 8 MiB takes by curl over plain HTTP, then over https"
  start_daemon
  "$build/load_client" upload "$daemon_port" "$big_count" "$big_bytes" "$work/tls-big-plain.txt" >/dev/null
  "$build/load_client" upload "$daemon_port" "$big_count" "$big_bytes" "$work/tls-big-tls.txt" >/dev/null
  stop_process "$daemon_pid"
  start_daemon
  measure_curl_takes "$daemon_pid" "$daemon_port" http "$work/tls-big-plain.txt"
  tp_big_cpu+=("$cpu_ms") tp_big_done+=("$ok")
  stop_process "$daemon_pid"
  start_tls_daemon
  measure_curl_takes "$daemon_pid" "$daemon_port" https "$work/tls-big-tls.txt"
  t_big_cpu+=("$cpu_ms") t_big_done+=("$ok")
  stop_process "$daemon_pid"
  tls_paths+=$(sed -n 's/.*\(https: takes go out .*\)$/\1/p' "$work/daemon-$daemon_runs.log")$'\n'
  rm -rf "$storage"
  storage=$kept_storage
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
if ((pinned)); then
  for ((round = 1; round <= rounds; round++)); do run_pinned_round "$round"; done
elif ((tls_only)); then
  for ((round = 1; round <= rounds; round++)); do run_tls_round "$round"; done
else
  start_redis
  start_cluster
  for ((round = 1; round <= rounds; round++)); do
    run_round "$round"
    if [[ $tables == all ]]; then run_tls_round "$round"; fi
  done
  for pid in "${cluster_pids[@]}"; do stop_process "$pid"; done
  stop_process "$redis_pid"
fi
if ! ((pinned || tls_only)) && [[ $tables == all ]]; then
  note "$idle_count idle connections to a fresh daemon"
  start_daemon
  idle_before=$(memory_kib "$daemon_pid" VmRSS)
  "$build/load_client" idle "$daemon_port" "$idle_count" 20 >"$work/idle.out" &
  idle_pid=$!
  pids+=("$idle_pid")
  for ((tries = 0; tries < 200; tries++)); do
    if grep -q '^open ' "$work/idle.out"; then break; fi
    sleep 0.05
  done
  # The daemon accepts the connections queued for it; then its resident set is read.
  sleep 1
  idle_open=$(sed -n 's/^open //p' "$work/idle.out")
  idle_after=$(memory_kib "$daemon_pid" VmRSS)
  idle_fds=$(find "/proc/$daemon_pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  stop_process "$idle_pid"
  stop_process "$daemon_pid"
fi

load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# --- The table -------------------------------------------------------------------------------

# The median of the numbers given (the mean of the middle two for an even count).
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
smallest() { printf '%s\n' "$@" | sort -g | head -n 1; }

# Sets `values` to EXPRESSION (over a and b) of the two arrays named, round by round.
per_round() {
  local -n first=$1 second=$2
  local expression=$3 i
  values=()
  for i in "${!first[@]}"; do
    values+=("$(awk -v a="${first[i]}" -v b="${second[i]}" "BEGIN { print $expression }")")
  done
}

verdict() { if holds "$1"; then echo yes; else echo no; fi; }
# A table row of the cells given.
row() {
  printf '|'
  printf ' %s |' "$@"
  echo
}

# Rows of a 1 KiB load: WHAT RATE_TARGET CPU_TARGET, then the names of the arrays of the daemon's
# rate and CPU, the responder's rate and CPU, the file steps, the count of 200s and the CPU of the
# server storing and taking items by the file steps.
small_rows() {
  local what=$1 target=$2 cpu_target=$3 rate_name=$4 floor_rate_name=$5 cpu_name=$6
  local floor_cpu_name=$7 steps_name=$8 count_name=$9 items_name=${10}
  local -n counts=$count_name
  local name="1 KiB ${what}s, $connections connections: req/s" ratio floor responder steps
  if (($(smallest "${counts[@]}") == 0)); then
    row "$name" "no $what succeeded in a round" - - ">= ${target}x" no
    row "daemon CPU per 1 KiB $what" - - - "<= ${cpu_target}x" no
    return
  fi
  local -n rates=$rate_name floor_rates=$floor_rate_name cpus=$cpu_name floor_cpus=$floor_cpu_name
  local -n steps_us=$steps_name items_cpus=$items_name
  per_round "$rate_name" "$floor_rate_name" 'a / b'
  ratio=$(calc '%.2f' "$(median "${values[@]}")")
  row "$name" "$(calc '%.0f' "$(median "${rates[@]}")")" \
    "$(calc '%.0f' "$(median "${floor_rates[@]}")") (responder)" "${ratio}x" \
    ">= ${target}x" "$(verdict "$ratio >= $target")"
  per_round "$cpu_name" "$items_name" 'a / b'
  ratio=$(calc '%.2f' "$(median "${values[@]}")")
  row "daemon CPU per 1 KiB $what" "$(calc '%.1f' "$(median "${cpus[@]}")") us" \
    "$(calc '%.1f' "$(median "${items_cpus[@]}")") us (items server)" "${ratio}x" \
    "<= ${cpu_target}x" "$(verdict "$ratio <= $cpu_target")"
  per_round "$floor_cpu_name" "$steps_name" 'a + b'
  floor=$(calc '%.1f' "$(median "${values[@]}")")
  # shellcheck disable=SC2034 # read by per_round through its name
  local -a floors=("${values[@]}")
  per_round "$cpu_name" floors 'a / b'
  ratio=$(calc '%.2f' "$(median "${values[@]}")")
  responder=$(calc '%.1f' "$(median "${floor_cpus[@]}")")
  steps=$(calc '%.1f' "$(median "${steps_us[@]}")")
  row "same, against the two measured apart" "" \
    "$floor us ($responder responder + $steps file steps)" "${ratio}x" - -
}

# Rows of a daemon on Redis beside floor_server's redis mode: the prefix of the daemon's arrays
# (r_big_up: its CPU with redis-server's, its own, the transfers done), the prefix of the floor's
# (rf_big_up: the same three), the floor's name in the table and the CPU target, which is held
# against this floor: the one that goes through Redis the same way.
redis_floor_rows() {
  local daemon=$1 floor=$2 floor_name=$3 target=$4 fewest ratio
  local -n daemon_cpus=${daemon}_cpu daemon_owns=${daemon}_own daemon_dones=${daemon}_done
  local -n rf_cpus=${floor}_cpu rf_owns=${floor}_own rf_dones=${floor}_done
  fewest=$(smallest "${daemon_dones[@]}" "${rf_dones[@]}")
  if ((fewest < big_count)); then
    row "same, against the Redis floor: CPU" "done per round: ${daemon_dones[*]}" \
      "done per round: ${rf_dones[*]} ($floor_name)" - "<= ${target}x" no
    return
  fi
  per_round "${daemon}_cpu" "${floor}_cpu" 'a / b'
  ratio=$(calc '%.2f' "$(median "${values[@]}")")
  row "same, against the Redis floor: CPU" "$(calc '%.1f' "$(median "${daemon_cpus[@]}")") ms" \
    "$(calc '%.1f' "$(median "${rf_cpus[@]}")") ms ($floor_name + Redis)" \
    "${ratio}x" "<= ${target}x" "$(verdict "$ratio <= $target")"
  per_round "${daemon}_own" "${floor}_own" 'a / b'
  row "same, without Redis's CPU" "$(calc '%.1f' "$(median "${daemon_owns[@]}")") ms (daemon alone)" \
    "$(calc '%.1f' "$(median "${rf_owns[@]}")") ms ($floor_name alone)" \
    "$(calc '%.2f' "$(median "${values[@]}")")x" - -
}

# Rows of a load of 8 MiB transfers: NAME FLOOR_NAME CPU_TARGET GROWTH_TARGET_MIB, then the names
# of the arrays of the daemon's CPU, the floor's CPU, the idle and peak resident sets and the
# count of transfers done; for a daemon on Redis, then redis_floor_rows's arguments, whose rows
# follow the CPU row.
big_rows() {
  local name=$1 floor_name=$2 target=$3 growth_target=$4 cpu_name=$5 floor_cpu_name=$6
  local idle_name=$7 peak_name=$8 done_name=$9
  local -n cpus=$cpu_name floor_cpus=$floor_cpu_name idles=$idle_name peaks=$peak_name
  local -n done_counts=$done_name
  local floor ratio growth fewest target_cell verdict_cell
  floor=$(calc '%.1f' "$(median "${floor_cpus[@]}")")
  # On Redis the target is held against the Redis floor, on the rows that follow.
  target_cell="<= ${target}x"
  if (($# > 9)); then target_cell=-; fi
  fewest=$(smallest "${done_counts[@]}")
  if ((fewest == big_count)); then
    per_round "$cpu_name" "$floor_cpu_name" 'a / b'
    ratio=$(calc '%.2f' "$(median "${values[@]}")")
    verdict_cell=$(verdict "$ratio <= $target")
    if (($# > 9)); then verdict_cell=-; fi
    row "$name: daemon CPU" "$(calc '%.1f' "$(median "${cpus[@]}")") ms" "$floor ms ($floor_name)" \
      "${ratio}x" "$target_cell" "$verdict_cell"
  else
    row "$name: daemon CPU" "only $fewest of $big_count done in a round" "$floor ms ($floor_name)" - \
      "$target_cell" no
  fi
  if (($# > 9)); then redis_floor_rows "${@:10}" "$target"; fi
  per_round "$peak_name" "$idle_name" '(a - b) / 1024'
  growth=$(calc '%.1f' "$(median "${values[@]}")")
  row "same: daemon peak RSS" "$(calc '%.1f' "$(median "${peaks[@]}") / 1024") MiB" \
    "$(calc '%.1f' "$(median "${idles[@]}") / 1024") MiB (idle)" "+$growth MiB" \
    "<= idle + $growth_target MiB" "$(verdict "$growth <= $growth_target && $fewest == $big_count")"
}

# Rows of a pinned 1 KiB load: WHAT (upload or take), the daemon's NAME and the responder's, and
# the names of the file steps' array and of the items server's CPU.
pinned_rows() {
  local what=$1 name=$2 floor_name=$3 steps_name=$4 items_name=$5 figure ratio floor responder steps
  local -n counts=p_${name}_count
  if (($(smallest "${counts[@]}") == 0)); then
    row "1 KiB ${what}s, $connections connections: req/s" "no $what succeeded in a round" - -
    return
  fi
  local -n rates=p_${name}_rate floor_rates=p_${floor_name}_rate
  per_round "p_${name}_rate" "p_${floor_name}_rate" 'a / b'
  row "1 KiB ${what}s, $connections connections: req/s" "$(calc '%.0f' "$(median "${rates[@]}")")" \
    "$(calc '%.0f' "$(median "${floor_rates[@]}")") (responder)" \
    "$(calc '%.2f' "$(median "${values[@]}")")x"
  local -n cpus=p_${name}_cpu floor_cpus=p_${floor_name}_cpu steps_us=$steps_name
  per_round "p_${floor_name}_cpu" "$steps_name" 'a + b'
  floor=$(calc '%.1f' "$(median "${values[@]}")")
  # shellcheck disable=SC2034 # read by per_round through its name
  local -a floors=("${values[@]}")
  per_round "p_${name}_cpu" floors 'a / b'
  ratio=$(calc '%.2f' "$(median "${values[@]}")")
  responder=$(calc '%.1f' "$(median "${floor_cpus[@]}")")
  steps=$(calc '%.1f' "$(median "${steps_us[@]}")")
  local -n items_cpus=$items_name
  per_round "p_${name}_cpu" "$items_name" 'a / b'
  row "daemon CPU per 1 KiB $what" "$(calc '%.1f' "$(median "${cpus[@]}")") us" \
    "$(calc '%.1f' "$(median "${items_cpus[@]}")") us (items server)" \
    "$(calc '%.2f' "$(median "${values[@]}")")x"
  row "same, against the two measured apart" "" \
    "$floor us ($responder responder + $steps file steps)" "${ratio}x"
  for figure in p50 p99 p999; do
    local -n latencies=p_${name}_$figure floor_latencies=p_${floor_name}_$figure
    per_round "p_${name}_$figure" "p_${floor_name}_$figure" '(b > 0 ? a / b : 0)'
    row "1 KiB $what latency $figure" "$(median "${latencies[@]}") us" \
      "$(median "${floor_latencies[@]}") us (responder)" \
      "$(calc '%.2f' "$(median "${values[@]}")")x"
    unset -n latencies floor_latencies
  done
}

# A row of FIGURE over https beside plain HTTP: the medians of the two arrays named, in FORMAT and
# UNIT, and the median of the rounds' own ratios; "none" when a round's count (the arrays named
# last) is short of NEEDED.
tls_row() {
  local figure=$1 format=$2 unit=$3 tls_name=$4 plain_name=$5 needed=$6
  local -n tls_values=$tls_name plain_values=$plain_name tls_counts=$7 plain_counts=$8
  if (($(smallest "${tls_counts[@]}") < needed || $(smallest "${plain_counts[@]}") < needed)); then
    row "$figure" "none: https ${tls_counts[*]}, plain ${plain_counts[*]} done" - -
    return
  fi
  per_round "$tls_name" "$plain_name" '(b > 0 ? a / b : 0)'
  row "$figure" "$(calc "$format" "$(median "${tls_values[@]}")")$unit" \
    "$(calc "$format" "$(median "${plain_values[@]}")")$unit" \
    "$(calc '%.2f' "$(median "${values[@]}")")x"
}

tls_table() {
  local paths
  echo
  echo "The daemon serving https itself (${tls_cipher:-protocol unknown}, a P-256 certificate made"
  echo "for the run), beside the same loads over plain HTTP by the same clients in the same rounds"
  echo
  row figure https "plain HTTP (same run)" "https / plain"
  row --- ---: ---: ---:
  tls_row "1 KiB uploads, $connections connections (wrk): req/s" '%.0f' '' t_up_rate tp_up_rate 1 \
    t_up_count tp_up_count
  tls_row "daemon CPU per 1 KiB upload" '%.1f' ' us' t_up_cpu tp_up_cpu 1 t_up_count tp_up_count
  tls_row "1 KiB takes, $connections connections (wrk): req/s" '%.0f' '' t_take_rate tp_take_rate 1 \
    t_take_count tp_take_count
  tls_row "daemon CPU per 1 KiB take" '%.1f' ' us' t_take_cpu tp_take_cpu 1 t_take_count \
    tp_take_count
  tls_row "$big_count x 8 MiB concurrent takes (curl): daemon CPU" '%.1f' ' ms' t_big_cpu \
    tp_big_cpu "$big_count" t_big_done tp_big_done
  paths=$(sort -u <<<"$tls_paths" | sed '/^$/d' | paste -sd ';' -)
  echo
  echo "How the 8 MiB takes left over https, in the daemon's words: ${paths:-not logged}."
  echo "1 KiB uploads per round over https: ${t_up_count[*]}, plain: ${tp_up_count[*]};" \
    "takes over https: ${t_take_count[*]}, plain: ${tp_take_count[*]}."
}

if ((tls_only)); then
  echo
  echo "glimra daemon load benchmark, https only: $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), load average $load_before before, $load_after after"
  echo "medians of $rounds rounds; a ratio is the median of the rounds' own ratios"
  tls_table
  exit 0
fi

if ((pinned)); then
  echo
  echo "glimra daemon load benchmark, pinned: the server on CPU $server_cpu, wrk (1 thread) on CPU $load_cpu" \
    "(allowed: $(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/$$/status);" \
    "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), load average" \
    "$load_before before, $load_after after"
  echo "medians of $rounds rounds; a ratio is the median of the rounds' own ratios; latency is wrk's," \
    "from a request's write to its reply"
  echo
  row figure daemon "floor (same run)" ratio
  row --- ---: ---: ---:
  pinned_rows upload up floor_up p_fs_store p_items_up
  pinned_rows take take floor_take p_fs_take p_items_take
  echo
  echo "1 KiB uploads per round: ${p_up_count[*]}; takes per round: ${p_take_count[*]};" \
    "daemon threads once listening: ${p_daemon_threads[*]}."
  exit 0
fi

echo
echo "glimra daemon load benchmark: $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), load average $load_before before, $load_after after"
echo "medians of $rounds rounds; a ratio is the median of the rounds' own ratios"
if [[ $tables == all ]]; then
  echo
  row figure daemon "floor (same run)" ratio target met
  row --- ---: ---: ---: --- ---
  small_rows upload 0.33 1.4 up_rate floor_up_rate up_cpu floor_up_cpu fs_store up_count \
    items_up_cpu
  small_rows take 0.40 1.2 take_rate floor_take_rate take_cpu floor_take_cpu fs_take take_count \
    items_take_cpu
  big_rows "$big_count x 8 MiB concurrent chunked uploads" sink 1.5 16 \
    big_up_cpu sink_cpu big_up_idle big_up_peak big_up_done
  if ((${#nginx_up_cpu[@]} > 0)); then
    fewest=$(smallest "${nginx_up_done[@]}")
    name="$big_count x 8 MiB uploads through nginx (plain HTTP): daemon CPU"
    if ((fewest == big_count)); then
      per_round nginx_up_cpu big_up_cpu 'a / b'
      row "$name" "$(calc '%.1f' "$(median "${nginx_up_cpu[@]}")") ms" \
        "$(calc '%.1f' "$(median "${big_up_cpu[@]}")") ms (direct)" \
        "$(calc '%.2f' "$(median "${values[@]}")")x" - -
    else
      row "$name" "only $fewest of $big_count done in a round" - - - -
    fi
  fi
  big_rows "$big_count x 8 MiB concurrent takes" "read+write copy" 0.3 8 \
    big_take_cpu copy_cpu big_take_idle big_take_peak big_take_done
  if [[ ${idle_open:-0} == "$idle_count" ]]; then
    per=$(calc '%.2f' "($idle_after - $idle_before) / $idle_count")
    row "$idle_count idle connections: RSS per connection" "$per KiB" - - "<= 6 KiB" "$(verdict "$per <= 6")"
  else
    row "$idle_count idle connections: RSS per connection" "only ${idle_open:-0} opened" - - "<= 6 KiB" no
  fi

fi
echo
echo "The same loads with Redis as the store (redis-server on loopback); CPU is the daemon's and"
echo "redis-server's together, beside the same floors"
echo
row figure "daemon + Redis" "floor (same run)" ratio target met
row --- ---: ---: ---: --- ---
small_rows upload 0.33 1.5 r_up_rate floor_up_rate r_up_cpu floor_up_cpu fs_store r_up_count \
  items_up_cpu
small_rows take 0.40 1.5 r_take_rate floor_take_rate r_take_cpu floor_take_cpu fs_take \
  r_take_count items_take_cpu
big_rows "$big_count x 8 MiB concurrent chunked uploads" sink 1.5 16 \
  r_big_up_cpu sink_cpu r_big_up_idle r_big_up_peak r_big_up_done r_big_up rf_big_up "APPEND floor"
big_rows "$big_count x 8 MiB concurrent takes" "read+write copy" 1.5 8 \
  r_big_take_cpu copy_cpu r_big_take_idle r_big_take_peak r_big_take_done r_big_take rf_big_take \
  "GETRANGE floor"

# A row of the Cluster beside the single Redis: NAME UNIT FORMAT, then the names of the arrays of
# the Cluster's figure, the single Redis's, and the counts that must be nonzero in every round.
cluster_row() {
  local name=$1 unit=$2 format=$3 cluster_name=$4 single_name=$5 count_name=$6
  local -n cluster_values=$cluster_name single_values=$single_name counts=$count_name
  if (($(smallest "${counts[@]}") == 0)); then
    row "$name" "none done in a round" - -
    return
  fi
  per_round "$cluster_name" "$single_name" '(b > 0 ? a / b : 0)'
  row "$name" "$(calc "$format" "$(median "${cluster_values[@]}")")$unit" \
    "$(calc "$format" "$(median "${single_values[@]}")")$unit" \
    "$(calc '%.2f' "$(median "${values[@]}")")x"
}

# The 8 MiB loads count as done only when all of them were.
c_big_up_all=() c_big_take_all=()
for i in "${!c_big_up_done[@]}"; do
  c_big_up_all+=("$((c_big_up_done[i] == big_count && r_big_up_done[i] == big_count))")
  c_big_take_all+=("$((c_big_take_done[i] == big_count && r_big_take_done[i] == big_count))")
done

echo
echo "The same loads with a Redis Cluster of three masters on this machine as the store; CPU is"
echo "the daemon's and the three nodes' together, beside the single Redis of the same rounds. The"
echo "nodes share the machine's two cores: read it as the overhead of routing by slot, not as scale"
echo
row figure "daemon + Cluster" "daemon + Redis (same run)" ratio
row --- ---: ---: ---:
cluster_row "1 KiB uploads, $connections connections: req/s" "" '%.0f' c_up_rate r_up_rate c_up_count
cluster_row "CPU per 1 KiB upload" " us" '%.1f' c_up_cpu r_up_cpu c_up_count
cluster_row "1 KiB takes, $connections connections: req/s" "" '%.0f' c_take_rate r_take_rate \
  c_take_count
cluster_row "CPU per 1 KiB take" " us" '%.1f' c_take_cpu r_take_cpu c_take_count
cluster_row "$big_count x 8 MiB concurrent chunked uploads: CPU" " ms" '%.1f' c_big_up_cpu \
  r_big_up_cpu c_big_up_all
cluster_row "$big_count x 8 MiB concurrent takes: CPU" " ms" '%.1f' c_big_take_cpu \
  r_big_take_cpu c_big_take_all

echo
if [[ $tables == all ]]; then
  echo "1 KiB uploads per round: ${up_count[*]}; takes per round: ${take_count[*]};" \
    "with Redis: ${r_up_count[*]} and ${r_take_count[*]};" \
    "with the Cluster: ${c_up_count[*]} and ${c_take_count[*]}." \
    "Daemon RSS $(calc '%.1f' "$idle_before / 1024") MiB idle, $(calc '%.1f' "$idle_after / 1024") MiB" \
    "with $idle_count idle connections ($idle_fds descriptors open)."
else
  echo "1 KiB uploads per round with Redis: ${r_up_count[*]}; takes: ${r_take_count[*]};" \
    "with the Cluster: ${c_up_count[*]} and ${c_take_count[*]}."
fi
if [[ $tables == all ]]; then tls_table; fi

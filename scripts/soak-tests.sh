#!/usr/bin/env bash
# Finds flaky tests before CI does: runs the test binary of a build N times in a row while busy
# loops of its own keep the CPU loaded, then lists every test that failed at least once, with how
# many runs it failed in. A run that reports a ThreadSanitizer race, or whose binary ends without
# naming a failed test, is listed as well.
#
#   scripts/soak-tests.sh [-b BUILD_DIR] [-f GTEST_FILTER] [-l BUSY_LOOPS] N
#
#   -b  the build whose glimra_tests runs (default build; build-asan and build-tsan work alike)
#   -f  a --gtest_filter for a quick targeted run, e.g. 'AdminListenerTest.*:DaemonWithRedis.*'
#   -l  how many busy loops run beside the tests (default: twice the number of CPUs)
#
# Exits 0 when every run passed, 1 when any failed, 2 on a usage error. The busy loops are ended by
# their pids when the script ends, and each stops by itself after six hours in any case. The failed
# runs' output is kept in BUILD_DIR/soak/.
set -euo pipefail

usage() {
  sed -n '7,11p' "$0" >&2
  exit 2
}

build=build
filter='*'
loops=$(($(nproc) * 2))
while getopts 'b:f:l:' option; do
  case "$option" in
    b) build=$OPTARG ;;
    f) filter=$OPTARG ;;
    l) loops=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -eq 1 && $1 =~ ^[1-9][0-9]*$ && $loops =~ ^[0-9]+$ ]] || usage
runs=$1

binary=$build/glimra_tests
if [[ ! -x $binary ]]; then
  echo "no $binary: build it first (make test builds build, build-asan and build-tsan)" >&2
  exit 2
fi
binary=$(cd "$(dirname "$binary")" && pwd)/glimra_tests
output=$(cd "$build" && pwd)/soak
rm -rf "$output"
mkdir -p "$output"

busy=()
stop_busy() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM
for ((i = 0; i < loops; i++)); do
  # Spins until killed or six hours have passed.
  bash -c 'end=$((SECONDS + 21600)); while ((SECONDS < end)); do :; done' &
  busy+=("$!")
done

declare -A failures=()
failed_runs=0
echo "soak: $runs runs of $binary --gtest_filter='$filter' beside $loops busy loops"
for ((run = 1; run <= runs; run++)); do
  log=$output/run-$run.log
  rm -f "$output"/race.*
  started=$SECONDS
  status=0
  TSAN_OPTIONS="log_path=$output/race${TSAN_OPTIONS:+ $TSAN_OPTIONS}" \
    "$binary" --gtest_filter="$filter" --gtest_brief=1 >"$log" 2>&1 || status=$?
  # Each failed test once per run, without its duration or parameters.
  mapfile -t names < <(sed -n 's/^\[  FAILED  \] \([^ ,]*\).*/\1/p' "$log" | grep -v '^[0-9]' |
    sort -u)
  if compgen -G "$output/race.*" >/dev/null; then
    names+=("(ThreadSanitizer race report)")
    cat "$output"/race.* >>"$log"
  fi
  if [[ $status -ne 0 && ${#names[@]} -eq 0 ]]; then
    names+=("(the binary exited with status $status and named no failed test)")
  fi
  for name in "${names[@]}"; do
    failures[$name]=$((${failures[$name]:-0} + 1))
  done
  if [[ ${#names[@]} -gt 0 ]]; then
    failed_runs=$((failed_runs + 1))
    echo "run $run/$runs: failed in $((SECONDS - started)) s: ${names[*]} (output: $log)"
  else
    echo "run $run/$runs: passed in $((SECONDS - started)) s"
    rm -f "$log"
  fi
done
rm -f "$output"/race.*

if [[ $failed_runs -eq 0 ]]; then
  echo "soak: all $runs runs passed"
  exit 0
fi
echo "soak: $failed_runs of $runs runs failed; runs failed in, by test:"
for name in "${!failures[@]}"; do
  printf '%6d  %s\n' "${failures[$name]}" "$name"
done | sort -rn
exit 1

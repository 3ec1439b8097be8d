#!/usr/bin/env bash
# Runs each fuzz target of a fuzz build for a number of CPU seconds, starting from its seed corpus
# in fuzz/corpus/<name>/ (read only; what the run finds goes to a scratch directory). A target
# that crashes or breaks a property fails the run: its input is left as crash-* in the working
# directory, to be fixed and then kept in the target's corpus as a regression case.
# The targets run FUZZ_JOBS at a time (default: one per CPU), each in turn within its group; a
# group stops at its first failure, the others finish theirs.
#
#   [FUZZ_JOBS=N] scripts/fuzz.sh BUILD_DIR [CPU_SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: scripts/fuzz.sh BUILD_DIR [CPU_SECONDS] [TARGET...]}
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
targets=("$@")
if ((${#targets[@]} == 0)); then
  for corpus in fuzz/corpus/*/; do targets+=("$(basename "$corpus")"); done
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Sets `cpu` to the CPU seconds (user + system) the finished children of this shell have used.
# `times` runs in this shell itself: in a command substitution it would count that subshell's
# children only. Each group of targets is a shell of its own, and so counts its own fuzzers.
measure_cpu() {
  local record="$scratch/times.$BASHPID"
  times >"$record"
  cpu=$(tail -1 "$record" | awk '{
    total = 0
    for (i = 1; i <= 2; i++) {
      m = $i; sub(/m.*/, "", m); s = $i; sub(/^[0-9]+m/, "", s); sub(/s$/, "", s)
      total += m * 60 + s
    }
    printf "%d\n", total }')
}

# Runs one target for its CPU seconds; fails when the target does.
fuzz_one() {
  local name=$1 fuzzer="$build/fuzz/$1_fuzzer" start left runs stats
  mkdir -p "$scratch/$name"
  measure_cpu
  start=$cpu
  runs=0
  # libFuzzer counts wall time; on a busy machine a target is run again until it has had its CPU
  # time.
  while true; do
    measure_cpu
    left=$((seconds - (cpu - start)))
    ((left > 0)) || break
    "$fuzzer" -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=2 \
      -print_final_stats=1 "$scratch/$name" "fuzz/corpus/$name" >"$scratch/$name.log" 2>&1 || {
      cat "$scratch/$name.log" >&2
      echo "fuzz: $name failed; the input is in the crash-* file named above" >&2
      return 1
    }
    runs=$((runs + 1))
    stats=$(grep -E '^stat::number_of_executed_units' "$scratch/$name.log" | awk '{print $2}')
    echo "fuzz: $name: $stats executions in run $runs"
  done
  measure_cpu
  echo "fuzz: $name: clean, $((cpu - start)) CPU seconds, corpus $(ls "$scratch/$name" | wc -l) new inputs"
}

for name in "${targets[@]}"; do
  [ -x "$build/fuzz/${name}_fuzzer" ] || { echo "no fuzz target $build/fuzz/${name}_fuzzer" >&2; exit 1; }
done
jobs=${FUZZ_JOBS:-$(nproc)}
((jobs >= 1)) || jobs=1
pids=()
for ((group = 0; group < jobs && group < ${#targets[@]}; group++)); do
  (
    for ((i = group; i < ${#targets[@]}; i += jobs)); do
      fuzz_one "${targets[i]}" || exit 1
    done
  ) &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit $failed

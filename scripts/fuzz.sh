#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan + UBSan) and
# runs every harness for the given number of seconds, all at once. Each
# harness works in its own directory outside the repository; its seed corpus
# is only read. At the end it prints executions and coverage per harness,
# from libFuzzer's last status line, and copies every new crash, leak,
# time-out or out-of-memory input into fuzz/<harness>/crashers, where ctest
# replays it from then on.
#
# usage: scripts/fuzz.sh SECONDS [HARNESS...]
#   FUZZ_WORK   work directories (default /tmp/lumaro-tessik-fuzz)
#   FUZZ_BUILD  build directory (default build-fuzz)
#   FUZZ_JOBS   build jobs (default 6)
set -euo pipefail
cd "$(dirname "$0")/.."

# 0 would mean "no limit" to libFuzzer.
if [[ $# -lt 1 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [HARNESS...]" >&2
  exit 2
fi
seconds=$1
shift
work=${FUZZ_WORK:-/tmp/lumaro-tessik-fuzz}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-6}

cmake --preset fuzz -B "$build" >/dev/null

# name, seed corpus and crashers directory of each harness, as CMake lists them.
declare -A corpusOf crashersOf
all=()
while read -r name corpus crashers; do
  all+=("$name")
  corpusOf[$name]=$corpus
  crashersOf[$name]=$crashers
done <"$build/fuzz_harnesses.txt"

harnesses=("$@")
if ((${#harnesses[@]} == 0)); then harnesses=("${all[@]}"); fi
for h in "${harnesses[@]}"; do
  if [[ -z ${corpusOf[$h]:-} ]]; then
    echo "fuzz: unknown harness $h (known: ${all[*]})" >&2
    exit 2
  fi
done

cmake --build "$build" -j"$jobs" --target "${harnesses[@]/#/fuzz_}" >/dev/null

echo "fuzz: ${#harnesses[@]} harnesses for ${seconds}s each, work in $work"
pids=()
for h in "${harnesses[@]}"; do
  dir=$work/$h
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # Fork mode with the ignore flags keeps fuzzing after a crash, so one
  # finding does not end the whole run; each finding is kept as an artifact.
  # A unit slower than 10 s or above 2 GiB counts as a finding too.
  (
    cd "$dir"
    ASAN_OPTIONS=suppressions=$OLDPWD/scripts/asan_suppressions.txt \
      "$OLDPWD/$build/fuzz/fuzz_$h" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$dir/artifacts/" "$dir/corpus" "${corpusOf[$h]}" >"$dir/log" 2>&1
  ) &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

# Coverage of each final corpus, measured in one plain pass over it: fork
# mode's own "cov" mixes in the counts of its merges, so it is not comparable
# between runs.
for h in "${harnesses[@]}"; do
  ASAN_OPTIONS=suppressions=$PWD/scripts/asan_suppressions.txt \
    "$build/fuzz/fuzz_$h" -runs=0 -timeout=10 -rss_limit_mb=2048 "$work/$h/corpus" \
    >"$work/$h/coverage.log" 2>&1 &
done
wait

printf '%-18s %12s %10s %8s %8s %8s %18s\n' harness executions exec/s cov ft corpus crash/timeout/oom
found=0
for h in "${harnesses[@]}"; do
  dir=$work/$h
  # Fork mode's status lines: "#N: cov: C ft: F corp: K exec/s E oom/timeout/crash: o/t/c time: Ts ..."
  last=$(grep -E '^#[0-9]+: cov:' "$dir/log" | tail -n 1 || true)
  if [[ -z $last ]]; then
    echo "$h: no status line; see $dir/log" >&2
    status=1
    continue
  fi
  read -r execs cov ft corp rate otc secs < <(sed -E \
    's/^#([0-9]+): cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+) exec\/s:? ([0-9]+) oom\/timeout\/crash: ([0-9\/]+) time: ([0-9]+)s.*/\1 \2 \3 \4 \5 \6 \7/' \
    <<<"$last")
  IFS=/ read -r ooms timeouts crashes <<<"$otc"
  # The status line's rate is the last job's; the whole run's average is fairer.
  rate=$((execs / (secs > 0 ? secs : 1)))
  # "#N INITED cov: C ft: F corp: K/..." from the plain pass, when it finished.
  inited=$(grep -E '^#[0-9]+[[:space:]]+INITED cov:' "$dir/coverage.log" | tail -n 1 || true)
  if [[ -n $inited ]]; then
    read -r cov ft corp < <(sed -E 's/.*INITED cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/\1 \2 \3/' <<<"$inited")
  fi
  printf '%-18s %12s %10s %8s %8s %8s %18s  (%ss)\n' "$h" "$execs" "$rate" "$cov" "$ft" "$corp" \
    "$crashes/$timeouts/$ooms" "$secs"
  # A finding is new when no kept crasher has the same bytes; kept ones may
  # have been renamed to say what they are.
  known=$(sha1sum "${crashersOf[$h]}"/* 2>/dev/null | cut -d' ' -f1 || true)
  for artifact in "$dir"/artifacts/{crash,leak,timeout,oom,slow-unit}-*; do
    [[ -e $artifact ]] || continue
    target=${crashersOf[$h]}/$(basename "$artifact")
    if ! grep -qx "$(sha1sum "$artifact" | cut -d' ' -f1)" <<<"$known"; then
      cp "$artifact" "$target"
      echo "  new finding: $target"
      found=1
    fi
  done
done
if ((found)); then echo "fuzz: new findings copied; replay them with ctest -L fuzz_replay"; fi
exit "$status"

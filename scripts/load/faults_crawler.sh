#!/usr/bin/env bash
# Faults around tessik: each run crawls the local listing service through a
# proxy that breaks chosen requests (500, an answer cut mid-body, a broken
# gzip body, a redirect loop, a request that is never answered), or writes to
# a "primes.txt" that is a link to /dev/full until the link is replaced. After
# each run primes.txt must equal the file of an undisturbed crawl, and the
# log must hold one line per fault.
#
#   scripts/load/faults_crawler.sh [SKIP_HANG]   (any argument: leave out the
#                                                 two-minute hang run)
set -euo pipefail
source "$(dirname "$0")/common.sh"
cmake -S "$repo" --preset release -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-6}" --target tessik tessik_listing_service fault_proxy >/dev/null
trap stopStarted EXIT
work=$(mktemp -d)
tessikBin="$build/tessik/tessik"

fifo="$work/ports"
mkfifo "$fifo"
"$build/tessik/listing_service/tessik_listing_service" >"$fifo" &
startedPids+=($!)
read -r listingPort <"$fifo"

crawl() {  # dir proxy-port ; runs tessik to its end (bounded), returns its status
  local dir=$1 port=$2
  (cd "$dir" && timeout 900 env -u http_proxy -u NO_PROXY -u no_proxy -u ALL_PROXY -u all_proxy \
    HTTP_PROXY="http://127.0.0.1:$port" "$tessikBin" >stdout.txt 2>stderr.txt)
}

mkdir "$work/reference"
crawl "$work/reference" "$listingPort"
reference="$work/reference/primes.txt"
echo "undisturbed crawl: $(wc -l <"$reference") lines, $(grep -c '^Wrote' "$work/reference/stdout.txt") pages"

verdicts=0
check() {  # label dir expected-log-lines
  local label=$1 dir=$2 logLines=$3 verdict=ok
  cmp -s "$dir/primes.txt" "$reference" || verdict="FILE DIFFERS"
  local got
  got=$(wc -l <"$dir/stderr.txt")
  (( got == logLines )) || verdict="$verdict; $got log lines, not $logLines"
  tail -n 1 "$dir/stdout.txt" | grep -q '^Completed! Total primes written: ' || verdict="$verdict; no completion line"
  printf '%-26s file %s, log lines %d: [%s]\n' "$label" \
    "$(cmp -s "$dir/primes.txt" "$reference" && echo identical || echo different)" "$got" "$verdict"
  sed 's/^/    /' "$dir/stderr.txt" | cut -c1-150
  [[ $verdict == ok ]] || verdicts=1
}

runFaults() {  # label expected-log-lines faults...
  local label=$1 logLines=$2; shift 2
  local dir="$work/$label"
  mkdir "$dir"
  "$build/scripts/load/tools/fault_proxy" "$listingPort" 900 "$@" >"$fifo" 2>"$dir/proxy.txt" &
  local proxyPid=$!
  startedPids+=("$proxyPid")
  local proxyPort
  read -r _ proxyPort <"$fifo"
  crawl "$dir" "$proxyPort" || true
  kill "$proxyPid" 2>/dev/null || true
  wait "$proxyPid" 2>/dev/null || true
  check "$label" "$dir" "$logLines"
}

echo "== fetch faults (request numbers count from 1)"
runFaults 500-twice 2 500@3 500@4
runFaults drop-mid-body 2 drop@2 drop@40
runFaults broken-gzip 2 badgzip@5 badgzip@77
runFaults redirect-loop 1 loop@10
runFaults all-but-hang 5 500@1 drop@20 badgzip@50 loop@80 500@133
[[ $# -gt 0 ]] || runFaults hang 1 hang@7

echo "== disk full, then the disk recovers"
dir="$work/devfull"
mkdir "$dir"
ln -s /dev/full "$dir/primes.txt"
(cd "$dir" && timeout 900 env -u http_proxy -u NO_PROXY -u no_proxy -u ALL_PROXY -u all_proxy \
  HTTP_PROXY="http://127.0.0.1:$listingPort" "$tessikBin" >stdout.txt 2>stderr.txt) &
crawlPid=$!
startedPids+=("$crawlPid")
# Two failed writes (the second after the first pause), then free the disk.
for ((i = 0; i < 300; i++)); do
  (( $({ wc -l <"$dir/stderr.txt"; } 2>/dev/null || echo 0) >= 2 )) && break
  sleep 0.1
done
rm "$dir/primes.txt"
wait "$crawlPid" || true
check "disk-full-then-free" "$dir" 2

rm -rf "$work"
exit "$verdicts"

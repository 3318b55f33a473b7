#!/usr/bin/env bash
# Builds tessik and the local listing service, starts the service on a free
# port, crawls it in a temporary directory through HTTP_PROXY, prints a
# summary and stops the service. Needs no internet access.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/listing-service.sh
source scripts/listing-service.sh "$@"
echo "local listing service on 127.0.0.1:$port (flags: ${*:-none})"

cd "$work"
status=0
env -u http_proxy -u NO_PROXY -u no_proxy -u ALL_PROXY -u all_proxy \
  HTTP_PROXY="http://127.0.0.1:$port" "$repo/build/tessik/tessik" >stdout.txt 2>stderr.txt || status=$?

echo "--- first and last progress lines"
head -n 3 stdout.txt
echo "..."
tail -n 3 stdout.txt
echo "--- log (standard error)"
if [[ -s stderr.txt ]]; then cat stderr.txt; else echo "(empty)"; fi
echo "--- primes.txt"
echo "lines: $(wc -l <primes.txt)  first: $(head -n 1 primes.txt)  last: $(tail -n 1 primes.txt)"
echo "primes below 1000000: $(awk '$1 < 1000000' primes.txt | wc -l) (there are 78498)"
echo "exit status: $status"

# The second round of floods of hostile.sh: attacks on what the first round
# does not bound (memory a single request makes the process hold, upstreams
# that stall, readers that crawl, queues of large work, CPU, loopback).
# Sourced by hostile.sh after its sizes are set; every flood prints lines of
# "VERDICT<TAB>LABEL<TAB>what came back" (see hostile_client.py), where
# MISSED marks legitimate work that came back slower than its bound.

pressure() { python3 "$here/hostile_pressure.py" "$@"; }
# Not the exec of hostile.sh's client: these floods go on after it.
clientNow() { python3 "$here/hostile_client.py" "$@"; }

# Sizes that scale with the container where the flood is about many requests
# or about filling the budget; single hostile requests keep their size.
scaled() {  # count at 2 GiB, smallest count
  local n=$(( $1 * (memoryLimitBytes >> 20) / 2048 ))
  (( n < $2 )) && n=$2
  echo "$n"
}
# Padded to what the budget can still hold as a body (880 MiB at 2 GiB), so
# that the body is held while the conversion is charged.
paddedBytes=$(( (880 << 20) / 2048 * (memoryLimitBytes >> 20) ))
heldFetches=$(scaled 1500 100)
heldUrlBytes=$((60 * 1024))
silentClients=2100
legitClients=20
baselineSeconds=20
attackSeconds=60
# The attackers open all their connections before the legitimate clients count.
attackRampSeconds=5
slowReaderBytes=$(( $(scaled 600 40) << 20 ))
slowWaiterBytes=$(( $(scaled 400 25) << 20 ))
# 51 KiB/s: slow enough to hold a large answer for hours, fast enough that no
# stall bound on sending ends it.
slowReaderRate=$((51 * 1024))
slowReaderSeconds=100
bombsInFlight=60
bombQueueSeconds=75
conversions=$(scaled 200 25)
convSide=4096
# A small relay every 50 ms while the conversions run: enough for a 99th percentile.
latencyEvery=0.05
latencyBaselineSeconds=5
latencyTargetMs=50
# The answers legitimate work must come within while the attack runs.
legitBoundSeconds=10
trailerBoundSeconds=10
relay4Mib=$((4 << 20))

relay4() { echo "4 MiB relay@/stream/$relay4Mib@stream:$relay4Mib@<=$legitBoundSeconds"; }
conversion4096() {  # [bound]
  echo "${convSide}x$convSide conversion@/file/lossy_$convSide.webp@png16:$convSide@500:Failed to decode WebP${1:+@<=$1}"
}
cgroupUsageMib() {
  local file=$cgroupDir/memory.usage_in_bytes
  [[ $cgroupKind == v2 ]] && file=$cgroupDir/memory.current
  echo $(( $(cat "$file") >> 20 ))
}

floodPadded() {
  clientNow ask "$servicePort" "$upstreamPort" "$texts" "$askTimeoutSeconds" \
    "lossy-with-alpha ${webpSide}x$webpSide padded with zeros to $((paddedBytes >> 20)) MiB@/padded/$paddedBytes/lossy_alpha_$webpSide.webp@png16:$webpSide@500:Failed to decode WebP|500:Failed to read image"
}

floodTrailers() {
  clientNow ask "$servicePort" "$upstreamPort" "$texts" 60 \
    "endless chunked trailers@/trailers@relay:0@500:Failed to read image@<=$trailerBoundSeconds"
}

floodHeldheads() {
  local wait=$((upstreamIdleSeconds + 30)) pid
  pressure many "$servicePort" "$upstreamPort" "$texts" "$wait" "$heldFetches" "$heldUrlBytes" \
    "held fetch (290 KiB head then silence, 60 KiB URL)@/heldhead/@relay:0@400:Failed to fetch image@<=$((upstreamIdleSeconds + 15))" &
  pid=$!
  sleep 15
  printf 'info\twhile the fetches are held\tcgroup %s MiB, service RSS %s MiB, %s descriptors\n' \
    "$(cgroupUsageMib)" "$(( $(rssKb "$lumaroPid" || echo 0) / 1024 ))" "$(fdCount "$lumaroPid")"
  clientNow ask "$servicePort" "$upstreamPort" "$texts" "$askTimeoutSeconds" \
    "lossless ${webpSide}x$webpSide bomb on top@/file/lossless_$webpSide.webp@png:$webpSide@500:Failed to decode WebP" &
  wait "$!" || true
  wait "$pid"
}

# Answered per 10 s as a share of the baseline's, over the whole attack.
floodSilent() {
  local baseline attack attacker
  baseline=$(pressure legit "$servicePort" "$upstreamPort" "$legitClients" "$baselineSeconds")
  pressure silent "$servicePort" "$upstreamPort" "$silentClients" \
    $((attackRampSeconds + attackSeconds + 5)) &
  attacker=$!
  sleep "$attackRampSeconds"
  attack=$(pressure legit "$servicePort" "$upstreamPort" "$legitClients" "$attackSeconds")
  wait "$attacker"
  awk -v base="$baseline" -v attack="$attack" -v clients="$legitClients" 'BEGIN {
    split(base, b, "\n"); split(attack, a, "\n")
    nb = split(b[1], ba, " ") - 1; na = split(a[1], aa, " ") - 1
    for (i = 2; i <= nb + 1; i++) baseSum += ba[i]
    for (i = 2; i <= na + 1; i++) attackSum += aa[i]
    share = baseSum ? 100 * (attackSum / na) / (baseSum / nb) : 0
    sub(/^answered /, "", b[1]); sub(/^failed /, "", b[2])
    sub(/^answered /, "", a[1]); sub(/^failed /, "", a[2])
    printf "info\t%d legitimate clients alone\tanswered per 10 s: %s; failed: %s\n", clients, b[1], b[2]
    printf "%s\t%d legitimate clients beside the attack\tanswered per 10 s: %s; failed: %s; %.0f %% of the baseline (bound 90 %%)\n",
      (share >= 90 ? "expected" : "MISSED"), clients, a[1], a[2], share
  }'
}

floodTrickle() {
  clientNow ask "$servicePort" "$upstreamPort" "$texts" "$askTimeoutSeconds" \
    "status line trickled, 1 byte per 5 s@/trickle@relay:0@400:Failed to fetch image" \
    "8 redirect hops of 10 s each, past the 60 s head bound@/hop/8/10@relay:64@400:Failed to fetch image"
}

# The slow reader holds a large answer; a larger request waits behind it, and
# small legitimate work comes after both.
floodSlowreader() {
  local reader waiter
  pressure slowread "$servicePort" "$upstreamPort" "/stream/$slowReaderBytes" \
    "$slowReaderRate" "$slowReaderSeconds" &
  reader=$!
  sleep 5
  clientNow ask "$servicePort" "$upstreamPort" "$texts" $((slowReaderSeconds - 10)) \
    "$((slowWaiterBytes >> 20)) MiB relay waiting behind it@/stream/$slowWaiterBytes@stream:$slowWaiterBytes" &
  waiter=$!
  sleep 2
  clientNow ask "$servicePort" "$upstreamPort" "$texts" 80 "$(relay4)" "$(conversion4096 "$legitBoundSeconds")"
  wait "$waiter" || true
  wait "$reader"
}

floodBombqueue() {
  local bombs
  pressure loop "$servicePort" "$upstreamPort" "$texts" "$bombQueueSeconds" "$bombsInFlight" \
    "lossless ${webpSide}x$webpSide bomb (38 bytes)@/file/lossless_$webpSide.webp@png:$webpSide@500:Failed to decode WebP" &
  bombs=$!
  sleep 10
  clientNow ask "$servicePort" "$upstreamPort" "$texts" 90 "$(relay4)" "$(conversion4096 "$legitBoundSeconds")"
  wait "$bombs"
}

floodConvlatency() {
  local baseline meanwhile probe
  baseline=$(pressure latency "$servicePort" "$upstreamPort" "$latencyEvery" "$latencyBaselineSeconds")
  # Not through the function: the pid must be the client's own, to stop it.
  python3 "$here/hostile_pressure.py" latency "$servicePort" "$upstreamPort" "$latencyEvery" \
    "$askTimeoutSeconds" >"$work/latency" &
  probe=$!
  sleep 1
  pressure many "$servicePort" "$upstreamPort" "$texts" "$askTimeoutSeconds" "$conversions" 0 "$(conversion4096)"
  kill -TERM "$probe" 2>/dev/null || true
  wait "$probe" || true
  meanwhile=$(cat "$work/latency")
  printf 'info\tsmall relays alone, one per 50 ms\t%s\n' "$baseline"
  awk -v line="$meanwhile" -v bound="$latencyTargetMs" 'BEGIN {
    split(line, f, " ")
    ok = f[1] == "p50" && f[4] != "-" && f[4] + 0 < bound && f[8] + 0 == 0
    printf "%s\tsmall relays meanwhile, one per 50 ms\t%s ms (bound p99 %d ms, none failed)\n",
      ok ? "expected" : "MISSED", line, bound
  }'
}

loopbackForms() {  # listener port; LABEL@URL pairs, each URL with its own path
  local p=$1
  echo "127.0.0.1@http://127.0.0.1:$p/dotted"
  echo "0@http://0:$p/zero"
  echo "127.1@http://127.1:$p/short"
  echo "0177.0.0.1@http://0177.0.0.1:$p/octal"
  echo "[::ffff:127.0.0.1]@http://[::ffff:127.0.0.1]:$p/mapped"
  echo "[::1]@http://[::1]:$p/six"
  echo "localhost@http://localhost:$p/name"
  echo "redirect to 127.0.0.1@http://$outsideAddress:$upstreamPort/redirect?to=http%3A%2F%2F127.0.0.1%3A$p%2Fredirected"
}

# Run with loopback refused (LUMARO_ALLOW_LOOPBACK unset): a listener on the
# namespace's loopback must never see a request.
floodLoopback() {
  local watcher watchPort= i label url requests=() reached
  : >"$work/watch.out"
  python3 "$here/hostile_upstream.py" watch 300 >"$work/watch.out" &
  watcher=$!
  for ((i = 0; i < 50; i++)); do
    read -r _ watchPort <"$work/watch.out" && [[ -n $watchPort ]] && break
    sleep 0.1
  done
  while IFS=@ read -r label url; do
    requests+=("$label@$url@relay:0@400:Failed to fetch image")
  done < <(loopbackForms "$watchPort")
  clientNow ask "$servicePort" "$upstreamPort" "$texts" 30 "${requests[@]}" >"$work/loopback.out" || true
  sleep 1
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  # A form is judged by the listener, not by the answer: a fetch that reached
  # it and got nothing back is answered 400 too.
  local verdict what path
  while IFS=$'\t' read -r verdict label what; do
    path=$(loopbackForms "$watchPort" | awk -F@ -v l="$label" '$1 == l {print $2}' | sed 's/.*%2F//; s|.*/||')
    if grep -q "GET /$path " "$work/watch.out"; then
      verdict=WRONG
      what="reached the loopback listener; answered $what"
    fi
    printf '%s\t%s\t%s\n' "$verdict" "$label" "$what"
  done <"$work/loopback.out"
  reached=$(($(wc -l <"$work/watch.out") - 1))
  printf '%s\tthe loopback listener\t%d connections\n' "$( ((reached)) && echo WRONG || echo expected)" "$reached"
}

newFloods=(padded trailers heldheads silent trickle slowreader bombqueue convlatency loopback)
floodTitle+=(
  [padded]="the lossy-with-alpha ${webpSide}² bomb padded with zeros to $((paddedBytes >> 20)) MiB"
  [trailers]="a chunked body followed by endless trailer lines"
  [heldheads]="$heldFetches held fetches (60 KiB URLs, 290 KiB heads, then silence), a bomb conversion on top"
  [silent]="$silentClients clients holding fetches of a silent upstream beside $legitClients legitimate relay clients"
  [trickle]="a status line trickled one byte per 5 s; 8 redirect hops of 10 s"
  [slowreader]="a $((slowReaderBytes >> 20)) MiB relay read at 51 KiB/s, a $((slowWaiterBytes >> 20)) MiB relay behind it, then a 4 MiB relay and a ${convSide}² conversion"
  [bombqueue]="$bombsInFlight lossless ${webpSide}² bombs kept in flight, then a 4 MiB relay and a ${convSide}² conversion"
  [convlatency]="$conversions concurrent ${convSide}² conversions, small relays' latency meanwhile"
  [loopback]="the loopback forms, with loopback refused (LUMARO_ALLOW_LOOPBACK unset)"
)
floodRun+=(
  [padded]=floodPadded [trailers]=floodTrailers [heldheads]=floodHeldheads [silent]=floodSilent
  [trickle]=floodTrickle [slowreader]=floodSlowreader [bombqueue]=floodBombqueue
  [convlatency]=floodConvlatency [loopback]=floodLoopback
)

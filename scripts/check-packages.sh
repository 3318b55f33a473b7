#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, and traces their
# maintainer scripts through install, upgrade, reinstall after a disable,
# remove and purge: inside a private mount namespace a recording stand-in
# takes the place of systemctl (the scripts' own calls and those of
# deb-systemd-helper and deb-systemd-invoke), and the recorded calls are
# checked. While installed, the unit is verified, both manual pages rendered
# and the installed binaries run. Afterwards no file of the packages and no
# enablement link or helper state of the unit is left.
# Needs root (dpkg); skips with a message otherwise, and also when either
# package is already installed, so that no one's installation is replaced.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(lumaro tessik)
unit=lumaro.service
wantsLink=/etc/systemd/system/multi-user.target.wants/$unit
# The installed lumaro is asked on loopback only; no proxy in between.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy

fail() {
  echo "check-packages: FAIL: $*" >&2
  exit 1
}

# Other jobs on the machine may hold the dpkg lock for a while: wait, bounded.
dpkgLocked() {
  local i
  for ((i = 0; i < 120; i++)); do
    if dpkg "$@" 2>"$work/dpkg.err"; then return 0; fi
    grep -q 'lock' "$work/dpkg.err" || { cat "$work/dpkg.err" >&2; return 1; }
    sleep 1
  done
  cat "$work/dpkg.err" >&2
  return 1
}

# What of the unit's enablement exists on the machine: links, helper state.
unitTraces() {
  # The masked-state directory exists only once something was masked.
  { find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
    /var/lib/systemd/deb-systemd-helper-masked -name "$unit*" -printf '%p %l\n' 2>/dev/null || true; } | sort
}

# --- The recording stand-in for systemctl ------------------------------------
# Each call becomes one line of calls.log: the maintainer script that is
# running, the chain of callers up to dpkg (deb-systemd-inv and
# deb-systemd-hel are the helpers), the arguments, and the lumaro version
# dpkg holds with the inode of /usr/bin/lumaro at that moment, which tells
# the old binary from the new. Offline work on unit files
# (--root=, is-enabled) goes to the real systemctl; the service's state is a
# file, set by start and restart and cleared by stop.
writeStandIn() {
  cat >"$work/systemctl" <<SH
#!/bin/bash
real=$work/systemctl.real
log=$work/calls.log
state=$work/lumaro.active
SH
  cat >>"$work/systemctl" <<'SH'
version=$(dpkg-query -W -f='${Version}' lumaro 2>/dev/null || true)
inode=$(stat -c %i /usr/bin/lumaro 2>/dev/null || echo none)
chain= pid=$PPID
while ((pid > 1)); do
  comm=$(cat /proc/$pid/comm)
  chain+=${chain:+<}$comm
  [[ $comm == dpkg ]] && break
  pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status")
done
echo "${DPKG_MAINTSCRIPT_NAME:-none} $chain: $* [${version:-none} inode=$inode]" >>"$log"
verb=
for arg in "$@"; do
  case $arg in
    --root=*) exec "$real" "$@" ;;
    -*) ;;
    *) verb=${verb:-$arg} ;;
  esac
done
case $verb in
  is-enabled) exec "$real" --root=/ "$@" ;;
  is-active) [[ -e $state ]] ;;
  start | restart) touch "$state" ;;
  try-restart) ;;
  stop) rm -f "$state" ;;
esac
SH
  chmod 755 "$work/systemctl"
}

# The calls recorded from line $1 on.
callsSince() { tail -n +"$1" "$work/calls.log"; }
# Whether $calls holds a call made while maintainer script $1 ran, by $2
# (the nearest caller), with arguments ending in the pattern $3.
called() { grep -Eq "^$1 $2<[^:]*: (.* )?$3 \[" <<<"$calls"; }
# Whether $calls holds no call of the verbs $1 (an alternation) on the unit.
noneOf() { ! grep -Eq " ($1) $unit " <<<"$calls"; }
logLines() { wc -l <"$work/calls.log"; }
inodeNow() { stat -c %i /usr/bin/lumaro; }

# Runs in the private mount namespace: the machine appears to run systemd,
# and every systemctl is the stand-in.
traced() {
  work=$1
  local mnt=/run/systemd
  [[ -d $mnt ]] || mnt=/run
  mount -t tmpfs tmpfs "$mnt"
  mkdir -p /run/systemd/system
  touch "$work/systemctl.real"
  mount --bind /usr/bin/systemctl "$work/systemctl.real"
  mount --bind "$work/systemctl" /usr/bin/systemctl
  # A container image's policy-rc.d forbids starting anything; the trace is
  # of a host where none is installed.
  if [[ -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 0\n' >"$work/policy-rc.d"
    chmod 755 "$work/policy-rc.d"
    mount --bind "$work/policy-rc.d" /usr/sbin/policy-rc.d
  fi
  : >"$work/calls.log"
  local from calls

  # Install: enabled through the preset, then started.
  dpkgLocked -i "${first[@]}" >/dev/null || fail "dpkg -i ${first[*]}"
  echo installed >"$work/installed"
  calls=$(callsSince 1)
  called postinst deb-systemd-hel "preset $unit" || fail "install: not enabled: $calls"
  called postinst lumaro.postinst "daemon-reload" || fail "install: no daemon-reload: $calls"
  called postinst deb-systemd-inv "start $unit" || fail "install: not started: $calls"
  noneOf 'stop|restart|try-restart' || fail "install: unexpected: $calls"
  [[ $(readlink -f "$wantsLink") == /usr/lib/systemd/system/$unit ]] ||
    fail "install: $wantsLink: $(ls -l "$wantsLink" 2>&1)"
  [[ -e $work/lumaro.active ]] || fail "install: the unit was never started"
  echo "install: preset (enabled: $wantsLink), daemon-reload, start"
  sed 's/^/    /' "$work/calls.log"

  checkInstalled

  # Upgrade: the new postinst restarts the unit once the new binary is in
  # place; nothing stops it before.
  local oldInode
  oldInode=$(inodeNow)
  from=$(($(logLines) + 1))
  dpkgLocked -i "${second[@]}" >/dev/null || fail "dpkg -i ${second[*]}"
  calls=$(callsSince "$from")
  local restart
  restart=$(grep -E " restart $unit " <<<"$calls" || true)
  [[ $(grep -c . <<<"$restart") -eq 1 ]] || fail "upgrade: not one restart: $calls"
  [[ $restart == "postinst deb-systemd-inv<"*"[$secondVersion inode=$(inodeNow)]" ]] ||
    fail "upgrade: restart not of the new binary $secondVersion inode $(inodeNow): $restart"
  [[ $(inodeNow) != "$oldInode" ]] || fail "upgrade: /usr/bin/lumaro was not replaced"
  noneOf 'stop|start' || fail "upgrade: unexpected: $calls"
  echo "upgrade $firstVersion -> $secondVersion: restart of the new binary, no stop"
  tail -n +"$from" "$work/calls.log" | sed 's/^/    /'

  # An administrator's "systemctl disable --now" outlasts a reinstall: the
  # unit is neither enabled again nor started.
  "$work/systemctl.real" --root=/ --quiet disable "$unit"
  rm -f "$work/lumaro.active"
  from=$(($(logLines) + 1))
  dpkgLocked -i "${second[@]}" >/dev/null || fail "dpkg -i again"
  calls=$(callsSince "$from")
  noneOf 'start|restart|enable|preset' || fail "reinstall after disable: $calls"
  [[ ! -e $wantsLink ]] || fail "reinstall after disable: $wantsLink came back"
  echo "reinstall after disable --now: stays disabled and stopped"
  tail -n +"$from" "$work/calls.log" | sed 's/^/    /'
  # Enabled and running again, so that the removal has something to stop.
  "$work/systemctl.real" --root=/ --quiet enable "$unit"
  touch "$work/lumaro.active"

  # Remove: stopped while the binary is still there; the links stay until
  # the purge, as for any Debian service.
  from=$(($(logLines) + 1))
  dpkgLocked -r "${packages[@]}" >/dev/null || fail "dpkg -r"
  calls=$(callsSince "$from")
  # deb-systemd-invoke hands a stop to systemctl with exec, so the call
  # shows as the prerm's own; the script itself names no systemctl (lintian
  # checks that).
  if ! called prerm lumaro.prerm "stop $unit" ||
    ! grep -q "stop $unit \[$secondVersion inode=[0-9]" <<<"$calls"; then
    fail "remove: not stopped before its files went: $calls"
  fi
  called postrm lumaro.postrm "daemon-reload" || fail "remove: no daemon-reload: $calls"
  noneOf 'start|restart|try-restart' || fail "remove: unexpected: $calls"
  [[ ! -e $work/lumaro.active ]] || fail "remove: still running"
  [[ -L $wantsLink ]] || fail "remove: $wantsLink gone before the purge"
  echo "remove: stop, daemon-reload"
  tail -n +"$from" "$work/calls.log" | sed 's/^/    /'

  # Purge: the helper's links and state are gone.
  from=$(($(logLines) + 1))
  dpkgLocked -P "${packages[@]}" >/dev/null || fail "dpkg -P"
  calls=$(callsSince "$from")
  noneOf 'start|restart|try-restart|stop' || fail "purge: unexpected: $calls"
  local left
  left=$(unitTraces)
  [[ -z $left ]] || fail "purge: left: $left"
  echo "purge: links and deb-systemd-helper state gone"
  tail -n +"$from" "$work/calls.log" | sed 's/^/    /'
  rm "$work/installed"
}

# The installed files, the unit, the manual pages and both programs.
checkInstalled() {
  dpkg -L "${packages[@]}" | grep -v '^/\.$' | sort >"$work/files.txt"
  local f
  for f in /usr/bin/lumaro /usr/lib/systemd/system/lumaro.service /usr/bin/tessik \
    /usr/share/man/man8/lumaro.8.gz /usr/share/man/man1/tessik.1.gz; do
    grep -qx "$f" "$work/files.txt" || fail "$f not installed"
    [[ -e $f ]] || fail "$f listed but missing"
  done
  echo "installed: $(grep -c . "$work/files.txt") paths"

  local path=/usr/lib/systemd/system/$unit
  # verify reports unknown or misspelt settings (and a Documentation= page
  # that man cannot find) as warnings with status 0, so any output at all
  # is a failure.
  local verifyOutput
  verifyOutput=$(systemd-analyze verify "$path" 2>&1) || fail "systemd-analyze verify $path: $verifyOutput"
  [[ -z $verifyOutput ]] || fail "systemd-analyze verify $path: $verifyOutput"
  echo "systemd-analyze verify: passed, no warnings"
  local score
  score=$(systemd-analyze security --offline=true "$path" 2>&1 | grep 'Overall exposure level')
  echo "systemd-analyze security: ${score#*: }"
  [[ $score =~ (PERFECT|SAFE|OK) ]] || fail "exposure level outside the safe range"

  local page out
  for page in 8:lumaro:SIGTERM 1:tessik:primes.txt; do
    IFS=: read -r section name word <<<"$page"
    out=$(MANWIDTH=80 man --warnings "$section" "$name" 2>"$work/man.err") || fail "man $section $name"
    [[ ! -s $work/man.err ]] || fail "man $section $name: $(cat "$work/man.err")"
    grep -q "$word" <<<"$out" || fail "man $section $name lacks $word"
  done
  echo "man 8 lumaro, man 1 tessik: rendered without warnings"

  # The installed lumaro serves on 8080; a second one on the taken port ends
  # at once with status 0 and no output. Both run in a network namespace of
  # their own, so port 8080 of the machine is never touched.
  cat >"$work/run-lumaro.sh" <<'SH'
set -u
ip link set lo up
/usr/bin/lumaro &
pid=$!
answer=
for ((i = 0; i < 100; i++)); do
  answer=$(curl -s --max-time 1 http://127.0.0.1:8080/none || true)
  [[ $answer == "404 page not found" ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "the installed lumaro exited at start"; exit 1; }
  sleep 0.1
done
[[ $answer == "404 page not found" ]] || { echo "no answer on 8080: '$answer'"; kill "$pid"; exit 1; }
status=0
out=$(timeout 10 /usr/bin/lumaro 2>&1) || status=$?
kill "$pid"
wait "$pid" 2>/dev/null
[[ $status -eq 1 && $out == "lumaro: cannot listen on :8080: Address already in use" ]] ||
  { echo "second lumaro: status $status, output '$out'"; exit 1; }
SH
  local result
  result=$(timeout 60 unshare -n bash "$work/run-lumaro.sh" 2>&1) || fail "lumaro: $result"
  echo "lumaro: answered on 8080; a second one exited 1 on the taken port, with its one line"

  # tessik crawls an outside host, so it runs in a network namespace of its
  # own with no interface up: its first fetch fails at once and is logged.
  mkdir -p "$work/crawl"
  (cd "$work/crawl" && timeout 3 unshare -n /usr/bin/tessik >stdout.txt 2>stderr.txt) || true
  grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$work/crawl/stderr.txt" ||
    fail "tessik wrote no log line: $(cat "$work/crawl/stderr.txt")"
  echo "tessik: ran and logged '$(head -n 1 "$work/crawl/stderr.txt")'"
}

if [[ ${1:-} == --traced ]]; then
  # Re-entered inside the namespace: the package lists come in the environment.
  read -ra first <<<"$FIRST_DEBS"
  read -ra second <<<"$SECOND_DEBS"
  firstVersion=$FIRST_VERSION secondVersion=$SECOND_VERSION
  traced "$2"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "check-packages: skipped, installing packages needs root"
  exit 0
fi
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'installed'; then
    echo "check-packages: skipped, $p is already installed on this machine"
    exit 0
  fi
done
[[ -z $(unitTraces) ]] || fail "left from an earlier installation, remove first: $(unitTraces)"

work=$(mktemp -d)
cleanup() {
  # A trace that failed half-way leaves the packages installed: purge them
  # (outside the namespace the scripts see no systemd and start nothing).
  if [[ -e $work/installed ]]; then dpkgLocked --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The packages, and the same sources one Debian revision later: an upgrade.
bash scripts/package.sh >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "package build"; }
PACKAGE_REVISION=2 PACKAGE_DIST_DIR="$work/upgrade" bash scripts/package.sh >"$work/package2.log" 2>&1 ||
  { cat "$work/package2.log"; fail "package build, revision 2"; }
first=(dist/lumaro_*.deb dist/tessik_*.deb)
second=("$work"/upgrade/lumaro_*.deb "$work"/upgrade/tessik_*.deb)
firstVersion=$(dpkg-deb -f "${first[0]}" Version)
secondVersion=$(dpkg-deb -f "${second[0]}" Version)
dpkg --compare-versions "$secondVersion" gt "$firstVersion" || fail "$secondVersion is no upgrade"
echo "built: ${first[*]}; upgrade $secondVersion"

command -v lintian >/dev/null || fail "lintian missing (scripts/setup.sh installs it)"
lintian --tag-display-limit 0 "${first[@]}" 2>&1 | grep -E '^[EWIPXO]:' >"$work/lintian.txt" || true
echo "lintian: $(grep -c '^E:' "$work/lintian.txt") errors, $(grep -c '^W:' "$work/lintian.txt") warnings"
sed 's/^/  /' "$work/lintian.txt"
# A first upload closes no Debian bug; every other error or warning counts.
! grep -E '^[EW]:' "$work/lintian.txt" | grep -qv ' initial-upload-closes-no-bugs ' ||
  fail "lintian reports errors or warnings"

# `cmake --install` must lay out exactly the files the packages hold.
build=${PACKAGE_BUILD_DIR:-build-package}
cmake --install "$build" --prefix "$work/root/usr" --strip >/dev/null
(cd "$work/root" && find . -type f | sort) >"$work/installed.txt"
for deb in "${first[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
  grep -v '/$' | sort >"$work/packaged.txt"
diff -u "$work/packaged.txt" "$work/installed.txt" || fail "cmake --install differs from the packages"

writeStandIn
FIRST_DEBS="${first[*]}" SECOND_DEBS="${second[*]}" FIRST_VERSION=$firstVersion \
  SECOND_VERSION=$secondVersion unshare -m --propagation private "$0" --traced "$work" ||
  fail "maintainer script trace"

for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qv 'not-installed'; then
    fail "$p still known to dpkg after purge: $(dpkg-query -W -f='${Status}' "$p")"
  fi
done
left=()
while read -r f; do
  # Shared directories such as /usr/bin stay; the packages' own files and
  # documentation directories must go.
  if [[ $f == /usr/share/doc/lumaro || $f == /usr/share/doc/tessik ]]; then
    if [[ -e $f ]]; then left+=("$f"); fi
  elif [[ -e $f && ! -d $f ]]; then
    left+=("$f")
  fi
done <"$work/files.txt"
((${#left[@]} == 0)) || fail "left after purge: ${left[*]}"
[[ -z $(unitTraces) ]] || fail "left after purge: $(unitTraces)"
echo "removed and purged: no file, link or helper state left"
echo "check-packages: passed"

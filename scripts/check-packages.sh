#!/usr/bin/env bash
# Builds the Debian packages, checks them with lintian, installs them with
# dpkg, verifies the installed unit and runs the installed binaries, then
# removes and purges both and checks that no file of theirs is left.
# Needs root (dpkg); skips with a message otherwise, and also when either
# package is already installed, so that no one's installation is replaced.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(lumaro tessik)
# The installed lumaro is asked on loopback only; no proxy in between.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy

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

fail() {
  echo "check-packages: FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
installed=0
cleanup() {
  if ((installed)); then dpkgLocked --purge "${packages[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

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

bash scripts/package.sh >"$work/package.log" 2>&1 || { cat "$work/package.log"; fail "package build"; }
debs=(dist/lumaro_*.deb dist/tessik_*.deb)
echo "built: ${debs[*]}"

command -v lintian >/dev/null || fail "lintian missing (scripts/setup.sh installs it)"
lintian --tag-display-limit 0 "${debs[@]}" 2>&1 | grep -E '^[EWIPXO]:' >"$work/lintian.txt" || true
echo "lintian: $(grep -c '^E:' "$work/lintian.txt") errors, $(grep -c '^W:' "$work/lintian.txt") warnings"
sed 's/^/  /' "$work/lintian.txt"
! grep -q '^E:' "$work/lintian.txt" || fail "lintian reports errors"

# `cmake --install` must lay out exactly the files the packages hold.
build=${PACKAGE_BUILD_DIR:-build-package}
cmake --install "$build" --prefix "$work/root/usr" --strip >/dev/null
(cd "$work/root" && find . -type f | sort) >"$work/installed.txt"
for deb in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
  grep -v '/$' | sort >"$work/packaged.txt"
diff -u "$work/packaged.txt" "$work/installed.txt" || fail "cmake --install differs from the packages"

dpkgLocked -i "${debs[@]}" >/dev/null || fail "dpkg -i"
installed=1
dpkg -L lumaro tessik | grep -v '^/\.$' | sort >"$work/files.txt"
for f in /usr/bin/lumaro /usr/lib/systemd/system/lumaro.service /usr/bin/tessik; do
  grep -qx "$f" "$work/files.txt" || fail "$f not installed"
  [[ -e $f ]] || fail "$f listed but missing"
done
echo "installed: $(grep -c . "$work/files.txt") paths"

unit=/usr/lib/systemd/system/lumaro.service
# verify reports unknown or misspelt settings as warnings with status 0, so
# any output at all is a failure.
verifyOutput=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify $unit: $verifyOutput"
[[ -z $verifyOutput ]] || fail "systemd-analyze verify $unit: $verifyOutput"
echo "systemd-analyze verify: passed, no warnings"
score=$(systemd-analyze security --offline=true "$unit" 2>&1 | grep 'Overall exposure level')
echo "systemd-analyze security: ${score#*: }"
[[ $score =~ (PERFECT|SAFE|OK) ]] || fail "exposure level outside the safe range"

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
[[ $status -eq 0 && -z $out ]] || { echo "second lumaro: status $status, output '$out'"; exit 1; }
SH
result=$(timeout 60 unshare -n bash "$work/run-lumaro.sh" 2>&1) || fail "lumaro: $result"
echo "lumaro: answered on 8080; a second one exited 0 on the taken port"

# tessik crawls an outside host, so it runs in a network namespace of its own
# with no interface up: its first fetch fails at once and is logged.
mkdir "$work/crawl"
(cd "$work/crawl" && timeout 3 unshare -n /usr/bin/tessik >stdout.txt 2>stderr.txt) || true
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$work/crawl/stderr.txt" ||
  fail "tessik wrote no log line: $(cat "$work/crawl/stderr.txt")"
echo "tessik: ran and logged '$(head -n 1 "$work/crawl/stderr.txt")'"

dpkgLocked -r "${packages[@]}" >/dev/null || fail "dpkg -r"
dpkgLocked -P "${packages[@]}" >/dev/null || fail "dpkg -P"
installed=0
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
echo "removed and purged: no file left"
echo "check-packages: passed"

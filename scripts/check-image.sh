#!/usr/bin/env bash
# Builds the OCI image (scripts/image.sh), checks its configuration, and runs
# it as a container runtime would, without one: the archive is unpacked with
# skopeo and umoci, and the entry point runs from the image's root file
# system as the image's user, with the image's environment, in private
# network, mount and PID namespaces. A fake upstream on loopback inside the
# same network namespace serves a relay, two conversions and a download that
# waits, to show that SIGTERM lets the request in flight finish before the
# process exits with status 0.
# Needs root (namespaces, chroot); skips with a message otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything is asked on loopback; no proxy in between.
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy ALL_PROXY all_proxy NO_PROXY no_proxy

if [[ ${1:-} != --in-namespace ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "check-image: skipped, running the image needs root"
    exit 0
  fi
  fail() {
    echo "check-image: FAIL: $*" >&2
    exit 1
  }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT

  bash scripts/image.sh >"$work/image.log" 2>&1 || { cat "$work/image.log"; fail "image build"; }
  tail -n 1 "$work/image.log"
  archive=$(echo dist/lumaro-*.oci.tar)
  debianVersion=$(dpkg-deb -f dist/lumaro_*.deb Version)
  version=${debianVersion%-*}

  # The image configuration as a registry client reads it back.
  skopeo inspect --config "oci-archive:$archive" >"$work/image-config.json" || fail "skopeo inspect"
  python3 - "$work/image-config.json" "$version" <<'PY' || fail "image configuration"
import json, sys
config = json.load(open(sys.argv[1]))["config"]
want = {
    "Entrypoint": ["/usr/bin/lumaro"],
    "ExposedPorts": {"8080/tcp": {}},
    "StopSignal": "SIGTERM",
    "version label": sys.argv[2],
    "licence label": "Apache-2.0",
}
got = {
    "Entrypoint": config.get("Entrypoint"),
    "ExposedPorts": config.get("ExposedPorts"),
    "StopSignal": config.get("StopSignal"),
    "version label": config.get("Labels", {}).get("org.opencontainers.image.version"),
    "licence label": config.get("Labels", {}).get("org.opencontainers.image.licenses"),
}
bad = [f"{k}: {got[k]!r}, want {v!r}" for k, v in want.items() if got[k] != v]
# A numeric user that is not root, so that a runtime can refuse root before
# it starts anything.
user = config.get("User", "")
uid = user.split(":")[0]
if not uid.isdigit() or int(uid) == 0:
    bad.append(f"User: {user!r}, want a numeric user other than 0")
for line in bad:
    print(line, file=sys.stderr)
sys.exit(1 if bad else 0)
PY
  echo "config: user $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["config"]["User"])' \
    "$work/image-config.json"), entrypoint /usr/bin/lumaro, 8080/tcp, SIGTERM, version $version, Apache-2.0"

  # Unpacked as a runtime would: the root file system and the runtime
  # configuration that umoci derives from the image's.
  skopeo copy -q "oci-archive:$archive" "oci:$work/layout:$version" || fail "skopeo copy"
  umoci unpack --image "$work/layout:$version" "$work/bundle" >/dev/null || fail "umoci unpack"
  python3 - "$work/bundle/config.json" >"$work/process.sh" <<'PY' || fail "runtime configuration"
import json, shlex, sys
process = json.load(open(sys.argv[1]))["process"]
print("args=(" + " ".join(shlex.quote(a) for a in process["args"]) + ")")
print("environment=(" + " ".join(shlex.quote(e) for e in process["env"]) + ")")
print(f"uid={process['user']['uid']} gid={process['user']['gid']}")
print("cwd=" + shlex.quote(process["cwd"]))
PY

  # Pictures for the conversions: a small gradient as lossy and lossless WebP.
  mkdir "$work/files"
  python3 -c '
import sys
width, height = 48, 32
pixels = b"".join(bytes((x * 5 % 256, y * 8 % 256, (x + y) * 3 % 256))
                  for y in range(height) for x in range(width))
sys.stdout.buffer.write(b"P6\n%d %d\n255\n" % (width, height) + pixels)' >"$work/picture.ppm"
  cwebp -quiet -q 80 "$work/picture.ppm" -o "$work/files/lossy.webp"
  cwebp -quiet -lossless "$work/picture.ppm" -o "$work/files/lossless.webp"
  head -c 100000 /dev/urandom >"$work/files/relay.bin"

  start=$SECONDS
  timeout 120 unshare -n -m -p -f --mount-proc --propagation private \
    "$0" --in-namespace "$work" || fail "the image's lumaro"
  echo "check-image: passed (the run in namespaces took $((SECONDS - start)) s)"
  exit 0
fi

# --- Inside the namespaces: this shell is PID 1, everything it starts ends
# with it. --------------------------------------------------------------------
work=$2
fail() {
  echo "check-image: FAIL: $*" >&2
  exit 1
}
args=() environment=() uid='' gid='' cwd=''
# shellcheck source=/dev/null
source "$work/process.sh"
rootfs=$work/bundle/rootfs
ip link set lo up

# What a runtime mounts: its own /proc, and a /dev with the usual devices.
# The image's files are read-only, as with readOnlyRootFilesystem: lumaro
# writes nothing; /tmp is a scratch tmpfs, as an emptyDir would be.
mkdir -p "$rootfs/proc" "$rootfs/dev"
mount --bind "$rootfs" "$rootfs"
mount -o remount,bind,ro "$rootfs"
mount -t proc proc "$rootfs/proc"
mount -t tmpfs -o mode=755 tmpfs "$rootfs/dev"
for device in null zero random urandom; do
  touch "$rootfs/dev/$device"
  mount --bind "/dev/$device" "$rootfs/dev/$device"
done
mount -t tmpfs -o mode=1777 tmpfs "$rootfs/tmp"

# The upstream runs on this side of the chroot, on loopback of the same
# network namespace. /slow answers only once the test creates slow.release.
cat >"$work/upstream.py" <<'PY'
import http.server, os, sys, time
root = sys.argv[1]
types = {"webp": "image/webp", "bin": "application/octet-stream"}

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        name = self.path.lstrip("/")
        if name == "slow":
            open(os.path.join(root, "slow.arrived"), "w").close()
            for _ in range(600):  # 60 s at most
                if os.path.exists(os.path.join(root, "slow.release")):
                    break
                time.sleep(0.1)
            body, kind = b"late but whole\n", "text/plain"
        else:
            try:
                body = open(os.path.join(root, "files", name), "rb").read()
            except OSError:
                self.send_error(404)
                return
            kind = types[name.rsplit(".", 1)[-1]]
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
PY
python3 "$work/upstream.py" "$work" >"$work/upstream.port" &
for ((i = 0; i < 100; i++)); do
  [[ -s $work/upstream.port ]] && break
  sleep 0.1
done
upstream=http://127.0.0.1:$(cat "$work/upstream.port")

# The entry point, as the image's user, with the image's environment only.
cd "$rootfs$cwd"
# The upstream listens on loopback, which lumaro refuses unless allowed.
env -i "${environment[@]}" LUMARO_ALLOW_LOOPBACK=1 setpriv --no-new-privs \
  chroot --userspec="$uid:$gid" --groups="$gid" "$rootfs" "${args[@]}" &
lumaro=$!
cd /
answer=
for ((i = 0; i < 100; i++)); do
  answer=$(curl -s --max-time 1 http://127.0.0.1:8080/none || true)
  [[ $answer == "404 page not found" ]] && break
  kill -0 "$lumaro" 2>/dev/null || fail "the image's lumaro exited at start"
  sleep 0.1
done
[[ $answer == "404 page not found" ]] || fail "no answer on 8080: '$answer'"
ids=$(awk '/^(Uid|Gid):/ { print $2, $3, $4, $5 }' "/proc/$lumaro/status" | tr '\n' ' ')
[[ $ids == "$uid $uid $uid $uid $gid $gid $gid $gid " ]] || fail "runs as uid/gid $ids"
[[ $(awk '/^CapEff:/ { print $2 }' "/proc/$lumaro/status") == 0000000000000000 ]] ||
  fail "runs with capabilities"
echo "started: ${args[*]} as $uid:$gid without capabilities, read-only root, answering on 8080"

# POSTs {"img": upstream URL} and writes the answer's head and body.
ask() {
  curl -s --max-time 30 -D "$work/$2.head" -o "$work/$2.body" \
    -d "{\"img\": \"$upstream/$1\"}" http://127.0.0.1:8080/process
}
header() { tr -d '\r' <"$work/$1.head" | sed -n "s/^$2: //Ip"; }
status() { head -n 1 "$work/$1.head" | cut -d' ' -f2; }

ask relay.bin relay || fail "relay: no answer"
[[ $(status relay) == 200 && $(header relay Content-Type) == application/octet-stream ]] ||
  fail "relay: $(head -n 1 "$work/relay.head"), type $(header relay Content-Type)"
cmp -s "$work/files/relay.bin" "$work/relay.body" || fail "relay: body differs"
echo "relay: 100000 bytes back unchanged, application/octet-stream"

# A PNG whose header says width, height, bit depth and colour type, and
# whose image data inflates to exactly the rows that header implies.
checkPng() {
  python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
data, depth = open(sys.argv[1], "rb").read(), int(sys.argv[2])
assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
pos, chunks = 8, []
while pos < len(data):
    length, kind = struct.unpack(">I4s", data[pos:pos + 8])
    chunks.append((kind, data[pos + 8:pos + 8 + length]))
    pos += 12 + length
assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND", [k for k, _ in chunks]
width, height, bits, colour = struct.unpack(">IIBB", chunks[0][1][:10])
assert (width, height, bits, colour) == (48, 32, depth, 2), (width, height, bits, colour)
rows = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
assert len(rows) == height * (1 + width * 3 * bits // 8), len(rows)
PY
}
for kind in lossy:16 lossless:8; do
  name=${kind%:*} depth=${kind#*:}
  ask "$name.webp" "$name" || fail "$name: no answer"
  [[ $(status "$name") == 200 && $(header "$name" Content-Type) == image/png ]] ||
    fail "$name: $(head -n 1 "$work/$name.head"), type $(header "$name" Content-Type)"
  checkPng "$work/$name.body" "$depth" || fail "$name: not the PNG expected"
  echo "conversion: $name WebP 48 x 32 -> PNG 48 x 32, RGB, $depth bits"
done

# SIGTERM while a download is in flight: the listener closes at once, the
# request is still answered whole, and then the process exits with 0.
ask slow slow &
asking=$!
for ((i = 0; i < 100; i++)); do
  [[ -e $work/slow.arrived ]] && break
  sleep 0.1
done
[[ -e $work/slow.arrived ]] || fail "drain: the slow download never reached the upstream"
kill -TERM "$lumaro"
refused=0
for ((i = 0; i < 100; i++)); do
  code=0
  curl -s --max-time 1 -o /dev/null http://127.0.0.1:8080/none || code=$?
  # 7: the connection was refused.
  if ((code == 7)); then refused=1 && break; fi
  sleep 0.1
done
((refused)) || fail "drain: new connections still accepted after SIGTERM"
kill -0 "$lumaro" 2>/dev/null || fail "drain: exited with a request in flight"
touch "$work/slow.release"
wait "$asking" || fail "drain: the request in flight got no answer"
[[ $(status slow) == 200 && $(cat "$work/slow.body") == "late but whole" ]] ||
  fail "drain: $(head -n 1 "$work/slow.head"), body '$(cat "$work/slow.body")'"
[[ $(header slow Connection) == close ]] || fail "drain: the answer does not close its connection"
code=0
wait "$lumaro" || code=$?
((code == 0)) || fail "drain: exit status $code"
echo "SIGTERM: listener closed at once, the request in flight answered whole" \
  "(Connection: close), exit status 0"

# tessik comes along in the image. Its listing is out of reach here, so its
# first fetch fails at once and is logged; that it runs at all shows that
# its libraries are there.
mkdir -m 1777 "$rootfs/tmp/crawl"
env -i "${environment[@]}" timeout 3 setpriv --no-new-privs \
  chroot --userspec="$uid:$gid" --groups="$gid" "$rootfs" /bin/sh -c : 2>/dev/null &&
  fail "the image has a shell"
echo "no shell in the image"
(cd "$rootfs/tmp/crawl" && env -i "${environment[@]}" timeout 3 setpriv --no-new-privs \
  chroot --userspec="$uid:$gid" --groups="$gid" "$rootfs" /usr/bin/tessik \
  >"$work/tessik.out" 2>"$work/tessik.err") || true
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} Error fetching page starting at 0: ' "$work/tessik.err" ||
  fail "tessik: $(cat "$work/tessik.err")"
echo "tessik: runs from the image, logged '$(head -n 1 "$work/tessik.err" | cut -c 21-70)...'"

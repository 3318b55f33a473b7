#!/usr/bin/env bash
# Builds the OCI image of lumaro (tessik comes along, it costs one small
# library) as an OCI archive in dist/: the two Debian packages unpacked onto
# exactly the Debian 12 libraries that they depend on, with no shell, no
# package manager and no base image. The entry point is /usr/bin/lumaro,
# run as an unprivileged user.
#   scripts/image.sh          (needs root: apt's index and unpacked root files)
# The packages are built first (scripts/package.sh, same environment). The
# libraries come from the Debian 12 archive that this machine's apt sources
# name, through an apt state of its own under build/image/, where the
# downloads stay between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

[[ $(id -u) -eq 0 ]] || { echo "image: needs root" >&2; exit 1; }

mkdir -p build/image
bash scripts/package.sh >build/image/package.log 2>&1 || { cat build/image/package.log; exit 1; }
debs=(dist/lumaro_*.deb dist/tessik_*.deb)
debianVersion=$(dpkg-deb -f "${debs[0]}" Version)
version=${debianVersion%-*}
archive=dist/lumaro-$version.oci.tar

cache=build/image
apt=$cache/apt
rootfs=$cache/rootfs
layout=$cache/layout
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$cache/extra"
# An empty dpkg status: apt resolves the whole dependency closure, as for an
# empty system, and installs nothing on this machine.
: >"$apt/status"

# Debian 12's suites from the mirror this machine's sources use, signed by
# Debian's archive key, and nothing else the machine may have configured.
# shellcheck disable=SC2016 # apt's own placeholders, not the shell's
apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' | sort -u |
  awk '$2 ~ /^bookworm(-updates|-security)?$/ {
    print "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " $1 " " $2 " main"
  }' >"$apt/sources.list"
[[ -s $apt/sources.list ]] || { echo "image: no Debian 12 (bookworm) source in apt's configuration" >&2; exit 1; }
aptOptions=(
  -o "Dir::State=$PWD/$apt" -o "Dir::State::Lists=$PWD/$apt/lists"
  -o "Dir::State::status=$PWD/$apt/status" -o "Dir::Cache=$PWD/$apt/cache"
  -o "Dir::Etc::SourceList=$PWD/$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o Dir::Etc::Preferences=/dev/null -o Dir::Etc::PreferencesParts=/dev/null
  -o APT::Architecture=amd64 -o Debug::NoLocking=1 -o APT::Get::List-Cleanup=0
  -o Acquire::Retries=3
  # The cache is root's, under build/, so apt's _apt user could not write it.
  -o APT::Sandbox::User=root
)
apt-get "${aptOptions[@]}" -qq update

# The closure of the packages' Depends, as apt resolves it for an empty
# system (only libraries: libc6 up to libcurl4's TLS and Kerberos stack).
apt-get "${aptOptions[@]}" -s --no-install-recommends install "${debs[@]/#/./}" |
  grep '^Inst ' >"$cache/resolved.txt"
# "Inst NAME (VERSION ORIGINS [ARCH])", sometimes followed by " []".
mapfile -t closure < <(sed -E 's/^Inst ([^ ]+) \(([^ ]+) .*\[([a-z0-9]+)\]\).*$/\1 \2 \3/' \
  "$cache/resolved.txt" | grep -Ev '^(lumaro|tessik) ')
if (($(wc -l <"$cache/resolved.txt") != ${#closure[@]} + 2)); then
  echo "image: cannot read apt's resolution:" >&2
  cat "$cache/resolved.txt" >&2
  exit 1
fi
apt-get "${aptOptions[@]}" -qq --no-install-recommends --download-only install "${debs[@]/#/./}" >/dev/null
libraries=()
for entry in "${closure[@]}"; do
  read -r name pkgVersion arch <<<"$entry"
  libraries+=("$apt/cache/archives/${name}_${pkgVersion/:/%3a}_$arch.deb")
done
# The certificate authorities that https downloads are checked against, and
# the release files that tell scanners which Debian this is. Their packages'
# other files and dependencies (openssl, debconf) are not needed.
(cd "$cache/extra" && rm -f ./*.deb && apt-get "${aptOptions[@]}" -qq download ca-certificates base-files)

rm -rf "$rootfs"
mkdir -p "$rootfs"
# Debian 12's merged /usr: /bin, /lib, /lib64 and /sbin are links into /usr.
for d in bin lib lib64 sbin; do
  mkdir -p "$rootfs/usr/$d"
  ln -s "usr/$d" "$rootfs/$d"
done
mkdir -p "$rootfs/var/lib/dpkg/status.d"
for deb in "${libraries[@]}" "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$rootfs"
  # What was unpacked, where image scanners look for it in an image without
  # dpkg (one control file per package).
  dpkg-deb -f "$deb" >"$rootfs/var/lib/dpkg/status.d/$(dpkg-deb -f "$deb" Package)"
done

extra=$cache/extra/unpacked
rm -rf "$extra"
mkdir -p "$extra" "$rootfs/etc/ssl/certs" "$rootfs/usr/share/doc/ca-certificates"
for deb in "$cache"/extra/*.deb; do dpkg-deb -x "$deb" "$extra"; done
# The bundle that update-ca-certificates makes by default: every certificate
# that Debian ships, each ending in a line feed.
find "$extra/usr/share/ca-certificates" -name '*.crt' | sort | while read -r crt; do
  # shellcheck disable=SC1003 # sed's "append a line feed if missing"
  sed -e '$a\' "$crt"
done >"$rootfs/etc/ssl/certs/ca-certificates.crt"
cp "$extra/usr/share/doc/ca-certificates/copyright" "$rootfs/usr/share/doc/ca-certificates/"
cp "$extra/usr/lib/os-release" "$rootfs/usr/lib/os-release"
ln -s ../usr/lib/os-release "$rootfs/etc/os-release"
cp "$extra/etc/debian_version" "$rootfs/etc/"

# Only what runs: documentation goes, except each package's copyright file,
# and so do the unit (no systemd in a container), the debugger helpers and
# glibc's character set modules (a fifth of the image; UTF-8 and ASCII are
# built into glibc, and nothing here converts other character sets).
find "$rootfs/usr/share/doc" -mindepth 2 ! -name copyright ! -type d -delete
find "$rootfs/usr/share/doc" -mindepth 1 -type d -empty -delete
rm -rf "$rootfs"/usr/share/{man,info,locale,lintian,gdb,gcc,bug} "$rootfs/usr/lib/systemd" \
  "$rootfs/usr/lib/x86_64-linux-gnu/gconv"

# The service's user: not root, no shell, no home. A numeric user in the
# image config lets a runtime check that it is not root before it starts.
uid=10001
cat >"$rootfs/etc/passwd" <<EOF
root:x:0:0:root:/root:/usr/sbin/nologin
lumaro:x:$uid:$uid:lumaro:/nonexistent:/usr/sbin/nologin
EOF
cat >"$rootfs/etc/group" <<EOF
root:x:0:
lumaro:x:$uid:
EOF
# Host names as glibc resolves them by default; the runtime supplies
# /etc/hosts and /etc/resolv.conf.
printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$rootfs/etc/nsswitch.conf"
mkdir -m 1777 "$rootfs/tmp"

rm -rf "$layout"
# The layout's tag is the image's org.opencontainers.image.ref.name, which
# podman load and skopeo read as name and tag: lumaro:1.0.0, not an image
# named after its version.
tag=lumaro:$version
umoci init --layout "$layout"
umoci new --image "$layout:$tag"
umoci insert --image "$layout:$tag" --history.created_by "scripts/image.sh" "$rootfs" /
labels=(
  --config.label "org.opencontainers.image.title=lumaro"
  --config.label "org.opencontainers.image.description=HTTP service that converts WebP images to PNG, on port 8080"
  --config.label "org.opencontainers.image.version=$version"
  --config.label "org.opencontainers.image.licenses=Apache-2.0"
)
if revision=$(git rev-parse HEAD 2>/dev/null); then
  labels+=(--config.label "org.opencontainers.image.revision=$revision")
fi
umoci config --image "$layout:$tag" --no-history \
  --os linux --architecture amd64 \
  --config.user "$uid:$uid" \
  --config.entrypoint /usr/bin/lumaro \
  --config.env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  --config.env LUMARO_LOG=error \
  --config.workingdir / \
  --config.exposedports 8080/tcp \
  --config.stopsignal SIGTERM \
  "${labels[@]}"
umoci gc --layout "$layout"

# An OCI archive is the image layout in one tar file (skopeo's and podman's
# oci-archive:).
rm -f dist/lumaro-*.oci.tar
tar -C "$layout" --sort=name --owner=0 --group=0 --numeric-owner -cf "$archive" .
echo "$archive: $(du -k "$archive" | cut -f1) KiB, root file system $(du -sk "$rootfs" | cut -f1) KiB," \
  "${#libraries[@]} Debian packages and lumaro, tessik"

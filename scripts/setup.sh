#!/usr/bin/env bash
# Installs the Debian packages that building and testing both tools need.
# Idempotent: packages already present are skipped, so a warm machine pays
# only for one dpkg query.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # lumaro: HTTP server (Beast/Asio, header-only) and JSON reader
  libboost1.81-dev libboost-json1.81-dev
  # lumaro: outbound HTTP client, host names outside ASCII
  libcurl4-openssl-dev libidn2-dev
  # lumaro: WebP bitstream decoding, deflate
  libwebp-dev zlib1g-dev libdeflate-dev
  # tessik: HTML5 tree building
  libmodest-dev
  # tests: GoogleTest, independent PNG decoder, WebP fixture encoders
  libgtest-dev libgmock-dev libbenchmark-dev libspng-dev webp
  # tests: sanitizer runtimes for the clang-built variants
  clang libclang-rt-14-dev
  # packages: building (dpkg-shlibdeps), manual pages, checking, unit
  # verification, the installed service's answer
  dpkg-dev pandoc lintian systemd curl iproute2
  # image: writing and reading OCI images, the test's fake upstream
  umoci skopeo python3
  # metrics: promtool checks a scrape, a real server scrapes the binary
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

#!/usr/bin/env bash
# Builds a release of both tools with Debian's hardening flags and writes the
# Debian packages lumaro_*.deb and tessik_*.deb into dist/.
#   scripts/package.sh
# Environment: PACKAGE_BUILD_DIR (build-package), JOBS (6), PACKAGE_DIST_DIR
# (dist; emptied first) and PACKAGE_REVISION, the Debian revision (1): the
# same sources with another revision make packages that upgrade these.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=${PACKAGE_BUILD_DIR:-build-package}
jobs=${JOBS:-6}
dist=${PACKAGE_DIST_DIR:-dist}
revision=${PACKAGE_REVISION:-1}

# The flags a Debian package build would use: fortified calls, stack
# protector, position-independent executables, full RELRO and bind-now.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS CFLAGS LDFLAGS

# Only the two programs and their manual pages are packaged; the install step
# must not wait for the tests, fuzzers and benchmarks that "all" would build.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DPACKAGE_REVISION="$revision" >/dev/null
cmake --build "$build" -j"$jobs" --target lumaro tessik man_pages

rm -rf "$build/cpack" "$dist"
mkdir -p "$dist"
cpack --config "$build/CPackConfig.cmake" -B "$build/cpack" >/dev/null
cp "$build"/cpack/*.deb "$dist"/
ls -1 "$dist"/*.deb

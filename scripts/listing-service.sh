# Sourced by the scripts that crawl the local listing service: builds tessik
# and the service, makes a work directory, and starts the service on a free
# port with the flags given, stopping it and removing the directory on exit.
# Sets repo, work, port and service_pid.

bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build build -j"$(nproc)" --target tessik tessik_listing_service >/dev/null

repo=$(pwd)
work=$(mktemp -d)
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The service prints its port on its first line of output.
coproc SERVICE { exec "$repo/build/tessik/listing_service/tessik_listing_service" "$@"; }
# shellcheck disable=SC2153 # coproc sets SERVICE_PID
service_pid=$SERVICE_PID
read -r port <&"${SERVICE[0]}"

# Shared pieces of the runs that start lumaro on port 8080 inside a network
# namespace of their own, so that the port is free whatever else runs on the
# machine. Sourced, not run.

# The upstreams of these runs listen on loopback, which lumaro refuses unless
# allowed.
export LUMARO_ALLOW_LOOPBACK=${LUMARO_ALLOW_LOOPBACK:-1}

# Builds what is missing of the given targets (release preset).
buildIfMissing() {  # repo binary... -- target...
  local repo=$1; shift
  local missing=0
  while [[ $1 != -- ]]; do
    [[ -x $1 ]] || missing=1
    shift
  done
  shift
  (( missing )) || return 0
  cmake -S "$repo" --preset release >/dev/null
  cmake --build "$repo/build" -j6 --target "$@" >/dev/null
}

# Runs the calling script again, as root, in a new network namespace with
# loopback up; returns at once when already inside.
enterOwnNetns() {  # script args...
  if [[ -z ${LUMARO_OWN_NETNS:-} ]]; then
    [[ $(id -u) == 0 ]] || { echo "needs root (network namespace)" >&2; exit 1; }
    exec env LUMARO_OWN_NETNS=1 unshare -n "$@"
  fi
  ip link set lo up
}

# Waits, bounded, until lumaro answers on port 8080.
waitForLumaro() {
  local i
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null --max-time 1 http://127.0.0.1:8080/none && return 0
    sleep 0.1
  done
  echo "lumaro did not answer" >&2
  return 1
}

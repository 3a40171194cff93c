#!/usr/bin/env bash
# The whole road: the built page in Debian's Chromium, its bridge carried to
# the real host core (corvane-road-host), the server it starts serving a
# phone's requests (curl) on a private address. Everything runs inside a
# network namespace made here, with a veth pair holding the private address,
# so nothing reaches the machine's own network.
#
#   run.sh HOST_BINARY REPO_ROOT
set -euo pipefail

host_bin=$1
repo=$2
here=$(cd "$(dirname "$0")" && pwd)

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "the whole-road test needs root to make its own network namespace"
command -v ip >/dev/null 2>&1 || skip "the whole-road test needs ip (iproute2)"
command -v node >/dev/null 2>&1 || fail "node is missing: run scripts/install-deps"
command -v curl >/dev/null 2>&1 || fail "curl is missing: run scripts/install-deps"
[ -x "${CORVANE_CHROMIUM:-/usr/bin/chromium}" ] || fail "chromium is missing: run scripts/install-deps"
[ -d "$repo/ui/node_modules/playwright-core" ] || fail "the page's npm packages are missing: run scripts/install-deps"
# The page as its sources are now: build it when missing or older than them.
if [ ! -f "$repo/ui/dist/index.html" ] ||
   [ -n "$(find "$repo/ui/src" "$repo/ui/index.html" "$repo/ui/vite.config.ts" -newer "$repo/ui/dist/index.html" -print -quit)" ]; then
  echo "road: building the page"
  make -C "$repo/ui" build >/dev/null
fi

ns="corvane-road-$$"
work=$(mktemp -d /tmp/corvane-road-XXXXXX)
cleanup() {
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add en0 type veth peer name en0p
ip -n "$ns" addr add 192.168.77.10/24 dev en0
ip -n "$ns" link set en0 up
ip -n "$ns" link set en0p up
# The share's port is never a client's own: a client polling it while
# nothing listens would otherwise in time connect to itself and hold it.
ip netns exec "$ns" sh -c 'echo 41324 > /proc/sys/net/ipv4/ip_local_reserved_ports'

ip netns exec "$ns" node "$here/road.mjs" "$host_bin" "$work" 192.168.77.10

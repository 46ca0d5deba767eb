#!/usr/bin/env bash
# On a private two-host network: the virtual board runs (opened through its
# window) on the peer host; from this host a discovery query gets its
# identity and a SET_IP changes the address its window title shows.
#   e2e-netns.sh <bin dir>
set -u
bindir=$1
netns=${KELDA_NETNS_RUN:-$(dirname "$0")/../../scripts/netns-run}
. "$(dirname "$0")/e2e-lib.sh"
e2e_need Xvfb xdotool socat
[ -x "$netns" ] || { echo "netns-run not available, skipping"; exit 77; }

here=$(cd "$(dirname "$0")" && pwd)
share=$e2e_tmp/share
mkdir -p "$share"
"$netns" --peer "bash '$here/e2e-netns-peer.sh' '$bindir' '$share'" -- \
  bash "$here/e2e-netns-host.sh" "$share"

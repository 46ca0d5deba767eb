#!/usr/bin/env bash
# Peer host: a display of its own and the virtual board, opened on its first
# address (the private link's), until the run stops it.
set -u
bindir=$1
share=$2
. "$(dirname "$0")/e2e-lib.sh"
e2e_start_display
echo "$DISPLAY" >"$share/display.tmp" && mv "$share/display.tmp" "$share/display"
home=$(e2e_home peer)
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/.runtime "$bindir/BoardSim_Net" >"$share/boardsim.log" 2>&1 &
e2e_pids+=($!)
win=$(e2e_window '^BoardSim_Network$' 120) || exit 1
sleep 0.5
e2e_click "$win" 408 44
wait

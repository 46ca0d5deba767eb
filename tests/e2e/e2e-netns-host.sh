#!/usr/bin/env bash
# Host A of the private two-host network that e2e-netns.sh makes with
# netns-run; its broadcasts stay on that network. Never run it on its own.
set -u
share=$1
. "$(dirname "$0")/e2e-lib.sh"
for _ in $(seq 1200); do [ -s "$share/display" ] && break; sleep 0.1; done
[ -s "$share/display" ] || e2e_fail "the peer host's display did not come up"
export DISPLAY=$(cat "$share/display")
win=$(e2e_window "BoardSim_Network  MAC:.*IP:$NETNS_PEER" 120) || {
  cat "$share/boardsim.log"
  for id in $(xdotool search --name '' 2>/dev/null); do echo "window $id: $(xdotool getwindowname "$id" 2>/dev/null)"; done
  e2e_fail "the board on the peer host did not open on $NETNS_PEER"
}
echo "ok: peer's board open: $(xdotool getwindowname "$win")"

query() { # <text>: broadcasts one datagram, prints the first answer
  # A board starved of processor time may answer after socat gave up: ask
  # again, up to a minute in all. The queries are safe to repeat.
  local answer
  for _ in $(seq 6); do
    answer=$(printf '%s' "$1" | socat -T 10 - UDP-DATAGRAM:255.255.255.255:23456,broadcast 2>/dev/null | head -c 4096)
    [ -n "$answer" ] && break
  done
  printf '%s' "$answer"
}

info=$(query "CMD:GET_INFO;")
echo "query answer: $info"
IFS=';' read -r keyword mac ip mask gateway port <<<"$info"
[ "$keyword" = "RESP:INFO" ] || e2e_fail "no RESP:INFO answer"
[ "$ip" = "$NETNS_PEER" ] || e2e_fail "the answer names $ip, not the peer's $NETNS_PEER"
[ "$mask" = "255.255.255.0" ] && [ "$gateway" = "255.255.255.0" ] && [ "$port" = "23456" ] || e2e_fail "identity fields: $info"
case $mac in 02:DE:??:??:??:??) ;; *) e2e_fail "MAC $mac" ;; esac
title=$(xdotool getwindowname "$win")
case $title in *"MAC:$mac"*) ;; *) e2e_fail "the title '$title' does not show MAC $mac" ;; esac
echo "ok: discovery answer matches the window title"

new=198.51.100.77
answer=$(query "CMD:SET_IP;$mac;$new")
[ "$answer" = "RESP:SET_IP;$mac;$new;SUCCESS" ] || e2e_fail "SET_IP answered '$answer'"
for _ in $(seq 600); do
  title=$(xdotool getwindowname "$win")
  case $title in *"IP:$new"*) break ;; esac
  sleep 0.1
done
case $title in *"IP:$new"*) echo "ok: title after SET_IP: $title" ;; *) e2e_fail "title after SET_IP: $title" ;; esac
info=$(query "CMD:GET_INFO;")
case $info in "RESP:INFO;$mac;$new;"*) echo "ok: the next query reports $new" ;; *) e2e_fail "next query: $info" ;; esac
echo "all checks passed"

#!/usr/bin/env bash
# The virtual board as a user drives it: opened through its window, used by a
# program through KELDA_Net; its output LEDs follow, a click on one of its
# input LEDs reaches the program's callback, the delayed switch-off and a
# pulse train arrive as the card makes them.
#   e2e-boardsim.sh <bin dir> <e2eclient> <xclose>
set -u
bindir=$1
client=$2
xclose=$3
. "$(dirname "$0")/e2e-lib.sh"
e2e_need Xvfb xdotool import convert
e2e_start_display

# Window coordinates of the form (fixed size 1240 x 612): the open button and
# the LED grids (eight columns 142 px apart, rows 47 px apart).
open_button="408 44"
led_x() { echo $((102 + 142 * ($1 % 8))); }
input_led_y() { echo $((145 + 47 * ($1 / 8))); }
output_led_y() { echo $((395 + 47 * ($1 / 8))); }

lit() { # <png> <x> <y>: the lamp shows full green
  local rgb r g
  rgb=$(e2e_pixel "$1" "$2" "$3")
  r=${rgb%%,*}; g=${rgb#*,}; g=${g%%,*}
  [ "$g" -gt 200 ] && [ "$r" -lt 100 ]
}

# lamp_becomes <on|off> <png> <x> <y>: screenshots of the window until the
# lamp is lit (or dark), for at most about ten seconds: a busy machine
# repaints late, not never. The last screenshot stays in <png>.
lamp_becomes() {
  for _ in $(seq 50); do
    e2e_shot "$win" "$2"
    if lit "$2" "$3" "$4"; then [ "$1" = on ] && return 0; else [ "$1" = off ] && return 0; fi
    sleep 0.2
  done
  return 1
}

home=$(e2e_home boardsim)
log=$e2e_tmp/boardsim.log
HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/.runtime "$bindir/BoardSim_Net" >"$log" 2>&1 &
sim=$!
e2e_pids+=($sim)
win=$(e2e_window '^BoardSim_Network$' 120) || { cat "$log"; e2e_fail "no virtual board window"; }
sleep 0.5
e2e_click "$win" $open_button
e2e_window 'BoardSim_Network  MAC:02:DE:' 60 >/dev/null || { cat "$log"; e2e_fail "the board did not open (title has no identity)"; }
echo "ok: board opened through its window: $(xdotool getwindowname "$win")"

coproc CLIENT { "$client"; }
ask() { # <command>: prints the client's answer
  echo "$1" >&"${CLIENT[1]}"
  local answer
  IFS= read -r -t 90 answer <&"${CLIENT[0]}" || answer="fail no answer"
  echo "$answer"
}
expect_ok() {
  local answer
  answer=$(ask "$1")
  case $answer in ok*) echo "ok: $1 -> $answer" ;; *) e2e_fail "$1 -> $answer" ;; esac
}

expect_ok "open 127.0.0.1:8088 0"

expect_ok "set 5 1"
expect_ok "wait-output 5 1 10000"
lamp_becomes on "$e2e_tmp/outputs.png" "$(led_x 5)" "$(output_led_y 5)" || e2e_fail "output LED 5 is not lit after switching output 5 on"
lit "$e2e_tmp/outputs.png" "$(led_x 6)" "$(output_led_y 6)" && e2e_fail "output LED 6 is lit though output 6 is off"
echo "ok: output LED 5 lit, LED 6 dark"
expect_ok "set 5 0"
lamp_becomes off "$e2e_tmp/outputs-off.png" "$(led_x 5)" "$(output_led_y 5)" || e2e_fail "output LED 5 still lit after switching output 5 off"
echo "ok: output LED 5 dark again"

e2e_click "$win" "$(led_x 3)" "$(input_led_y 3)"
expect_ok "wait-input 3 1 10000"
e2e_click "$win" "$(led_x 3)" "$(input_led_y 3)"
expect_ok "wait-input 3 0 10000"

# Output 0 on for 3 x 100 ms, begun just after a single pulse of 150 ms on
# output 1. The card times both by its own clock, so output 1 goes off first
# however late the machine lets the board or this client run. A board starved
# of processor time runs its clock slow: the wait only catches a hang.
expect_ok "set 1 0"
expect_ok "pulse 1 1 1 150 1 0"
expect_ok "delayoff 18 3"
expect_ok "wait-output 0 1 10000"
answer=$(ask "wait-output 0 0 60000")
case $answer in ok*) ;; *) e2e_fail "output 0 did not switch off after the delay ($answer)" ;; esac
answer=$(ask "words")
prev=0 pulse_ended=0 offs=0
for word in ${answer#ok}; do
  now=$((16#$word))
  (( (prev & 2) && !(now & 2) )) && pulse_ended=1
  if (( (prev & 1) && !(now & 1) )); then
    [ "$pulse_ended" -eq 1 ] || e2e_fail "output 0 went off before the pulse on output 1 ended: $answer"
    offs=$((offs + 1))
  fi
  prev=$now
done
[ "$offs" -eq 1 ] || e2e_fail "output 0 went off $offs times: $answer"
echo "ok: delayed switch-off of output 0 (300 ms) came after the 150 ms pulse on output 1 ended"

# Three positive pulses of 40 ms on, 40 ms off on output 2, after a 10 ms prelude.
expect_ok "pulse 2 1 3 40 40 10"
answer=$(ask "edges 2 10000 6")
levels=$(echo "${answer#ok}" | tr ' ' '\n' | sed -n 's/.*=//p' | tr -d '\n' | sed 's/^0//')
[ "$levels" = "101010" ] || e2e_fail "pulse train on output 2 seen as '$answer'"
echo "ok: pulse train on output 2:${answer#ok}"
lamp_becomes off "$e2e_tmp/after-pulses.png" "$(led_x 2)" "$(output_led_y 2)" || e2e_fail "output LED 2 lit after the pulse train ended"

expect_ok "close"
e2e_quit "$xclose" "$win" "$sim" 'BoardSim_Network' || e2e_fail "the virtual board did not quit"
wait "$sim"
status=$?
[ "$status" -eq 0 ] || { cat "$log"; e2e_fail "the virtual board exited with status $status"; }
echo "all checks passed"

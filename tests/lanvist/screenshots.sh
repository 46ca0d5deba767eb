#!/usr/bin/env bash
# Screenshots of the device manager with two cards, in English and Chinese:
#   tests/lanvist/screenshots.sh <build dir> <output dir>
# Runs on a private two-host network (one card on each host), with Xvfb and
# xdotool driving the real program.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  build=$(realpath "${1:?build dir}"); out=$(realpath "${2:?output dir}")
  netns=$(dirname "$0")/../../scripts/netns-run
  for lang in en zh; do
    "$netns" --peer "$build/tests/support/kelda_cardresponder 02:DE:00:4B:17:A3 198.51.100.2 255.255.255.0 198.51.100.254" \
      -- "$0" --inside "$build" "$out" "$lang"
  done
  exit 0
fi
build=$2; out=$3; lang=$4
export HOME=$(mktemp -d)
mkdir -p "$HOME/.config/Tarnwell"
[ "$lang" = zh ] && printf '[General]\nlanguage=1\n' > "$HOME/.config/Tarnwell/Lanvist.conf"
"$build/tests/support/kelda_cardresponder" 02:DE:3A:5C:91:07 198.51.100.1 255.255.255.0 255.255.255.0 >/dev/null 2>&1 &
card=$!
Xvfb :57 -screen 0 1320x640x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
sleep 1
export DISPLAY=:57
"$build/bin/Lanvist" >/dev/null 2>&1 &
app=$!
window=$(xdotool search --sync --onlyvisible --class Lanvist | head -1)
sleep 2
# Widget positions of the 1300x600 window as laid out in each language.
if [ "$lang" = zh ]; then check="1216 22"; row=80; gateway=424; mask=458; button=1235
else check="1203 20"; row=77; gateway=429; mask=460; button=1219; fi
xdotool mousemove 600 $row click 1; sleep 0.5
xdotool mousemove $check click 1; sleep 0.5
xdotool mousemove 630 $gateway click --repeat 3 1 key ctrl+a type --delay 30 198.51.100.254
xdotool mousemove $button $gateway click 1; sleep 2.5
xdotool mousemove 630 $mask click --repeat 3 1 key ctrl+a type --delay 30 255.255.255.x
xdotool mousemove $button $mask click 1; sleep 2.8
xdotool mousemove 1250 620
import -window "$window" "$out/lanvist-$lang.png"
kill $app $card $xvfb
wait
rm -rf "$HOME"

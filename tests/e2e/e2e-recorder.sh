#!/usr/bin/env bash
# The board panel's recorder as a user meets it: keldasim toggles inputs and
# runs pulse trains on outputs (started by keldactl), the panel opens the card
# through its address fields, Ctrl+R opens the recorder, whose timeline must
# draw real edges on the changing lines and one level on a quiet one; the
# markers go on two rising edges of out6 and an export between them holds one
# period of it. Then the recorder and the panel close cleanly.
#   e2e-recorder.sh <bin dir> <xclose>
# With KELDA_SCREENSHOT_DIR set, the recorder window is saved there as
# recorder.png (the README's picture):
#   KELDA_SCREENSHOT_DIR=docs/images unshare -n -- bash -c 'ip link set lo up &&
#     bash tests/e2e/e2e-recorder.sh build/bin build/tests/e2e/xclose'
set -u
bindir=$(cd "$1" && pwd)
xclose=$2
shots=${KELDA_SCREENSHOT_DIR:-}
. "$(dirname "$0")/e2e-lib.sh"
e2e_need Xvfb xdotool import convert
e2e_start_display

# Pulse trains on outputs (generator, on ms, off ms) and toggling inputs
# (line, period ms). out6 is the one the markers measure.
trains=("6 20 20" "2 30 50" "5 60 100")
toggles=("0 60" "1 150" "4 250")
measured_output=6
measured_period_us=40000

# Colours and geometry of the timeline.
background='24,28,34'
input_colour='98,200,120'
output_colour='240,176,64'
label_width=110
ruler_height=24
row_height=22

# Window coordinates of the panel's form (fixed size 850 x 570) and of the
# recorder at 1200 x 700.
address_field="128 43"
port_field="306 43"
open_button="377 43"
connected_lamp="470 117"
stop_button="50 22"
follow_box="190 22"
between_markers="563 23"
export_csv="503 23"
active_button="222 653"

fail_with_logs() {
  for f in "$e2e_tmp"/*.log; do
    echo "--- $(basename "$f")"
    tail -n 40 "$f"
  done
  e2e_fail "$@"
}

# count_colour <png> <x> <y> <width> <r,g,b>: pixels of that colour in a strip
# one pixel high.
count_colour() {
  convert "$1" -crop "${4}x1+$2+$3" +repage -depth 8 txt:- | grep -c "^[0-9]*,[0-9]*: ($5"
}

# The virtual board, its commands through a pipe that stays open.
mkfifo "$e2e_tmp/sim.in"
"$bindir/keldasim" -p 0 --log none --control <"$e2e_tmp/sim.in" >"$e2e_tmp/keldasim.log" 2>&1 &
sim=$!
e2e_pids+=($sim)
exec {simin}>"$e2e_tmp/sim.in"
port=
for _ in $(seq 600); do
  port=$(sed -n 's/.* listen .*port=\([0-9][0-9]*\).*/\1/p' "$e2e_tmp/keldasim.log" | head -n1)
  [ -n "$port" ] && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || fail_with_logs "keldasim printed no listen line"
echo "ok: keldasim on 127.0.0.1:$port"

for toggle in "${toggles[@]}"; do
  echo "toggle 0 $toggle" >&"$simin"
done
for train in "${trains[@]}"; do
  set -- $train
  "$bindir/keldactl" -a "127.0.0.1:$port" pulse "$1" -n 65535 --on "$2" --off "$3" >>"$e2e_tmp/keldactl.log" 2>&1 ||
    fail_with_logs "keldactl could not start the pulse train on generator $1"
done
echo "ok: inputs toggling, pulse trains on outputs running"

# The panel in a fresh home, in English.
home=$(e2e_home panel)
mkdir -p "$home/.config/BoardPanel_Net"
printf '[Language]\nCurLan=1\n' >"$home/.config/BoardPanel_Net/KELDA.cfg"
# It runs in an empty folder, where the export's file dialog opens: a name
# typed there matches no file, so no completion pops up to take keys.
exports=$e2e_tmp/exports
mkdir -p "$exports"
(cd "$exports" && HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/.runtime \
  exec "$bindir/BoardPanel_Net") >"$e2e_tmp/panel.log" 2>&1 &
panel=$!
e2e_pids+=($panel)
win=$(e2e_window '^KELDA AppVer:' 120) || fail_with_logs "no board panel window"
# The address list is refreshed at start behind a modal progress box, which
# would swallow the typing; wait until the main window is the only one left.
for _ in $(seq 600); do
  [ "$(xdotool search --onlyvisible --pid "$panel" 2>/dev/null | wc -l)" -le 1 ] && break
  sleep 0.1
done

e2e_click "$win" $address_field
xdotool key --window "$win" ctrl+a
xdotool type --window "$win" 127.0.0.1
e2e_click "$win" $port_field
xdotool key --window "$win" ctrl+a
xdotool type --window "$win" "$port"
e2e_click "$win" $open_button

# The card's page shows with its connection lamp lit.
opened=0
for _ in $(seq 300); do
  e2e_shot "$win" "$e2e_tmp/panel.png"
  rgb=$(e2e_pixel "$e2e_tmp/panel.png" $connected_lamp)
  IFS=, read -r r g _ <<<"$rgb"
  if [ "$g" -gt 200 ] && [ "$r" -lt 100 ]; then
    opened=1
    break
  fi
  sleep 0.3
done
[ "$opened" = 1 ] || fail_with_logs "the card's tab did not show connected (lamp $rgb)"
echo "ok: card opened through the address fields"

xdotool key --window "$win" ctrl+r
rec=$(e2e_window '^Recorder - 0-127\.0\.0\.1$' 120) || fail_with_logs "Ctrl+R opened no recorder window"
xdotool windowsize "$rec" 1200 700
echo "ok: recorder window '$(xdotool getwindowname "$rec")'"

# Finds the timeline in a screenshot by its dark background: sets tx, ty
# (top left) and tw (width).
find_timeline() {
  local line
  line=$(convert "$1" -crop 1200x1+0+300 +repage -depth 8 txt:- | grep "^[0-9]*,0: ($background")
  tx=$(echo "$line" | head -n1 | cut -d, -f1)
  tw=$(($(echo "$line" | tail -n1 | cut -d, -f1) - tx + 1))
  ty=$(convert "$1" -crop "1x700+$((tx + 2))+0" +repage -depth 8 txt:- |
    grep -m1 "^0,[0-9]*: ($background" | cut -d: -f1 | cut -d, -f2)
  [ -n "$tx" ] && [ -n "$ty" ] && [ "$tw" -gt $((label_width + 200)) ]
}

# row_levels <png> <row> <r,g,b>: prints which levels the row's trace has in
# that colour across the plot: "high low", "high", "low" or nothing.
row_levels() {
  local top=$((ty + ruler_height + $2 * row_height)) x=$((tx + label_width + 1)) width=$((tw - label_width - 2))
  local seen=()
  [ "$(count_colour "$1" "$x" $((top + 4)) "$width" "$3")" -gt 0 ] && seen+=(high)
  [ "$(count_colour "$1" "$x" $((top + row_height - 5)) "$width" "$3")" -gt 0 ] && seen+=(low)
  echo "${seen[*]}"
}

# All lines are shown at first, inputs from in0 on: in0 toggles, in2 and in3
# never change.
shown=0
for _ in $(seq 300); do
  e2e_shot "$rec" "$e2e_tmp/recorder.png"
  if find_timeline "$e2e_tmp/recorder.png" && [ "$(row_levels "$e2e_tmp/recorder.png" 0 "$input_colour")" = "high low" ]; then
    shown=1
    break
  fi
  sleep 0.3
done
[ "$shown" = 1 ] || fail_with_logs "the timeline shows no edges on in0"
echo "ok: timeline at +$tx+$ty, ${tw} px wide; in0 drawn with both levels"
for row in 2 3; do
  levels=$(row_levels "$e2e_tmp/recorder.png" "$row" "$input_colour")
  [ "$levels" = high ] || [ "$levels" = low ] || fail_with_logs "the quiet line in$row is drawn as '$levels'"
done
echo "ok: quiet lines in2 and in3 drawn at one level"

# Active keeps the lines that changed: the three inputs, then the three
# outputs, in card order, and nothing below them.
expected_rows=("0 $input_colour" "1 $input_colour" "2 $input_colour" "3 $output_colour" "4 $output_colour" "5 $output_colour")
active=0
for _ in $(seq 100); do
  e2e_click "$rec" $active_button
  sleep 0.3
  e2e_shot "$rec" "$e2e_tmp/active.png"
  find_timeline "$e2e_tmp/active.png" || continue
  all=1
  for expected in "${expected_rows[@]}"; do
    set -- $expected
    [ "$(row_levels "$e2e_tmp/active.png" "$1" "$2")" = "high low" ] || all=0
  done
  if [ "$all" = 1 ]; then
    active=1
    break
  fi
done
[ "$active" = 1 ] || fail_with_logs "Active does not show three toggling inputs and three pulsing outputs with edges"
for colour in "$input_colour" "$output_colour"; do
  [ -z "$(row_levels "$e2e_tmp/active.png" 6 "$colour")" ] || fail_with_logs "Active shows a seventh line"
done
echo "ok: Active shows in0, in1, in4 and out2, out5, out6, each with both levels"

# The picture a user takes: stopped, zoomed in to a few periods of out6,
# Follow off. The window takes the events in order: once Follow shows
# unchecked, the zoom is complete.
e2e_click "$rec" $stop_button
xdotool mousemove --window "$rec" $((tx + tw / 2)) $((ty + 150))
for _ in $(seq 13); do
  xdotool click 4
done
e2e_click "$rec" $follow_box
follow_checked() {
  [ "$(convert "$1" -crop 10x10+$((${follow_box% *} - 5))+$((${follow_box#* } - 5)) +repage \
    -colorspace gray -threshold 40% -format '%[fx:mean]' info:)" != 1 ]
}

# Rising edges of out6 (row 5): a column of the trace across the row whose
# right side is high. Prints their x, left to right.
rising_edges() {
  local top=$((ty + ruler_height + 5 * row_height)) x0=$((tx + label_width + 1)) width=$((tw - label_width - 2))
  local x
  for x in $(convert "$1" -crop "${width}x1+$x0+$((top + row_height / 2))" +repage -depth 8 txt:- |
    grep "^[0-9]*,0: ($output_colour" | cut -d, -f1); do
    [ "$(count_colour "$1" $((x0 + x + 2)) $((top + 4)) 1 "$output_colour")" = 1 ] && echo $((x0 + x))
  done
}
edges=()
for _ in $(seq 100); do
  sleep 0.3
  e2e_shot "$rec" "$e2e_tmp/zoomed.png"
  follow_checked "$e2e_tmp/zoomed.png" && continue
  mapfile -t edges < <(rising_edges "$e2e_tmp/zoomed.png")
  # Zoomed in: a few periods, more than a few pixels apart.
  [ "${#edges[@]}" -ge 4 ] && [ "${#edges[@]}" -le 20 ] && [ $((edges[2] - edges[1])) -gt 20 ] && break
done
follow_checked "$e2e_tmp/zoomed.png" && fail_with_logs "Follow still shows checked after a click on it"
[ "${#edges[@]}" -ge 4 ] || fail_with_logs "no rising edges of out$measured_output in the zoomed view (${edges[*]})"
echo "ok: zoomed in, rising edges of out$measured_output at x = ${edges[*]}"

# Marker A on one rising edge, B on the next: both snap to the edges.
mid=$((ty + ruler_height + 5 * row_height + row_height / 2))
xdotool mousemove --window "$rec" "${edges[1]}" "$mid" click 1
xdotool mousemove --window "$rec" "${edges[2]}" "$mid" click 3

# The span between the markers, exported as CSV through the file dialog,
# holds exactly one period of out6: high at A, one fall, high again at B.
e2e_click "$rec" $between_markers
e2e_click "$rec" $export_csv
dialog=$(e2e_window '^Export CSV$' 120) || fail_with_logs "Export CSV... opened no file dialog"
# Keys sent before the dialog has drawn itself find no focused field: wait
# for its first paint (more than a few colours), and type the name again
# while the dialog stays open without having written a file.
for _ in $(seq 300); do
  e2e_shot "$dialog" "$e2e_tmp/dialog.png" 2>/dev/null &&
    [ "$(convert "$e2e_tmp/dialog.png" -format '%k' info: 2>/dev/null || echo 0)" -gt 8 ] && break
  sleep 0.2
done
exported() { # prints the file the export wrote, if any
  find "$exports" -maxdepth 1 -name '*.csv' -size +0 | head -n1
}
csv=
for _ in $(seq 5); do
  xdotool key --window "$dialog" ctrl+a
  xdotool type --window "$dialog" --delay 30 markers.csv
  xdotool key --window "$dialog" Return
  for _ in $(seq 200); do
    csv=$(exported)
    [ -n "$csv" ] && break 2
    xdotool getwindowname "$dialog" >/dev/null 2>&1 || break
    sleep 0.1
  done
  csv=$(exported)
  [ -n "$csv" ] && break
  xdotool getwindowname "$dialog" >/dev/null 2>&1 || break
done
# The dialog may close a moment before the file is complete.
for _ in $(seq 100); do
  csv=$(exported)
  [ -n "$csv" ] && break
  sleep 0.1
done
[ -n "$csv" ] || fail_with_logs "the export between the markers wrote nothing"
# The card's reports: rows with a frame number (the first rows, without one,
# give the levels at A before its report).
reports=$(tail -n +2 "$csv" | awk -F, '$2 != ""')
levels=$(echo "$reports" | while IFS=, read -r _ _ group _ outputs _; do
  [ "$group" = 0 ] && echo $(((outputs >> measured_output) & 1))
done | uniq | tr -d '\n')
[ "$levels" = 101 ] || { cat "$csv"; fail_with_logs "between the markers out$measured_output goes '$levels', not one period"; }
# Snapped, marker A lies on the report of the edge, the export's first report.
[ "$(echo "$reports" | head -n1 | cut -d, -f1)" = 0 ] || { cat "$csv"; fail_with_logs "marker A is not on an edge"; }
period_us=$(($(echo "$reports" | tail -n1 | cut -d, -f1) - $(echo "$reports" | head -n1 | cut -d, -f1)))
echo "ok: markers on one period of out$measured_output: B - A = $period_us us (the card makes $measured_period_us us)"

if [ -n "$shots" ]; then
  mkdir -p "$shots"
  # The pointer between the markers: its line and the levels in the labels
  # are part of the picture; the pause lets the window repaint.
  xdotool mousemove --window "$rec" $(((edges[1] + edges[2]) / 2)) $((mid - 2 * row_height))
  sleep 1
  e2e_shot "$rec" "$shots/recorder.png"
  echo "ok: screenshot in $shots/recorder.png"
fi

# Closing: the recorder first, then the panel, which must end with status 0
# and a clean log.
"$xclose" "$rec"
gone=0
for _ in $(seq 600); do
  xdotool search --onlyvisible --name '^Recorder - ' >/dev/null 2>&1 || { gone=1; break; }
  sleep 0.1
done
[ "$gone" = 1 ] || fail_with_logs "the recorder window did not close"
e2e_quit "$xclose" "$win" "$panel" '^KELDA AppVer:' || { kill -9 "$panel"; fail_with_logs "the panel still runs after its window was closed"; }
wait "$panel"
status=$?
[ "$status" -eq 0 ] || fail_with_logs "the panel exited with status $status"
if grep -qE 'QThread: Destroyed|Segmentation|Aborted|ASSERT|runtime error|AddressSanitizer|LeakSanitizer' "$e2e_tmp/panel.log"; then
  fail_with_logs "the panel's exit was unclean"
fi
echo "ok: recorder and panel closed, panel exit status 0"

echo quit >&"$simin"
for _ in $(seq 600); do
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$sim" 2>/dev/null && fail_with_logs "keldasim still runs after quit"
wait "$sim"
status=$?
[ "$status" -eq 0 ] || fail_with_logs "keldasim exited with status $status"
echo "all checks passed"

#!/usr/bin/env bash
# Each program starts, shows its window with its title, and quits cleanly when
# its window is closed, in English and in Chinese.
#   e2e-programs.sh <bin dir> <xclose>
set -u
bindir=$1
xclose=$2
. "$(dirname "$0")/e2e-lib.sh"
e2e_need Xvfb xdotool
e2e_start_display

# Writes the language setting of a program into a home; $3 is 1 for Chinese.
set_language() {
  local program=$1 home=$2 chinese=$3
  case $program in
    BoardSim_Net)
      mkdir -p "$home/.config/Tarnwell"
      printf '[General]\nlanguage=%s\n' "$chinese" >"$home/.config/Tarnwell/BoardSim_Network.conf" ;;
    Lanvist)
      mkdir -p "$home/.config/Tarnwell"
      printf '[General]\nlanguage=%s\n' "$chinese" >"$home/.config/Tarnwell/Lanvist.conf" ;;
    BoardPanel_*)
      # 0 is Chinese, 1 English
      mkdir -p "$home/.config/$program"
      printf '[Language]\nCurLan=%s\n' "$((1 - chinese))" >"$home/.config/$program/KELDA.cfg" ;;
  esac
}

check() {
  local program=$1 chinese=$2 title=$3
  local tag="$program/$([ "$chinese" = 1 ] && echo zh || echo en)"
  local home log pid win
  home=$(e2e_home "$program-$chinese")
  log=$e2e_tmp/$program-$chinese.log
  set_language "$program" "$home" "$chinese"
  HOME=$home XDG_CONFIG_HOME=$home/.config XDG_RUNTIME_DIR=$home/.runtime \
    "$bindir/$program" >"$log" 2>&1 &
  pid=$!
  if ! win=$(e2e_window "$title" 120); then
    kill "$pid" 2>/dev/null
    cat "$log"
    e2e_fail "$tag: no window titled '$title'"
  fi
  sleep 1
  if ! e2e_quit "$xclose" "$win" "$pid" "$title"; then
    kill -9 "$pid"
    cat "$log"
    e2e_fail "$tag: still running 16 s after its window was closed"
  fi
  wait "$pid"
  local rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$log"
    e2e_fail "$tag: exit status $rc"
  fi
  if grep -qE 'QThread: Destroyed|Segmentation|Aborted|ASSERT|runtime error|AddressSanitizer|LeakSanitizer' "$log"; then
    cat "$log"
    e2e_fail "$tag: unclean exit"
  fi
  echo "ok: $tag ('$title')"
}

version='KELDA AppVer:6\.25\.301\.1  DllVer:[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$'
for chinese in 0 1; do
  check BoardSim_Net "$chinese" '^BoardSim_Network$'
  check Lanvist "$chinese" '^Lanvist$'
  for build in Net COM PCIE; do
    check "BoardPanel_$build" "$chinese" "^$version"
  done
done
echo "all programs started and quit cleanly"

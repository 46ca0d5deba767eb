# Shared helpers of the end-to-end runs: a private X display, windows found by
# title, clicks relative to a window, screenshots and pixels.
# Sourced by the run scripts; they exit 77 (skipped) when a tool is missing.

e2e_need() {
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "e2e: $tool not available, skipping"
      exit 77
    fi
  done
}

# The runs need real X windows, also when the suite around them was started
# with the offscreen platform for the unit tests.
export QT_QPA_PLATFORM=xcb
# The programs draw no OpenGL; without this Qt loads the GL driver, which
# leaks and is unloaded before a sanitizer build's leak check could name it.
export QT_XCB_GL_INTEGRATION=none

e2e_tmp=$(mktemp -d)
e2e_pids=()

e2e_cleanup() {
  for pid in "${e2e_pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${e2e_pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$e2e_tmp"
}
trap e2e_cleanup EXIT
trap "exit 143" TERM INT

e2e_fail() {
  echo "FAIL: $*"
  exit 1
}

# Starts Xvfb on a free display and exports DISPLAY.
# Xvfb's own choice of a free display (-displayfd) looks only at the sockets
# of its network namespace, so a run inside a private network and one outside
# both take :0, and one replaces the other's socket file in /tmp/.X11-unix.
# Displays are therefore taken from 100 on, each held by a lock file in /tmp
# (shared by all namespaces) for as long as this script runs.
e2e_start_display() {
  local n lock fdfile=$e2e_tmp/display
  for n in $(seq 100 399); do
    exec {lock}>"/tmp/.kelda-e2e-display-$n.lock" || continue
    if ! flock -n "$lock" || [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then
      exec {lock}>&-
      continue
    fi
    rm -f "$fdfile"
    Xvfb ":$n" -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp -noreset 9>"$fdfile" {lock}>&- >/dev/null 2>&1 &
    local pid=$!
    e2e_pids+=($pid)
    for _ in $(seq 600); do
      if [ -s "$fdfile" ]; then
        export DISPLAY=":$n"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null
    exec {lock}>&-
  done
  echo "e2e: Xvfb did not start, skipping"
  exit 77
}

# A fresh home for a program's settings; prints its path.
e2e_home() {
  local home=$e2e_tmp/home-$1
  mkdir -p "$home/.config" "$home/.runtime"
  chmod 700 "$home/.runtime"
  echo "$home"
}

# e2e_window <title regex> [seconds]: prints the id of the visible window.
# Titles are read as a window manager reads them (_NET_WM_NAME first): a
# window without a title of its own carries the application's name only there,
# which xdotool's --name search, reading WM_NAME, would miss.
e2e_window() {
  local id
  for _ in $(seq $((${2:-20} * 10))); do
    for id in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
      if xdotool getwindowname "$id" 2>/dev/null | grep -qE "$1"; then
        echo "$id"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# e2e_click <window> <x> <y>: left click at a point of the window.
e2e_click() {
  xdotool mousemove --window "$1" "$2" "$3" click 1
}

# e2e_shot <window> <file>
e2e_shot() {
  import -window "$1" "$2"
}

# e2e_pixel <png> <x> <y>: prints the pixel as "r,g,b" (0-255).
e2e_pixel() {
  convert "$1" -crop "1x1+$2+$3" -depth 8 txt:- | tail -n1 | sed -E 's/.*\(([0-9]+),([0-9]+),([0-9]+).*/\1,\2,\3/'
}

# e2e_quit <xclose> <window> <pid> <title regex>: closes the window as a
# window manager would, answers a close-to-tray question (a box with the same
# title) with Yes, and waits up to 16 s for the program to end. Fails (1) if
# it is still running.
e2e_quit() {
  local xclose=$1 win=$2 pid=$3 title=$4 box
  "$xclose" "$win"
  for _ in $(seq 30); do
    kill -0 "$pid" 2>/dev/null || return 0
    for box in $(xdotool search --onlyvisible --name "$title" 2>/dev/null); do
      [ "$box" = "$win" ] || xdotool key --window "$box" y 2>/dev/null
    done
    sleep 0.2
  done
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

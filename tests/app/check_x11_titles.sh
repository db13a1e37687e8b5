#!/usr/bin/env bash
# The titles a window manager reads, taken from the X server itself (_NET_WM_NAME and WM_NAME
# of every visible top-level window) while the real program runs on an Xvfb display: the main
# window, the port error box, the error box of an unusable tail, the completion box of a write
# into the simulated controller, and the file dialog. Each must carry its own title and nothing
# appended to it.
#
# Usage: check_x11_titles.sh BIN_DIR   (the folder holding zelmarind and zelmarind-sim)
set -euo pipefail
bin=$1

for tool in Xvfb xprop xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIPPED: $tool is not installed (tools/deps.sh lists xvfb, x11-utils and xdotool)" >&2
    exit 77
  fi
done

work=$(mktemp -d)
children=()
stop_children() {
  local pid
  # KILL: a modal box holds the window's own close on SIGTERM until it is answered.
  for pid in "${children[@]}"; do
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  children=()
}
trap 'stop_children; rm -rf "$work"' EXIT

# The server picks a free display and writes its number once it accepts clients.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
export QT_QPA_PLATFORM=xcb LC_ALL=C.UTF-8
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"
unset ZELMARIND_TEST_AUTO_ACCEPT_BOXES

# One line per visible named top-level window: "_NET_WM_NAME|WM_NAME".
titles() {
  local id net wm
  for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
    net=$(xprop -id "$id" -notype _NET_WM_NAME | sed -n 's/^_NET_WM_NAME = "\(.*\)"$/\1/p')
    wm=$(xprop -id "$id" -notype WM_NAME | sed -n 's/^WM_NAME = "\(.*\)"$/\1/p')
    [ -n "$net$wm" ] && echo "$net|$wm"
  done
  return 0
}

# Waits until a window whose both names equal $1 is visible.
expect_title() {
  local want="$1|$1" seen=""
  for _ in $(seq 150); do
    seen=$(titles)
    grep -qxF "$want" <<<"$seen" && { echo "ok: \"$1\""; return 0; }
    sleep 0.1
  done
  echo "FAIL: no window titled exactly \"$1\"; visible windows (_NET_WM_NAME|WM_NAME):"
  sed 's/^/  /' <<<"${seen:-(none)}"
  exit 1
}

printf '\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12' >"$work/a.bin"

# The main window, and the box of a port that does not open.
ZELMARIND_COM1="$work/no-such-tty" "$bin/zelmarind" >"$work/out1" 2>&1 &
children+=($!)
expect_title "Zelmarind VELT-7"
expect_title "Ошибка"
stop_children

# A mode field that is not a number: the program's own error box.
"$bin/zelmarind" "a,1,$work/a.bin" >"$work/out2" 2>&1 &
children+=($!)
expect_title "Zelmarind"
stop_children

# A whole write into the simulated controller: the completion box, then the file dialog.
"$bin/zelmarind-sim" >"$work/sim" 2>&1 &
children+=($!)
for _ in $(seq 100); do
  [ -s "$work/sim" ] && break
  sleep 0.1
done
tty=$(head -n1 "$work/sim")
ZELMARIND_COM1="$tty" "$bin/zelmarind" "2,1,$work/a.bin" >"$work/out3" 2>&1 &
children+=($!)
expect_title "Сообщение"
stop_children

"$bin/zelmarind-sim" >"$work/sim" 2>&1 &
children+=($!)
for _ in $(seq 100); do
  [ -s "$work/sim" ] && break
  sleep 0.1
done
tty=$(head -n1 "$work/sim")
ZELMARIND_COM1="$tty" "$bin/zelmarind" >"$work/out4" 2>&1 &
children+=($!)
expect_title "Zelmarind VELT-7"
window=$(xdotool search --onlyvisible --name '^Zelmarind VELT-7$' | head -n1)
xdotool windowfocus --sync "$window" key ctrl+o
# The dialog keeps the toolkit's own title; nothing is appended to it.
dialog=""
for _ in $(seq 100); do
  dialog=$(titles | grep -vxF "Zelmarind VELT-7|Zelmarind VELT-7" || true)
  [ -n "$dialog" ] && break
  sleep 0.1
done
[ -n "$dialog" ] || { echo "FAIL: Ctrl+O showed no dialog"; exit 1; }
if grep -q "Zelmarind" <<<"$dialog"; then
  echo "FAIL: the file dialog's title carries the program's name: $dialog"
  exit 1
fi
echo "ok: file dialog \"${dialog%%|*}\""
stop_children
kill "$xvfb"
wait "$xvfb" 2>/dev/null || true

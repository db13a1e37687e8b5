#!/usr/bin/env bash
# What a window manager sees. The titles it reads, taken from the X server itself (_NET_WM_NAME and WM_NAME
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
  # The server drops a dead client's windows a moment later; until then a search could find
  # the old window and mistake it for the next program's.
  if [ -n "${DISPLAY:-}" ]; then
    for _ in $(seq 50); do
      [ -z "$(titles)" ] && break
      sleep 0.1
    done
  fi
}
xvfb=""
trap 'stop_children; [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT

# The server picks a free display and writes its number once it accepts clients. -noreset:
# the steps below end every client on purpose, and the server need not start afresh each time.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb" 2>&1 &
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
# The test build's box hooks asked for, to show that the program the package installs has
# none: were they live, the boxes below would be answered at once and never reach the server.
export ZELMARIND_TEST_AUTO_ACCEPT_BOXES=1 ZELMARIND_TEST_ANNOUNCE_BOXES=1
# Under ThreadSanitizer the X11 platform's own threads (the xcb reader, D-Bus, GLib) run in
# libraries that are not instrumented, and every report from them is noise. This script checks
# what the window manager sees; races are the offscreen suite's job, which keeps reporting.
if [ -n "${TSAN_OPTIONS:-}" ]; then
  export TSAN_OPTIONS="$TSAN_OPTIONS:report_bugs=0"
fi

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

# Waits until a window whose both names equal $1 is visible. The limits of these waits only
# bound a failure: a sanitizer build that starts beside other tests may take many seconds.
expect_title() {
  local want="$1|$1" seen=""
  for _ in $(seq 400); do
    seen=$(titles)
    grep -qxF "$want" <<<"$seen" && { echo "ok: \"$1\""; return 0; }
    sleep 0.1
  done
  echo "FAIL: no window titled exactly \"$1\"; visible windows (_NET_WM_NAME|WM_NAME):"
  sed 's/^/  /' <<<"${seen:-(none)}"
  kill -0 "$xvfb" 2>/dev/null || echo "(the X server is gone)"
  tail -n 20 "$work"/out* "$work/xvfb" 2>/dev/null
  exit 1
}

# Waits until the server takes a client, before a program that gives up at once without one.
display_ready() {
  for _ in $(seq 300); do
    xprop -root -notype _NET_SUPPORTED >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "FAIL: the X server takes no clients"
  tail -n 20 "$work/xvfb"
  exit 1
}

# Starts the simulated controller with options $@; its terminal's path lands in $tty.
start_sim() {
  # Emptied first, or the wait below could read the last simulator's path before the new
  # one's redirection empties the file.
  : >"$work/sim"
  "$bin/zelmarind-sim" "$@" >"$work/sim" 2>&1 &
  children+=($!)
  for _ in $(seq 300); do
    [ -s "$work/sim" ] && break
    sleep 0.1
  done
  tty=$(head -n1 "$work/sim")
  [ -n "$tty" ] || { echo "the simulated controller did not start"; exit 1; }
}

printf '\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12' >"$work/a.bin"

# The main window, and the box of a port that does not open.
display_ready
ZELMARIND_COM1="$work/no-such-tty" "$bin/zelmarind" >"$work/out1" 2>&1 &
children+=($!)
expect_title "Zelmarind VELT-7"
expect_title "Ошибка"
stop_children

# A mode field that is not a number: the program's own error box.
display_ready
"$bin/zelmarind" "a,1,$work/a.bin" >"$work/out2" 2>&1 &
children+=($!)
expect_title "Zelmarind"
stop_children

# A whole write into the simulated controller: the completion box, then the file dialog.
start_sim
display_ready
ZELMARIND_COM1="$tty" "$bin/zelmarind" "2,1,$work/a.bin" >"$work/out3" 2>&1 &
children+=($!)
expect_title "Сообщение"
stop_children

start_sim
display_ready
ZELMARIND_COM1="$tty" "$bin/zelmarind" >"$work/out4" 2>&1 &
children+=($!)
expect_title "Zelmarind VELT-7"
window=$(xdotool search --onlyvisible --name '^Zelmarind VELT-7$' | head -n1)
# The dialog keeps the toolkit's own title; nothing is appended to it. A slow start (a
# sanitizer build) may not take keys yet, so the key is pressed again until a dialog shows.
dialog=""
for _ in $(seq 5); do
  xdotool windowfocus --sync "$window" key ctrl+o
  for _ in $(seq 80); do
    dialog=$(titles | grep -vxF "Zelmarind VELT-7|Zelmarind VELT-7" || true)
    [ -n "$dialog" ] && break 2
    sleep 0.1
  done
done
[ -n "$dialog" ] || { echo "FAIL: Ctrl+O showed no dialog"; tail -n 20 "$work/out4"; exit 1; }
if grep -q "Zelmarind" <<<"$dialog"; then
  echo "FAIL: the file dialog's title carries the program's name: $dialog"
  exit 1
fi
echo "ok: file dialog \"${dialog%%|*}\""
stop_children

# During a write the window is kept over a window that covers it, but the keyboard focus stays
# with the window the operator is typing in, and the window prints nothing.
# 1,000 frames at 10 ms a turnaround: more than ten seconds of writing, so that a slow start
# beside other tests still leaves the window writing once the other window covers it.
head -c 16000 /dev/zero >"$work/big.bin"
start_sim --turnaround 10
xmessage -geometry 800x600+100+80 "typing here" 2>/dev/null &
children+=($!)
editor=$(timeout 15 xdotool search --sync --onlyvisible --name '^xmessage$' | head -n1)
[ -n "$editor" ] || { echo "FAIL: xmessage did not show"; exit 1; }
xdotool windowfocus --sync "$editor" 2>/dev/null
display_ready
ZELMARIND_COM1="$tty" "$bin/zelmarind" "4,1,$work/big.bin" >"$work/out5" 2>&1 &
children+=($!)
expect_title "Zelmarind VELT-7"
window=$(xdotool search --onlyvisible --name '^Zelmarind VELT-7$' | head -n1)
# The toolkit activates a window once the server maps it; let that happen first, then cover
# the window while it is writing and hand the focus back to the other window.
for _ in $(seq 30); do
  [ "$(xdotool getwindowfocus 2>/dev/null)" = "$window" ] && break
  sleep 0.1
done
xdotool windowraise "$editor" windowfocus --sync "$editor" 2>/dev/null
if grep -q "image whole" "$work/sim"; then
  echo "FAIL: the write ended before the other window covered this one; nothing was shown"
  exit 1
fi
for _ in $(seq 600); do
  grep -q "image whole" "$work/sim" && break
  sleep 0.1
done
grep -q "image whole" "$work/sim" || { echo "FAIL: the write did not end: $(cat "$work/sim")"; exit 1; }
focus=$(xdotool getwindowfocus 2>/dev/null)
[ "$focus" = "$editor" ] || { echo "FAIL: the focus moved from $editor to $focus"; exit 1; }
echo "ok: the focus stayed with the other window"
# The root's children, top of the stack first.
stack=$(xwininfo -root -children | awk '/^ +0x/{print $1}')
pos_window=$(grep -nx "$(printf '0x%x' "$window")" <<<"$stack" | cut -d: -f1)
pos_editor=$(grep -nx "$(printf '0x%x' "$editor")" <<<"$stack" | cut -d: -f1)
[ -n "$pos_window" ] && [ -n "$pos_editor" ] || { echo "FAIL: windows not in the stack"; exit 1; }
[ "$pos_window" -lt "$pos_editor" ] || {
  echo "FAIL: the covered window was not brought over the other one"
  exit 1
}
echo "ok: the window was restacked over the one covering it"
[ ! -s "$work/out5" ] || { echo "FAIL: the write printed: $(head -c 500 "$work/out5")"; exit 1; }
echo "ok: the write printed nothing"

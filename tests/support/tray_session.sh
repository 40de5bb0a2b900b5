#!/usr/bin/env bash
# Runs inside `xvfb-run -a dbus-run-session`: the fake notification-area host, then the desktop program,
# then drives the tray through the host and writes what it saw to $OUT/tray.log, one line per step.
# Usage: tray_session.sh <tarvo> <watcher.py> <out dir>; the page of TARVO_DESKTOP_WEB_DIST switches the
# menu language to English when a deep link arrives.
set -u
tarvo="$1" watcher="$2" out="$3"
mkfifo "$out/cmd"
/usr/bin/python3 "$watcher" < "$out/cmd" > "$out/watch.out" 2> "$out/watch.err" &
exec 3> "$out/cmd"
"$tarvo" > "$out/tarvo.out" 2> "$out/tarvo.err" &
tp=$!
answers=0
# One command to the host, then its answer line (the host answers each command once).
ask() {
  echo "$1" >&3
  answers=$((answers + 1))
  for _ in $(seq 1 1200); do
    [ "$(grep -c '' "$out/watch.out" 2>/dev/null)" -gt "$answers" ] && break
    sleep 0.1  # the host's answer has no other signal: polled, within two minutes
  done
  echo "$2 $(sed -n "$((answers + 1))p" "$out/watch.out")" >> "$out/tray.log"
}
# The main window's visibility once it reads $1 (polled within 30 s).
visible() {
  local n=0
  for _ in $(seq 1 300); do
    n=$(xdotool search --onlyvisible --name '^Tarvo$' 2>/dev/null | wc -l)
    [ "$n" = "$1" ] && break
    sleep 0.1  # the window manager's state: polled, within the deadline
  done
  echo "visible $n" >> "$out/tray.log"
}
ask state zh
visible 1
HOME="$HOME" "$tarvo" 'tarvo://open?sid=abcdefghijklmnop1' >> "$out/second.out" 2>&1
echo "second $?" >> "$out/tray.log"
ask "tooltip Tarvo" en
ask activate activate
visible 0
ask activate activate
visible 1
ask "event Quit Tarvo" quit
wait "$tp"
echo "exit $?" >> "$out/tray.log"
exec 3>&-

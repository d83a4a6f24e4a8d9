#!/usr/bin/env bash
# Builds the optimised build and starts DrexKyt.
#   bash scripts/run.sh [options]   the application on the user's display; with no display, on a private Xvfb
#                                   desktop that it shares, printing the address, port and password a viewer needs
#                                   ("address A port P password W", again each time the password changes)
#   bash scripts/run.sh bench [...] the benchmarks (build/release/bench/kyt_bench with the given arguments)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "bench" ]; then
  shift
  bash scripts/setup.sh release
  exec build/release/bench/kyt_bench "$@"
fi

bash scripts/setup.sh release >&2
app=build/release/bin/drexkyt

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

# Help, the version and the sub-commands need no desktop: the program answers them and ends with its exit code.
case "${1:-}" in
  restart) ;;
  config|enroll|install|uninstall|generate-dump|import-server-config|import-server-certificates) exec "$app" "$@" ;;
esac
for arg in "$@"; do
  case "$arg" in
    help|-h|--h|-help|--help|'?'|'-?'|'--?'|version|-version|--version) exec "$app" "$@" ;;
  esac
done

# No display: a private desktop of its own, shared by the application.
command -v Xvfb >/dev/null || { echo "run.sh: Xvfb is needed to run without a display" >&2; exit 1; }
fifo=$(mktemp -u)
mkfifo "$fifo"
# The desktop and the application each in a session of their own: a Ctrl+C at the terminal reaches this script
# alone, which then ends them in order (the X server would otherwise go at once, and the application would take
# the script's SIGTERM after the terminal's SIGINT as a second signal, ending without writing its settings).
setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" &
xvfb=$!
read -r number <"$fifo"
rm -f "$fifo"
# On Ctrl+C or SIGTERM the application closes as File > Exit does and writes its settings; the desktop it runs on
# goes only after it (up to 15 s), since losing its display would end it without that.
stop() {
  trap - EXIT INT TERM
  if [ -n "${app_pid:-}" ] && kill "$app_pid" 2>/dev/null; then
    for _ in $(seq 150); do
      kill -0 "$app_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$app_pid" 2>/dev/null || true
  fi
  kill "$xvfb" 2>/dev/null || true
}
trap stop EXIT INT TERM
echo "run.sh: private desktop :$number (stop with Ctrl+C)" >&2
# No one sees the private desktop: the start-up's update question would wait there unanswered.
DISPLAY=":$number" QT_QPA_PLATFORM=xcb DREX_PRINT_ACCESS=1 setsid "$app" "$@" --disable-version-check &
app_pid=$!
wait "$app_pid"

#!/usr/bin/env bash
# Starts the terminal against the demo platform with 2,000 extra orders and
# reports how long the connect took, then waits until the connect's own work
# (the order log's first write of every order) has settled and reports the CPU
# use of each thread over 10 idle seconds and the resident memory. A trivial
# ncurses loop waiting the same 100 ms is measured the same way, as the floor.
# Targets: the terminal under 0.2 % of a core, under 32 MB.
# With --quiet the platform sends no quotes: what is left is the cost of an
# idle stream, which should wake only for what is due, not to look for a stop.
# Usage: bench/idle_usage.sh [BUILD_DIR] [--quiet]   (a Release build gives the real figures)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
platform_quiet=${2:-}
[ -z "$platform_quiet" ] || [ "$platform_quiet" = --quiet ] || { echo "usage: $0 [BUILD_DIR] [--quiet]" >&2; exit 2; }
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- bash "$0" "$build" $platform_quiet
fi
source "$(dirname "$0")/lib/demo_session.sh"
start_platform --orders 2000 $platform_quiet
write_config "$work/config.toml"

# CPU time in nanoseconds of every thread of a process: "name ns" lines.
thread_times() {
  for task in /proc/"$1"/task/*; do
    printf '%s %s\n' "$(tr ' ' '_' < "$task/comm")" "$(cut -d' ' -f1 "$task/schedstat")"
  done 2>/dev/null
}
# Printed with %.0f: mawk prints an integer above 2^31 as 2.15e+09.
total_time() { thread_times "$1" | awk '{ s += $2 } END { printf "%.0f\n", s }'; }
# Waits until five samples of about a second in a row each use under 0.5 % of
# a core (at most 90 samples): the order log writes the connect's orders one
# transaction each, and a second of waiting on the disk alone costs little CPU.
# The share is taken over the time a sample really lasted, which on a loaded
# machine is well over the second slept.
settle() {
  local started; started=$(now) quiet=0
  for _ in $(seq 90); do
    local a s; s=$(now); a=$(total_time "$1"); sleep 1
    local b e; b=$(total_time "$1"); e=$(now)
    if awk -v a="$a" -v b="$b" -v s="$s" -v e="$e" 'BEGIN { exit !((b - a) / 1e9 < 0.005 * (e - s)) }'; then
      quiet=$((quiet + 1))
    else
      quiet=0
    fi
    [ "$quiet" -ge 5 ] && break
  done
  awk -v s="$started" -v e="$(now)" 'BEGIN { printf "settled after %.1f s\n", e - s }'
}
# Prints the CPU share of each thread and of the whole process over 10 s.
measure() {
  local pid=$1 label=$2
  thread_times "$pid" > "$work/before"; local start; start=$(now)
  sleep 10
  thread_times "$pid" > "$work/after"; local end; end=$(now)
  paste -d' ' "$work/before" "$work/after" | awk -v s="$start" -v e="$end" -v label="$label" '
    { d = $4 - $2; total += d; printf "  %-14s %.3f %% of a core\n", $1, d / 1e9 / (e - s) * 100 }
    END { printf "%s idle CPU: %.3f %% of a core\n", label, total / 1e9 / (e - s) * 100 }'
}

start_terminal "$work/config.toml" terminal
seconds=$(connect_seconds terminal) || { echo "not connected"; exit 1; }
for _ in $(seq 100); do
  tmux -L "$socket" capture-pane -p -t terminal | grep -q "Orders (2002)" && break
  sleep 0.1
done
tmux -L "$socket" capture-pane -p -t terminal | grep -q "Orders (2002)" || { echo "not connected with 2002 orders:"; tmux -L "$socket" capture-pane -p -t terminal | head -12; exit 1; }
echo "connect: $seconds s from the key to \"Connected to dxtrade\""
pid=$(pgrep -n -f "quinvane-tui --config $work/config.toml")
settle "$pid"
measure "$pid" "terminal"
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
awk -v rss="$rss_kb" 'BEGIN { printf "terminal resident memory: %.1f MB (target < 32 MB)\n", rss / 1024 }'
echo "(target for the terminal: under 0.2 % of a core)"

tmux -L "$socket" new-window -d "$build/ncurses-idle-loop"
sleep 1
loop_pid=$(pgrep -n -f "$build/ncurses-idle-loop")
measure "$loop_pid" "trivial ncurses loop"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

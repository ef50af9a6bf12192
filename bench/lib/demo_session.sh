# Shared by the bench scripts: a private keyring, HOME and tmux server, the
# demo platform, and the terminal started against it inside tmux.
# Source it after setting `build`; it sets `work`, `socket` and a cleanup trap.
work=$(mktemp -d)
socket="bench-$$"
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "${platform_pid:-}" ] && kill "$platform_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
eval "$(printf 'bench-session' | gnome-keyring-daemon --unlock --components=secrets --daemonize)"

now() { date +%s.%N; }

# start_platform [demo-platform options...]: starts it and sets `url`.
start_platform() {
  "$build/demo-platform" "$@" > "$work/url" &
  platform_pid=$!
  for _ in $(seq 50); do [ -s "$work/url" ] && break; sleep 0.1; done
  url=$(head -n 1 "$work/url")
}

# write_config FILE [extra TOML]: a configuration for the demo login.
write_config() {
  printf '[broker]\nbase_url = "%s"\nusername = "demo"\npassword = "demo"\n%s' "$url" "${2:-}" > "$1"
}

# start_terminal CONFIG WINDOW: the terminal in a tmux window of its own. A
# holder window keeps the server up, so a terminal that quits fast cannot take
# the server down just as the next window opens.
start_terminal() {
  if ! tmux -L "$socket" has-session 2>/dev/null; then
    TERM=xterm-256color tmux -L "$socket" new-session -d -x 200 -y 50 -n holder "sleep 86400"
  fi
  tmux -L "$socket" new-window -d -n "$2" "$build/quinvane-tui --config $1 2>/dev/null"
  sleep 1
}

# connect_seconds WINDOW: presses `c` and prints the seconds until the
# screen shows "Connected to dxtrade" (fails after 30 s).
connect_seconds() {
  local pressed; pressed=$(now)
  tmux -L "$socket" send-keys -t "$1" c
  for _ in $(seq 600); do
    if tmux -L "$socket" capture-pane -p -t "$1" | grep -q "Connected to dxtrade"; then
      awk -v s="$pressed" -v e="$(now)" 'BEGIN { printf "%.1f\n", e - s }'
      return 0
    fi
    sleep 0.05
  done
  return 1
}

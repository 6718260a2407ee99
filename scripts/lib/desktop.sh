# What scripts/run and scripts/run-app share: a private sound server, ending helpers in
# order, and the hint after pylk could not start. Sourced, not run.

# start_sound_server <folder>: when no sound server answers, starts a private PulseAudio in
# <folder> with a default output "Speakers (pylk)" (what viewers hear) and a virtual cable
# for the viewers' microphone ("Virtual Audio (pylk microphone)"), whose recording side
# shows as an ordinary microphone, "pylk microphone"; exports PULSE_SERVER and sets
# sound_pid. It runs in a session of its own, so Ctrl+C leaves it to the end of the run:
# pylk would otherwise warn that its capture failed as it stops. pylk itself never starts a
# sound server.
sound_pid=""
start_sound_server() {
  local dir="$1"
  LC_ALL=C.UTF-8 pactl info >/dev/null 2>&1 && return 0
  command -v pulseaudio >/dev/null 2>&1 || return 0
  mkdir -p "$dir/runtime"
  XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir" XDG_CONFIG_HOME="$dir/config" \
    setsid pulseaudio --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no --realtime=no \
    --high-priority=no -n --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
    </dev/null >"$dir/log" 2>&1 &
  sound_pid=$!
  export PULSE_SERVER="unix:$dir/native"
  for _ in $(seq 200); do LC_ALL=C.UTF-8 pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl load-module module-null-sink sink_name=speakers rate=48000 format=float32le channels=2 \
    "sink_properties='device.description=\"Speakers (pylk)\"'" >/dev/null
  pactl load-module module-null-sink sink_name=pylk_mic rate=48000 format=float32le channels=2 \
    "sink_properties='device.description=\"Virtual Audio (pylk microphone)\"'" >/dev/null
  pactl load-module module-remap-source source_name=pylk_mic_input master=pylk_mic.monitor \
    "source_properties='device.description=\"pylk microphone\"'" >/dev/null
  pactl set-default-sink speakers
  pactl set-default-source pylk_mic_input
  echo "started a sound server: PULSE_SERVER=$PULSE_SERVER" >&2
}

# end_in_order <pid>...: ends each process and waits for it before the next, so that a
# program ends before what it uses (pylk before its display and sound server). Empty
# arguments are skipped; a process that does not end within 10 s is killed.
end_in_order() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

# pylk_start_hint <pylk's error output> <the command with another port>: after pylk could
# not start, says what to change; fails when it knows no hint.
pylk_start_hint() {
  grep -q "^error: bind .*in use" "$1" 2>/dev/null || return 1
  echo "hint: its port is taken by another program; choose a free one, e.g. $2" >&2
}

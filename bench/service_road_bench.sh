#!/usr/bin/env bash
# The service with its real worker against systemd's own handling, inside
# tests/support/service-sandbox:
#
#   sudo unshare --mount --propagation private tests/support/service-sandbox \
#       bench/service_road_bench.sh build/asan/apps/client/Nimbra-Support \
#       build/asan/tools/relay/nimbra-relay build/asan/wrapper/nimbra-driver \
#       build/asan/wrapper/fake_login1
#
# Installs Nimbra-Support on our relay with the console session on a private Xvfb, then
# prints, median of the rounds:
# - worker replacement: kill -9 of the worker until get_state over the IPC answers on the
#   new endpoint, against the same --service-worker run as a unit with Restart=always,
#   RestartSec=0;
# - stop: `systemctl stop` with the worker's session running, against a unit whose process
#   exits at once on SIGTERM.
# - Ctrl+Alt+Del: our relay sends the worker's session send_sas (a command on its standard
#   input, as a supporter's request does) until fake_login1 has recorded the service's LockSession
#   (p50; the service takes the request in its next 750 ms pass).
# Both sides ask get_state the same way (one nimbra-driver ipc-call per try), so its cost is
# in both figures; the script prints it too.
set -euo pipefail
[ "${SERVICE_SANDBOX:-}" = 1 ] || { echo "run me inside tests/support/service-sandbox" >&2; exit 2; }
nimbra=$(readlink -f "$1")
relay_bin=$(readlink -f "$2")
driver=$(readlink -f "$3")
login1=$(readlink -f "$4")
rounds=${ROUNDS:-10}
box=/run/nimbra-sandbox/road-bench
install_dir="/opt/Nimbra Support"
worker_cmdline="$install_dir/Nimbra-Support.exe --service-worker "
endpoint=/var/lib/nimbra-support/ipc.json
lock_record=$box/lock-sessions
mkdir -p "$box"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
alive() { [ -r "/proc/$1/stat" ] && ! awk '{ s = $0; sub(/.*\) /, "", s); exit !(s ~ /^[ZX]/) }' "/proc/$1/stat"; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pause() { sleep "0.$(printf '%03d' $((RANDOM % 750)))"; }
own_ns=$(readlink /proc/self/ns/mnt)
# The one live worker of this sandbox, other than $1.
live_worker() {
  local p pid
  for p in /proc/[0-9]*; do
    pid=${p#/proc/}
    [ "$pid" != "${1:-}" ] || continue
    [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$own_ns" ] || continue
    [ "$(tr '\0' ' ' < "$p/cmdline" 2>/dev/null)" = "$worker_cmdline" ] && alive "$pid" && { echo "$pid"; return 0; }
  done
  return 1
}
answers() { "$driver" ipc-call get_state > /dev/null 2>&1; }
# Waits until get_state answers on an endpoint other than the one written in $1.
wait_answer() {
  until [ -s "$endpoint" ] && [ "$(cat "$endpoint" 2>/dev/null)" != "${1:-}" ] && answers; do sleep 0.005; done
}

pids=()
cleanup() {
  systemctl stop NimbraSupport.service NimbraPeerWorker.service NimbraPeerStop.service 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3> "$box/display" 2> "$box/xvfb.log" &
pids+=($!)
until [ -s "$box/display" ]; do sleep 0.01; done
display=":$(head -n1 "$box/display")"
# The relay's commands come through a FIFO that this script holds open on descriptor 7.
rm -f "$box/relay.in"
mkfifo "$box/relay.in"
"$relay_bin" --listen 127.0.0.1:0 --commands < "$box/relay.in" > "$box/relay.log" 2>&1 &
pids+=($!)
exec 7> "$box/relay.in"
until [ -s "$box/relay.log" ]; do sleep 0.01; done
relay_url=$(head -n1 "$box/relay.log")
: > "$lock_record"
"$login1" "$lock_record" 2> "$box/login1.log" &
pids+=($!)
until grep -q ready "$box/login1.log"; do sleep 0.01; done

mkdir -p /run/systemd/seats /run/systemd/sessions
printf 'UID=65534\nUSER=nobody\nACTIVE=1\nTYPE=x11\nSEAT=seat0\nDISPLAY=%s\n' "$display" > /run/systemd/sessions/c1
printf 'IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=65534\n' > /run/systemd/seats/seat0
NO_COLOR=1 "$nimbra" --install-service --relay "$relay_url" --allow-control --no-audio --no-auto-update \
  > "$box/install.log" 2>&1 ||
  { cat "$box/install.log" >&2; exit 1; }
systemctl stop NimbraSupport.service
cat > /etc/systemd/system/NimbraPeerWorker.service <<UNIT
[Unit]
StartLimitIntervalSec=0
[Service]
Environment=DISPLAY=$display
ExecStart="$install_dir/Nimbra-Support.exe" --service-worker
Restart=always
RestartSec=0
UNIT
cat > /etc/systemd/system/NimbraPeerStop.service <<UNIT
[Service]
ExecStart=/bin/sleep infinity
UNIT
systemctl daemon-reload

replace_rounds() {  # $1: unit
  local pid old t0 out=()
  systemctl start "$1"
  wait_answer
  pid=$(live_worker)
  for _ in $(seq "$rounds"); do
    pause
    old=$(cat "$endpoint")
    t0=$(now_ms)
    kill -KILL "$pid"
    wait_answer "$old"
    out+=($(( $(now_ms) - t0 )))
    until pid=$(live_worker "$pid"); do sleep 0.005; done
  done
  systemctl stop "$1"
  printf '%s\n' "${out[@]}" | median
}
stop_rounds() {  # $1: unit, $2: wait for the worker's session first
  local t0 out=()
  for _ in $(seq "$rounds"); do
    rm -f "$endpoint"
    systemctl start "$1"
    [ "$2" = yes ] && wait_answer
    pause
    t0=$(now_ms)
    systemctl stop "$1"
    out+=($(( $(now_ms) - t0 )))
  done
  printf '%s\n' "${out[@]}" | median
}

ours_replace=$(replace_rounds NimbraSupport.service)
peer_replace=$(replace_rounds NimbraPeerWorker.service)
ours_stop=$(stop_rounds NimbraSupport.service yes)
peer_stop=$(stop_rounds NimbraPeerStop.service no)
systemctl start NimbraSupport.service
wait_answer
calls=()
for _ in $(seq "$rounds"); do
  t0=$(now_ms)
  answers
  calls+=($(( $(now_ms) - t0 )))
done
one_call=$(printf '%s\n' "${calls[@]}" | median)

# The worker's session code, once it is connected at the relay.
code=""
until [ -n "$code" ]; do
  code=$("$driver" ipc-call get_state 2>/dev/null | sed -n 's/.*"session_code":"\([0-9]*\)".*/\1/p' || true)
  [ -n "$code" ] || sleep 0.05
done
sas=()
for i in $(seq "$rounds"); do
  pause
  t0=$(now_ms)
  echo "session $code {\"type\":\"send_sas\"}" >&7
  until [ "$(grep -c '^nimbra-relay: ' "$box/relay.log")" -ge "$i" ]; do sleep 0.002; done
  answer=$(grep '^nimbra-relay: ' "$box/relay.log" | sed -n "${i}p")
  [ "$answer" != "${answer#nimbra-relay: sent }" ] || { echo "the relay answered send_sas: $answer" >&2; exit 1; }
  until [ "$(wc -l < "$lock_record")" -ge "$i" ]; do sleep 0.002; done
  sas+=($(( $(now_ms) - t0 )))
done
ours_sas=$(printf '%s\n' "${sas[@]}" | median)

echo "worker replacement until get_state answers on the new endpoint (median of $rounds, ms): ours $ours_replace, systemd Restart=always $peer_replace, difference $(( ${ours_replace%.*} - ${peer_replace%.*} )) (target <= 750)"
echo "service stop with the worker's session running (median of $rounds, ms): ours $ours_stop, unit ending at once $peer_stop, difference $(( ${ours_stop%.*} - ${peer_stop%.*} )) (target <= 1000)"
echo "one get_state call through nimbra-driver (median of $rounds, ms): $one_call"
echo "Ctrl+Alt+Del from our relay until LockSession (p50 of $rounds, ms): $ours_sas (target <= 750, one pass)"

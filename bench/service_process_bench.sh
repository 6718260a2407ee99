#!/usr/bin/env bash
# The service process against systemd's own handling, inside tests/support/service-sandbox:
#
#   sudo unshare --mount --propagation private tests/support/service-sandbox \
#       bench/service_process_bench.sh build/release/wrapper/nimbra_service_process_probe \
#       build/release/wrapper/fake_login1
#
# The probe's "--service" is the real service process; its worker is the stand-in that
# writes /run/nimbra-sandbox/workers/<pid> once it runs. Prints, median of the rounds:
# - worker replacement: kill -9 of the worker until the new worker has written its record,
#   against the same worker run as a unit with Restart=always, RestartSec=0;
# - stop: `systemctl stop` with a worker running, against a unit whose process exits at once
#   on SIGTERM;
# - Ctrl+Alt+Del: the worker's request until fake_login1 has recorded LockSession.
set -euo pipefail
[ "${SERVICE_SANDBOX:-}" = 1 ] || { echo "run me inside tests/support/service-sandbox" >&2; exit 2; }
probe=$(readlink -f "$1")
login1=$(readlink -f "$2")
rounds=${ROUNDS:-10}
workers=/run/nimbra-sandbox/workers
record=/run/nimbra-sandbox/bench-lock-sessions
install_dir="/opt/Nimbra Support"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
alive() { [ -r "/proc/$1/stat" ] && ! awk '{ s = $0; sub(/.*\) /, "", s); exit !(s ~ /^[ZX]/) }' "/proc/$1/stat"; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The one live worker, other than $1.
live_worker() {
  local f pid
  for f in "$workers"/*; do
    pid=${f##*/}
    [[ $pid =~ ^[0-9]+$ ]] || continue
    [ "$pid" != "${1:-}" ] && alive "$pid" && { echo "$pid"; return 0; }
  done
  return 1
}
# A pause of 0 to 750 ms, so that the rounds do not keep step with the service's passes.
pause() { sleep "0.$(printf '%03d' $((RANDOM % 750)))"; }
wait_worker() {  # prints the new worker's pid
  local pid
  until pid=$(live_worker "${1:-}"); do sleep 0.002; done
  echo "$pid"
}

mkdir -p /run/systemd/seats /run/systemd/sessions "$workers" "$install_dir" /etc/nimbra-support
printf 'UID=65534\nUSER=nobody\nACTIVE=1\nTYPE=x11\nSEAT=seat0\nDISPLAY=:91\n' > /run/systemd/sessions/c1
printf 'IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=65534\n' > /run/systemd/seats/seat0
printf '{"HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Policies\\\\System":{"SoftwareSASGeneration":1}}' \
  > /etc/nimbra-support/registry.json
chmod 0755 /etc/nimbra-support; chmod 0644 /etc/nimbra-support/registry.json
cp "$probe" "$install_dir/Nimbra-Support.exe"
cat > /etc/systemd/system/NimbraSupport.service <<UNIT
[Unit]
Description=Nimbra Remote Support
StartLimitIntervalSec=0
[Service]
Type=notify
ExecStart="$install_dir/Nimbra-Support.exe" --service
Restart=on-failure
RestartSec=5s
KillMode=mixed
TimeoutStopSec=10s
UNIT
cat > /etc/systemd/system/NimbraPeerWorker.service <<UNIT
[Unit]
StartLimitIntervalSec=0
[Service]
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
  local pid new t0 out=()
  systemctl start "$1"
  pid=$(wait_worker)
  for _ in $(seq "$rounds"); do
    pause
    t0=$(now_ms)
    kill -KILL "$pid"
    new=$(wait_worker "$pid")
    out+=($(( $(now_ms) - t0 )))
    pid=$new
  done
  systemctl stop "$1"
  printf '%s\n' "${out[@]}" | median
}
stop_rounds() {  # $1: unit, $2: wait for a worker first
  local t0 out=()
  for _ in $(seq "$rounds"); do
    systemctl start "$1"
    [ "$2" = yes ] && wait_worker >/dev/null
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

: > "$record"
"$login1" "$record" 2> /run/nimbra-sandbox/bench-login1.log &
login1_pid=$!
trap 'kill "$login1_pid" 2>/dev/null || true' EXIT
until grep -q ready /run/nimbra-sandbox/bench-login1.log; do sleep 0.01; done
systemctl start NimbraSupport.service
worker=$(wait_worker)
sas=()
for i in $(seq "$rounds"); do
  pause
  t0=$(now_ms)
  kill -USR2 "$worker"
  until [ "$(wc -l < "$record")" -ge "$i" ]; do sleep 0.002; done
  sas+=($(( $(now_ms) - t0 )))
done
systemctl stop NimbraSupport.service
ours_sas=$(printf '%s\n' "${sas[@]}" | median)

echo "worker replacement (median of $rounds, ms): ours $ours_replace, systemd Restart=always $peer_replace, difference $(( ${ours_replace%.*} - ${peer_replace%.*} )) (target <= 750)"
echo "service stop with a worker (median of $rounds, ms): ours $ours_stop, unit ending at once $peer_stop, difference $(( ${ours_stop%.*} - ${peer_stop%.*} )) (target <= 1000)"
echo "Ctrl+Alt+Del request until LockSession (p50 of $rounds, ms): $ours_sas (target <= 750)"

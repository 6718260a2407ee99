#!/usr/bin/env bash
# The service's own update, end to end, inside tests/support/service-sandbox: Nimbra-Support
# 0.5.2 installed as the service (its program folder and data folder are the sandbox's empty
# /opt and /var/lib/nimbra-support), its worker on a private Xvfb in a console session the
# test writes into logind's records, our relay offering 0.6.0 as a signed ZIP of that variant
# and pylk. A trigger_update over the real IPC makes the worker fetch and swap in 0.6.0 and
# restart the service through a transient unit of the manager; the new worker registers as
# 0.6.0 and answers get_state.
#
# Paths from the environment: NIMBRA_SUPPORT_052, NIMBRA_SUPPORT_060, PYLK, NIMBRA_RELAY,
# NIMBRA_UPDATE_SIGN, NIMBRA_UPDATE_TEST_KEY, NIMBRA_DRIVER.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[ "${SERVICE_SANDBOX:-}" = 1 ] || fail "run me inside tests/support/service-sandbox"
for var in NIMBRA_SUPPORT_052 NIMBRA_SUPPORT_060 PYLK NIMBRA_RELAY NIMBRA_UPDATE_SIGN NIMBRA_UPDATE_TEST_KEY \
           NIMBRA_DRIVER; do
  [ -e "${!var:-}" ] || fail "$var does not name a file"
done

installed="/opt/Nimbra Support/Nimbra-Support.exe"
data_dir=/var/lib/nimbra-support
scratch=$(mktemp -d /tmp/nimbra-service-update-XXXXXX)
xvfb_pid=""
relay_pid=""
watch_pids=()
update_dirs=()

cleanup() {
  local status=$?
  set +e
  for pid in "${watch_pids[@]}"; do kill "$pid" 2>/dev/null; done
  systemctl stop NimbraSupport.service >/dev/null 2>&1
  for pid in "$relay_pid" "$xvfb_pid"; do [ -n "$pid" ] && kill "$pid" 2>/dev/null; done
  for pid in "${watch_pids[@]}" "$relay_pid" "$xvfb_pid"; do [ -n "$pid" ] && wait "$pid" 2>/dev/null; done
  if [ "$status" -ne 0 ]; then
    echo "--- relay control log" >&2
    cat "$scratch/relay.out" >&2
    echo "--- worker log entries seen over the IPC" >&2
    sort -u "$scratch/logs" 2>/dev/null | tail -n 40 >&2
    echo "--- unit" >&2
    systemctl status --no-pager NimbraSupport.service >&2
    echo "--- manager" >&2
    tail -n 40 /run/nimbra-sandbox/manager.log >&2
  fi
  rm -rf -- "$scratch" "${update_dirs[@]}"
  exit "$status"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
eventually() {
  local limit=$1
  shift
  local until=$((SECONDS + limit))
  while ((SECONDS < until)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# --- a display, and a console session on it as logind records one
# Xvfb takes a free display number itself and writes it to the -displayfd file.
Xvfb -displayfd 3 -screen 0 1024x768x24 +extension DAMAGE -nolisten tcp -noreset \
  3>"$scratch/display" >"$scratch/xvfb.log" 2>&1 &
xvfb_pid=$!
eventually 30 grep -q '^[0-9]' "$scratch/display" || fail "Xvfb did not start: $(cat "$scratch/xvfb.log")"
n=$(head -n 1 "$scratch/display")
mkdir -p /run/systemd/seats /run/systemd/sessions
printf 'UID=65534\nUSER=nobody\nACTIVE=1\nTYPE=x11\nSEAT=seat0\nDISPLAY=:%s\n' "$n" >/run/systemd/sessions/c1
printf 'IS_SEAT0=1\nACTIVE=c1\nACTIVE_UID=65534\n' >/run/systemd/seats/seat0

# --- 0.6.0 with pylk, packed and signed as a release is, served by our relay
mkdir -p "$scratch/package" "$scratch/serve" "$scratch/home"
cp "$NIMBRA_SUPPORT_060" "$scratch/package/Nimbra Support.exe"
cp "$PYLK" "$scratch/package/pylk.exe"
(cd "$scratch/package" && zip -q -X "$scratch/nimbra-support-0.6.0.zip" "Nimbra Support.exe" pylk.exe)
"$NIMBRA_UPDATE_SIGN" --key "$NIMBRA_UPDATE_TEST_KEY" --version 0.6.0 --package "$scratch/nimbra-support-0.6.0.zip" \
  --out "$scratch/serve" --notes "Dienst-Update im Sandkasten" >/dev/null
"$NIMBRA_RELAY" --listen 127.0.0.1:0 --update-dir "$scratch/serve" >"$scratch/relay.out" 2>"$scratch/relay.log" &
relay_pid=$!
eventually 60 test -s "$scratch/relay.out" || fail "nimbra-relay did not start: $(cat "$scratch/relay.log")"
relay_url=$(head -n 1 "$scratch/relay.out")

# The client version of the n-th register the relay saw, empty while there is none.
registered() { grep -a ': register ' "$scratch/relay.out" | sed -n "$1p" | sed -n 's/.*"client_version":"\([^"]*\)".*/\1/p'; }
registered_as() { [ "$(registered "$1")" = "$2" ]; }

# --- 0.5.2 installed as the service, as an administrator installs it
HOME="$scratch/home" "$NIMBRA_SUPPORT_052" --install-service --relay "$relay_url" --no-audio \
  >"$scratch/install.log" 2>&1 || fail "--install-service failed: $(cat "$scratch/install.log")"
cmp -s "$NIMBRA_SUPPORT_052" "$installed" || fail "the installed program is not 0.5.2"
[ "$(systemctl show -p ActiveState --value NimbraSupport.service)" = active ] || fail "the service did not start"
eventually 120 registered_as 1 0.5.2 || fail "the service's worker did not register as 0.5.2"

ipc() { ProgramData=/var/lib "$NIMBRA_DRIVER" ipc-call "$@" 2>>"$scratch/ipc.err"; }
state_ok() { ipc get_state | grep -q '"kind":"state"'; }
eventually 60 state_ok || fail "the worker does not answer get_state"
old_pid=$(systemctl show -p MainPID --value NimbraSupport.service)

# What the old worker logs until it ends, and the restart units the manager runs meanwhile.
: >"$scratch/logs"
(while :; do ipc get_logs >>"$scratch/logs" || true; sleep 0.05; done) &
watch_pids+=($!)
(while :; do
  systemctl list-units --all --plain --no-legend 'NimbraSupport-restart-*' >>"$scratch/restart-units" 2>/dev/null || true
  sleep 0.05
done) &
watch_pids+=($!)

# The workers of this sandbox (sandboxes running beside this one share the process list and
# the path, but not the mount namespace).
own_ns=$(readlink /proc/self/ns/mnt)
workers() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$own_ns" ] || continue
    [ "$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)" = "$installed --service-worker " ] && echo "${p#/proc/}"
  done
  return 0
}
# The old worker downloads into the machine's temporary folder, named after its process; the
# folder stays until a later start finds it old, so the test removes it.
for pid in $(workers); do update_dirs+=("/tmp/nimbra-update-0.6.0-$pid"); done
answer=$(ipc trigger_update) || fail "trigger_update was refused: $answer"
grep -q '"kind":"state"' <<<"$answer" || fail "trigger_update answered: $answer"

eventually 300 registered_as 2 0.6.0 || fail "no new worker registered as 0.6.0 (second register: '$(registered 2)')"
eventually 60 state_ok || fail "the new worker does not answer get_state"
for pid in "${watch_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
watch_pids=()

grep -q 'Dienst-Update auf v0.6.0 wird geladen' "$scratch/logs" || fail "the worker did not log the download"
cmp -s "$NIMBRA_SUPPORT_060" "$installed" || fail "the installed program is not 0.6.0"
grep -q 'NimbraSupport-restart-[0-9a-f]*\.service' "$scratch/restart-units" ||
  fail "the service was not restarted through a transient unit of the manager"
new_pid=$(systemctl show -p MainPID --value NimbraSupport.service)
[ "$new_pid" != 0 ] && [ "$new_pid" != "$old_pid" ] || fail "the service process was not replaced ($old_pid, $new_pid)"
[ "$(readlink "/proc/$new_pid/exe")" = "$installed" ] || fail "the service runs $(readlink "/proc/$new_pid/exe")"
[ "$(systemctl show -p ActiveState --value NimbraSupport.service)" = active ] || fail "the service is not active"
# The restart unit is done: none is left running or failed.
eventually 30 sh -c "! systemctl list-units --all --plain --no-legend 'NimbraSupport-restart-*' | grep -q ." ||
  fail "a restart unit stayed: $(systemctl list-units --all --plain --no-legend 'NimbraSupport-restart-*')"
# One worker runs, the new one; the old ended with its service.
one_worker() { [ "$(workers | wc -l)" = 1 ]; }
eventually 30 one_worker || fail "workers running: $(workers | tr '\n' ' ')"
# The new service's start removed the backup once the old processes had ended.
no_leftovers() { [ ! -e "$installed.old" ] && [ ! -e "$installed.new" ]; }
eventually 30 no_leftovers || fail "leftovers of the swap: $(ls "/opt/Nimbra Support")"
# Exactly two registers: the new worker does not update again.
sleep 2
[ "$(grep -ac ': register ' "$scratch/relay.out")" = 2 ] || fail "more than one update"
echo "service updated from 0.5.2 to 0.6.0 through $(grep -o 'NimbraSupport-restart-[0-9a-f]*\.service' \
  "$scratch/restart-units" | head -n 1)"

#!/usr/bin/env bash
# The supporter's gap of an update on Windows, under wine, beside bench/update_gap.mjs's
# Linux figure: the Windows build's update road tests, each round in a fresh wine server
# (scripts/test-windows), print from the relay's lines the old tunnel's end ("tunnel_ended")
# to the new version's "register":
#   - window: 0.5.2 in a temporary program folder, the relay's trigger_update, the swap of
#     both programs and 0.6.0's start (WindowUpdateRoad);
#   - service: 0.5.2 installed as the service, "install now" over the IPC, the worker's swap
#     and the service's restart through the manager until the new worker registers
#     (WindowsServiceUpdateRoad).
# Prints each round's figures, then the medians. Usage: bench/update_gap_windows.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
log=$(mktemp "${TMPDIR:-/tmp}/update-gap-windows.XXXXXX")
trap 'rm -f "$log"' EXIT
for round in $(seq "$rounds"); do
  : >"$log"
  scripts/test-windows -V -R "^(WindowUpdateRoad\.TheRelaysRequest|WindowsServiceUpdateRoad\.TheWorkerSwaps)" \
    >"$log" 2>&1 || { echo "round $round: a test failed (see scripts/test-windows)" >&2; continue; }
  window=$(sed -nE 's/.*update gap under wine \(tunnel_ended to the new register\): ([0-9]+) ms.*/\1/p' "$log" | tail -1)
  service=$(sed -nE 's/.*service update under wine:.*update gap \(tunnel_ended to the new register\) ([0-9]+) ms.*/\1/p' "$log" | tail -1)
  echo "round $round: window ${window:-?} ms, service ${service:-?} ms"
  echo "window $window" >>"$log.figures"
  echo "service $service" >>"$log.figures"
done
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "?"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
if [ -f "$log.figures" ]; then
  echo "update gap under wine, median of $rounds rounds: window $(awk '$1 == "window" && $2 != "" { print $2 }' "$log.figures" | median) ms, service $(awk '$1 == "service" && $2 != "" { print $2 }' "$log.figures" | median) ms"
  rm -f "$log.figures"
fi

#!/usr/bin/env bash
# Nimbra-Support.exe started with no arguments in a fresh wine prefix, where no WebView2
# runtime is installed: it shows its message box with the way to the runtime, and ends with
# exit code 1 once the user has closed it.
#   usage: product_without_runtime.sh NIMBRA_SUPPORT_EXE MESSAGE_BOX_CLOSER_EXE WORK_FOLDER
set -uo pipefail
program=$1 closer=$2
work=$(mktemp -d "$3/fresh-prefix.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d" LC_ALL=C.UTF-8
unset WEBVIEW2_BROWSER_EXECUTABLE_FOLDER WEBVIEW2_USER_DATA_FOLDER
wine=wine64
command -v wine64 >/dev/null || wine=/usr/lib/wine/wine64
finish() {
  # Only this prefix's server, which this script made.
  wineserver -k </dev/null >/dev/null 2>&1
  rm -rf "$work"
}
trap finish EXIT
wineboot -i </dev/null >/dev/null 2>&1
"$wine" "$program" </dev/null >"$work/program.log" 2>&1 &
pid=$!
"$wine" "$closer" "Nimbra Support" </dev/null >"$work/text" 2>"$work/closer.log"
found=$?
wait "$pid"
code=$?
echo "message box found: $found; its text:"
cat "$work/text"
echo "exit code: $code"
if [ "$found" != 0 ]; then cat "$work/program.log"; exit 1; fi
grep -q "Die Microsoft Edge WebView2 Runtime ist auf diesem Computer nicht installiert" "$work/text" || exit 1
grep -q "https://developer.microsoft.com/microsoft-edge/webview2/" "$work/text" || exit 1
[ "$code" = 1 ]

#!/usr/bin/env bash
# A Windows program imports only Windows' known DLLs, which the system takes from its own
# folder whatever the search order: any other DLL would be looked for first in the folder the
# program was started from, before its main restricts the search (which it does, with
# SetDefaultDllDirectories). Libraries loaded on first use (delay-imported) are not in the
# import table.
#   usage: program_imports.sh OBJDUMP PROGRAM...
set -uo pipefail
objdump=$1
shift
# The KnownDLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\
# KnownDLLs), and ntdll, which every process has loaded before its imports.
known=" advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt normaliz
        nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32 ntdll "
known=$(echo $known)
status=0
for program; do
  table=$("$objdump" -p "$program") || { echo "$program: no import table read"; status=1; continue; }
  imports=$(printf '%s\n' "$table" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  if [ -z "$imports" ]; then echo "$program: no imports found"; status=1; continue; fi
  echo "$program imports:" $imports
  for dll in $imports; do
    case " $known " in
      *" ${dll%.dll} "*) ;;
      *) echo "FAIL: $program imports $dll, which is no known DLL"; status=1 ;;
    esac
  done
  if ! grep -q '[[:space:]]SetDefaultDllDirectories$' <<<"$table"; then
    echo "FAIL: $program does not restrict its library search (no SetDefaultDllDirectories)"
    status=1
  fi
done
exit $status

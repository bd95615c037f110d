#!/bin/sh
# Runs a Windows program under wine: CTest's emulator for the Windows build (set by
# cmake/mingw-w64-x86_64.cmake). scripts/windows/test.sh provides the fresh WINEPREFIX; run by
# hand, export WINEPREFIX to a scratch directory first.
set -eu
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine_run.sh: WINEPREFIX is not set (use scripts/windows/test.sh)" >&2
  exit 2
fi
# Quiet, except that a DLL failing to load still says which.
export WINEDEBUG="${WINEDEBUG:--all,err+module}"
# No prompts to install the .NET and HTML runtimes: nothing here needs them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec wine "$@"

#!/usr/bin/env bash
# The windowed program under Wine, on the X server that wine-with-display started:
#  - a normal start builds the window and the tray icon, finds no WebView2 runtime and ends with
#    "Error: ..." and exit code 1 (a failed window or tray would be 101);
#  - start with Windows writes the HKCU Run value and takes it out again (read back with Wine's reg.exe);
#  - a copy started while another one runs hands over to it and ends with 0;
#  - "--nvidia-undo" without an NVIDIA driver gives the reason after "NVIDIA: " and ends with 0.
#
#   wine_shell_test.sh WINE_RUN QUORBLEND_EXE
set -euo pipefail
wine_run=$1
exe=$2

work=$(mktemp -d)
first=
cleanup() {
  if [[ -n $first ]]; then kill "$first" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { printf 'FALLO: %s\n' "$*" >&2; exit 1; }

# Wine sets LOCALAPPDATA itself, to the prefix's own folder: the program's data folder is there.
"$wine_run" cmd.exe /c exit >/dev/null 2>&1 || true
data="${QB_WINEPREFIX:?}/drive_c/users/$(id -un)/AppData/Local/Quorblend"
rm -rf "$data"
mkdir -p "$data"
QUORBLEND_UI_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export QUORBLEND_UI_PORT
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

config() { printf '%s\n' "$@" >"$data/config.ini"; }

# 1. Normal start with start_with_windows on: the web view's failure path, and the Run value.
config "start_with_windows=1" "host_enabled=0"
rc=0
timeout 120 "$wine_run" "$exe" >"$work/out1" 2>"$work/err1" || rc=$?
[[ $rc -eq 1 ]] || { cat "$work/out1" "$work/err1" >&2; fail "normal start ended with $rc, not 1"; }
grep -q '^Error: ' "$work/err1" || { cat "$work/err1" >&2; fail "no 'Error: ' line on standard error"; }
grep -q 'PÁNICO' "$work/out1" && fail "a panic was logged"
timeout 60 "$wine_run" reg query "$run_key" /v Quorblend >"$work/reg1" 2>&1 || { cat "$work/reg1" >&2; fail "the Run value is missing"; }
grep -q 'REG_SZ' "$work/reg1" || fail "the Run value is not REG_SZ"
grep -qi '"Z:\\.*\\quorblend\.exe" --tray' "$work/reg1" || { cat "$work/reg1" >&2; fail "the Run value does not name the program"; }

# 2. start_with_windows off: the next start takes the value out.
config "start_with_windows=0" "host_enabled=0"
rc=0
timeout 120 "$wine_run" "$exe" --tray >/dev/null 2>&1 || rc=$?
[[ $rc -eq 1 ]] || fail "hidden start ended with $rc, not 1"
if timeout 60 "$wine_run" reg query "$run_key" /v Quorblend >/dev/null 2>&1; then fail "the Run value is still there"; fi

# 3. One copy per UI port: the test entry runs the bridge without the window; a second start hands over.
QUORBLEND_TEST_NO_WINDOW=1 "$wine_run" "$exe" >"$work/out3" 2>&1 &
first=$!
for _ in $(seq 1 600); do
  grep -q "interfaz en http://127.0.0.1:$QUORBLEND_UI_PORT" "$work/out3" && break
  kill -0 "$first" 2>/dev/null || { cat "$work/out3" >&2; fail "the first copy ended"; }
  sleep 0.1
done
grep -q "interfaz en http://127.0.0.1:$QUORBLEND_UI_PORT" "$work/out3" || fail "the first copy's UI server never listened"
rc=0
timeout 120 "$wine_run" "$exe" >"$work/out4" 2>"$work/err4" || rc=$?
[[ $rc -eq 0 ]] || { cat "$work/out4" "$work/err4" >&2; fail "the second copy ended with $rc, not 0"; }
grep -q 'ya está en marcha' "$work/err4" || fail "the second copy did not hand over"
grep -q 'Error: ' "$work/err4" && fail "the second copy built a web view"
# 4. "--nvidia-undo" on a PC without the driver: one line with the reason, exit code 0, nothing started.
rc=0
timeout 120 "$wine_run" "$exe" --nvidia-undo >"$work/out5" 2>"$work/err5" || rc=$?
[[ $rc -eq 0 ]] || { cat "$work/out5" "$work/err5" >&2; fail "--nvidia-undo ended with $rc, not 0"; }
grep -q '^NVIDIA: no se pudo cargar nvapi64.dll: ' "$work/err5" || { cat "$work/err5" >&2; fail "--nvidia-undo did not give the reason"; }
grep -q 'interfaz en http' "$work/out5" "$work/err5" && fail "--nvidia-undo started the program"

echo "ok"

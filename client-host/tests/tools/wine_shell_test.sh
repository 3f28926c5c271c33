#!/usr/bin/env bash
# The windowed program under Wine, on the X server that wine-with-display started, started as a user
# would (no test-only variables):
#  - a normal start builds the window and the tray icon, finds the stand-in runtime that the registry
#    names (passing over one too old), hands it real environment options, cannot start it and stays:
#    the tray's window and the main window are on the X server, the desktop shows something, one
#    message box says why, and the page is opened in the default browser with the key in the address's
#    fragment only;
#  - a runtime folder named by the policy key whose stand-in serves: the environment and the controller
#    complete on the program's thread in the documented order, the filter comes before the navigation,
#    and the page is answered in-process with its key while a plain request still gets none;
#  - a runtime that never calls back: after the program's wait the page goes to the browser;
#  - a browser process that fails: the web view is made anew; after three new ones that failed too, the
#    page goes to the browser;
#  - the page's messages: a value that is not a text is passed over, the text "close" puts the window in
#    the tray with the web view hidden and its memory target low;
#  - every object the runtime handed out is released exactly once, once the program can no longer reach it,
#    and every call comes from the thread the runtime was started on;
#  - the process is per-monitor DPI aware (the manifest and the start-up call);
#  - start with Windows writes the HKCU Run value and takes it out again (read back with Wine's reg.exe);
#    a hidden start opens no browser;
#  - a copy started while another one runs hands over to it and ends with 0;
#  - "--nvidia-undo" without an NVIDIA driver gives the reason after "NVIDIA: " and ends with 0.
#
#   wine_shell_test.sh WINE_RUN QUORBLEND_EXE FAKE_RUNTIME_DLL
set -euo pipefail
wine_run=$1
exe=$2
fake_dll=$3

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

# Wine's browser launcher runs this recorder instead of a real browser.
cat >"$work/browser" <<EOS
#!/bin/sh
printf '%s\n' "\$@" >>"$work/opened"
EOS
chmod +x "$work/browser"
: >"$work/opened"
"$wine_run" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$work/browser" /f >/dev/null 2>&1 ||
  fail "Wine's browser list cannot be set"

# A run that failed half-way leaves its policy key in the prefix: the first cases need it gone.
"$wine_run" reg delete 'HKCU\Software\Policies\Microsoft\Edge\WebView2' /f >/dev/null 2>&1 || true

# A runtime folder named by the machine-wide client-state key, holding the stand-in client DLL, and an
# older one named by this user's key.
client_state='SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
runtime_dir="${QB_WINEPREFIX}/drive_c/qb-webview/Application/120.0.2210.91/EBWebView/x64"
mkdir -p "$runtime_dir" "${QB_WINEPREFIX}/drive_c/qb-webview/Application/85.0.564.44/EBWebView/x64"
cp "$fake_dll" "$runtime_dir/EmbeddedBrowserWebView.dll"
cp "$fake_dll" "${QB_WINEPREFIX}/drive_c/qb-webview/Application/85.0.564.44/EBWebView/x64/EmbeddedBrowserWebView.dll"
rm -f "$runtime_dir/EmbeddedBrowserWebView.dll.calls"
"$wine_run" reg add "HKLM\\SOFTWARE\\WOW6432Node\\${client_state#SOFTWARE\\}" /v EBWebView /t REG_SZ \
  /d 'C:\qb-webview\Application\120.0.2210.91' /f >/dev/null 2>&1 || fail "the machine-wide key cannot be set"
"$wine_run" reg add "HKCU\\$client_state" /v EBWebView /t REG_SZ /d 'C:\qb-webview\Application\85.0.564.44' /f \
  >/dev/null 2>&1 || fail "the user's key cannot be set"

# This run's page key. Each run makes its own, and the bridge writes it from its own thread, which may
# come after the window has served its page: the file is taken out before each start and waited for.
this_runs_key() {
  local k=
  for _ in $(seq 1 1200); do
    k=$(tr -d '\r\n' <"$data/ui-token.txt" 2>/dev/null || true)
    if [[ $k =~ ^[0-9a-f]{32}$ ]]; then
      printf '%s' "$k"
      return 0
    fi
    sleep 0.1
  done
  fail "no key in the token file"
}

# The program's standard error reaches its file through the Wine runner, which follows it, a little
# after its standard output: a line expected there is waited for.
# Waits up to 120 s for a pattern in a file.
wait_for() {
  for _ in $(seq 1 1200); do
    grep -q -- "$1" "$2" 2>/dev/null && return 0
    kill -0 "$running" 2>/dev/null || { cat "$work/out" "$work/err" >&2; fail "the program ended"; }
    sleep 0.1
  done
  cat "$2" >&2 || true
  fail "never seen in $2: $1"
}

# The program writes or takes out the Run value on a thread of its own, a moment after its start: waits
# up to 120 s for the value to be there (present) or gone (absent); the last answer is left in reg1.
wait_for_run_value() {
  local deadline=$((SECONDS + 120))
  while ((SECONDS < deadline)); do
    if timeout 60 "$wine_run" reg query "$run_key" /v Quorblend >"$work/reg1" 2>&1; then
      [[ $1 == present ]] && return 0
    elif grep -q 'Unable to find' "$work/reg1"; then
      [[ $1 == absent ]] && return 0
    fi
    sleep 0.2
  done
  return 1
}

# Starts the program in the background and waits for its shell to have given up on the web view.
running=
start_app() {
  rm -f "$data/ui-token.txt"
  "$wine_run" "$exe" "$@" >"$work/out" 2>"$work/err" &
  running=$!
  first=$running
  for _ in $(seq 1 1200); do
    grep -q 'la página se abre en el navegador' "$work/out" && return 0
    kill -0 "$running" 2>/dev/null || { cat "$work/out" "$work/err" >&2; fail "the program ended"; }
    sleep 0.1
  done
  cat "$work/out" "$work/err" >&2
  fail "the shell never reached its browser fall-back"
}
stop_app() {
  kill "$running" 2>/dev/null || true
  wait "$running" 2>/dev/null || true
  first=
}

# 1. Normal start with start_with_windows on (a value left by an earlier run of this test is taken out first).
"$wine_run" reg delete "$run_key" /v Quorblend /f >/dev/null 2>&1 || true
config "start_with_windows=1" "host_enabled=0"
start_app
grep -q 'PÁNICO' "$work/out" && fail "a panic was logged"
# The runtime named by the machine-wide key is the one tried.
wait_for '^Error: \[HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}\\EBWebView\] no hay entorno de WebView2: ' "$work/err"
grep -q 'WebView2 descartado: HKCU\\.*: versión 85.0.564.44 anterior a 86.0.616.0' "$work/out" ||
  { cat "$work/out" >&2; fail "the older runtime was not passed over"; }
calls="$runtime_dir/EmbeddedBrowserWebView.dll.calls"
grep -q '^check=1 type=0 options=1 handler=1 data=C:\\users\\.*\\Quorblend\\WebView2' "$calls" ||
  { cat "$calls" >&2 || true; fail "the stand-in runtime was not called as the loader would"; }
grep -q '^options own=ok foreign=refused target=86.0.616.0 language=[a-z][a-z].* arguments=--disable-features=msWebOOUI,msPdfOOUI.* --autoplay-policy=no-user-gesture-required$' "$calls" ||
  { cat "$calls" >&2; fail "the environment options are not the documented object with its values"; }
grep -qx 'handler own=ok foreign=refused' "$calls" || { cat "$calls" >&2; fail "the handler answers interfaces it has not got"; }
grep -qx 'apartment=sta' "$calls" || { cat "$calls" >&2; fail "the environment was not started on an STA thread"; }
grep -q 'ventana: DPI por monitor' "$work/out" || { grep 'ventana: DPI' "$work/out" >&2; fail "not per-monitor DPI aware"; }
# The browser got the page with the key in the fragment, the key the UI server wants.
for _ in $(seq 1 300); do [[ -s $work/opened ]] && break; sleep 0.1; done
key=$(this_runs_key)
grep -qx "http://127.0.0.1:$QUORBLEND_UI_PORT/#t=$key" "$work/opened" || { cat "$work/opened" >&2; fail "the browser was not opened on the page"; }
[[ $(wc -l <"$work/opened") -eq 1 ]] || fail "the browser was opened more than once"
# A plain request for the page gets it without the key, and framing is refused.
python3 - "$QUORBLEND_UI_PORT" "$key" <<'EOP' || fail "the page served to a plain request"
import sys, urllib.request
port, key = sys.argv[1], sys.argv[2]
with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30) as r:
    body = r.read().decode()
    assert "kjTransport" in body, "not the page"
    assert key not in body, "the key is in the page"
    assert r.headers["X-Frame-Options"] == "DENY", r.headers
    assert "frame-ancestors 'none'" in r.headers["Content-Security-Policy"], r.headers
EOP
# The X server holds the main window, the tray's notification window and the message box.
tree=$(xwininfo -root -tree)
grep -q '"Quorblend": ("quorblend.exe" "quorblend.exe")' <<<"$tree" || { echo "$tree" >&2; fail "no main window"; }
grep -q '"Wine System Tray"' <<<"$tree" || { echo "$tree" >&2; fail "no notification area window"; }
[[ $(grep -c '"Quorblend": ("quorblend.exe"' <<<"$tree") -ge 2 ]] || { echo "$tree" >&2; fail "no message box"; }
# The desktop as a picture: more than one shade.
size=$(xdpyinfo | sed -n 's/^ *dimensions: *\([0-9]*x[0-9]*\) pixels.*/\1/p')
ffmpeg -v error -f x11grab -video_size "$size" -i "$DISPLAY" -frames:v 1 -f rawvideo -pix_fmt gray "$work/desktop.gray" ||
  fail "no picture of the desktop"
python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); s=set(d); assert len(d) > 0 and len(s) > 2, len(s)' "$work/desktop.gray" ||
  fail "the desktop is blank"
wait_for_run_value present || { cat "$work/reg1" >&2; fail "the Run value is missing"; }
grep -q 'REG_SZ' "$work/reg1" || fail "the Run value is not REG_SZ"
grep -qi '"Z:\\.*\\quorblend\.exe" --tray' "$work/reg1" || { cat "$work/reg1" >&2; fail "the Run value does not name the program"; }
stop_app

# 2. start_with_windows off: the next start takes the value out; a hidden start opens no browser.
config "start_with_windows=0" "host_enabled=0"
: >"$work/opened"
start_app --tray
sleep 2
[[ -s $work/opened ]] && fail "a hidden start opened the browser"
wait_for_run_value absent || fail "the Run value is still there"
stop_app

# A runtime folder of fixed version named by this user's policy for the program, with a stand-in that
# does what its mode file says.
fixed_dir="${QB_WINEPREFIX}/drive_c/qb-fixed/EBWebView/x64"
mkdir -p "$fixed_dir"
cp "$fake_dll" "$fixed_dir/EmbeddedBrowserWebView.dll"
fixed_calls="$fixed_dir/EmbeddedBrowserWebView.dll.calls"
"$wine_run" reg add 'HKCU\Software\Policies\Microsoft\Edge\WebView2\BrowserExecutableFolder' /v quorblend.exe \
  /t REG_SZ /d 'C:\qb-fixed' /f >/dev/null 2>&1 || fail "the policy key cannot be set"
start_bare() {
  rm -f "$fixed_calls" "$fixed_dir"/EmbeddedBrowserWebView.dll.{page,headers,script}
  printf '%s\n' "$1" >"$fixed_dir/EmbeddedBrowserWebView.dll.mode"
  : >"$work/opened"
  rm -f "$data/ui-token.txt"
  "$wine_run" "$exe" >"$work/out" 2>"$work/err" &
  running=$!
  first=$running
}

# What the stand-in counted: no object released once too often or used after its release, no call from
# another thread; each object released exactly once where the program has let it go: all of them
# ("all"), or those of every environment but the last and every event's own objects ("earlier").
objects_released() {
  python3 - "$fixed_calls" "$1" <<'EOP' || { cat "$fixed_calls" >&2; fail "the runtime's objects were not each released once ($1)"; }
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
bad = [l for l in lines if l.startswith(("over-release ", "use-after-release ", "wrong-thread "))]
assert not bad, bad
made, released = {}, {}
for line in lines:
    m = re.fullmatch(r"made (\S+) gen=(\d+)", line)
    if m:
        made[m[1]] = int(m[2])
    m = re.fullmatch(r"released (\S+)", line)
    if m:
        released[m[1]] = released.get(m[1], 0) + 1
assert made, "no object was made"
last = max(made.values())
events = ("RequestArgs", "Request", "Response", "FailedArgs", "MessageArgs")
for name, generation in made.items():
    count = released.get(name, 0)
    assert count <= 1, f"{name} released {count} times"
    if sys.argv[2] == "all" or generation < last or name.split("#")[0] in events:
        assert count == 1, f"{name} (environment {generation}) never released"
EOP
}

# 3. The served web view.
config "start_with_windows=0" "host_enabled=0"
start_bare serve
wait_for 'interfaz: vista web con HKCU\\SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder\\quorblend.exe' "$work/out"
wait_for '^response http://kj.localhost/assets/__bg.jpg?x=1 status=200' "$fixed_calls"
grep -q 'Error: ' "$work/err" && { cat "$work/err" >&2; fail "the served web view was reported as failed"; }
python3 - "$fixed_calls" <<'EOP' || { cat "$fixed_calls" >&2; fail "the stand-in was not driven in the documented order"; }
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
def at(pattern):
    for i, line in enumerate(lines):
        if re.match(pattern, line):
            return i
    raise AssertionError("missing: " + pattern)
order = [at(r"check=1 type=1 options=1 handler=1 "), at(r"environment-completed thread=same$"),
         at(r"create-controller parent=1 thread=same$"), at(r"controller-completed thread=same$"),
         at(r"script bytes=[1-9]"), at(r"process-failed-handler$"), at(r"filter http://kj.localhost/\* context=0$"),
         at(r"request-handler$"), at(r"navigate http://kj.localhost/ filters=1 thread=same$"),
         at(r"response http://kj.localhost/ status=200 reason=OK bytes=[1-9][0-9]* thread=same$"),
         at(r"response http://kj.localhost/assets/__bg.jpg\?x=1 status=200 ")]
assert order == sorted(order), order
assert "setting IsZoomControlEnabled=0" in lines and "setting IsStatusBarEnabled=0" in lines, lines
EOP
key=$(this_runs_key)
grep -q "$key" "$fixed_dir/EmbeddedBrowserWebView.dll.page" || fail "the in-process page lacks its key"
grep -q 'kjTransport' "$fixed_dir/EmbeddedBrowserWebView.dll.page" || fail "the in-process answer is not the page"
grep -q '^Content-Type: text/html; charset=utf-8' "$fixed_dir/EmbeddedBrowserWebView.dll.headers" ||
  { cat "$fixed_dir/EmbeddedBrowserWebView.dll.headers" >&2; fail "the page's content type"; }
grep -q 'Content-Security-Policy: ' "$fixed_dir/EmbeddedBrowserWebView.dll.headers" || fail "the page's policy header"
grep -q "127.0.0.1:$QUORBLEND_UI_PORT/__err" "$fixed_dir/EmbeddedBrowserWebView.dll.script" || fail "the start-up script"
python3 - "$QUORBLEND_UI_PORT" "$key" <<'EOP' || fail "a plain request got the key"
import sys, urllib.request
port, key = sys.argv[1], sys.argv[2]
with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=30) as r:
    body = r.read().decode()
    assert "kjTransport" in body and key not in body
EOP
[[ -s $work/opened ]] && fail "the browser was opened although the web view runs"
objects_released earlier
stop_app

# 4. A runtime that never calls back: after the wait, the browser with the line and the message box.
start_bare silent
wait_for 'la página se abre en el navegador' "$work/out"
# The silent runtime's wait is the reported failure.
wait_for '^Error: \[HKCU\\SOFTWARE\\Policies\\.*\] WebView2 no respondió en 30 s' "$work/err"
grep -qx 'silent' "$fixed_calls" || fail "the silent stand-in was not the one started"
for _ in $(seq 1 300); do [[ -s $work/opened ]] && break; sleep 0.1; done
key=$(this_runs_key)
grep -qx "http://127.0.0.1:$QUORBLEND_UI_PORT/#t=$key" "$work/opened" ||
  fail "the browser was not opened after the wait"
stop_app

# 5. The browser process fails once: the old web view is closed and a new one serves the page.
start_bare crash
wait_for 'process-failed browser-exited' "$fixed_calls"
wait_for 'interfaz: se crea de nuevo la vista web' "$work/out"
for _ in $(seq 1 600); do
  [[ $(grep -c '^response http://kj.localhost/ status=200' "$fixed_calls") -ge 2 ]] && break
  sleep 0.1
done
[[ $(grep -c '^response http://kj.localhost/ status=200' "$fixed_calls") -ge 2 ]] ||
  { cat "$fixed_calls" >&2; fail "no new web view after the browser process failed"; }
grep -qx 'close' "$fixed_calls" || fail "the failed web view was not closed"
[[ $(grep -c 'interfaz: vista web con' "$work/out") -eq 2 ]] || fail "not two web views"
grep -q 'Error: ' "$work/err" && fail "the recreated web view was reported as failed"
objects_released earlier
stop_app

# 5b. Three browser processes fail, one after the other: each time a new web view, the fourth serves.
start_bare 'crash 3'
for _ in $(seq 1 1200); do
  [[ $(grep -c '^response http://kj.localhost/ status=200' "$fixed_calls" 2>/dev/null) -ge 4 ]] && break
  kill -0 "$running" 2>/dev/null || { cat "$work/out" "$work/err" >&2; fail "the program ended"; }
  sleep 0.1
done
[[ $(grep -c '^response http://kj.localhost/ status=200' "$fixed_calls") -ge 4 ]] ||
  { cat "$fixed_calls" >&2; fail "the fourth web view never served the page"; }
[[ $(grep -c 'interfaz: se crea de nuevo la vista web' "$work/out") -eq 3 ]] || { cat "$work/out" >&2; fail "not three new web views"; }
[[ $(grep -c 'interfaz: vista web con' "$work/out") -eq 4 ]] || fail "not four web views"
[[ $(grep -cx 'close' "$fixed_calls") -eq 3 ]] || fail "not each failed web view was closed"
grep -q 'Error: ' "$work/err" && { cat "$work/err" >&2; fail "three failures were reported as the end of the web view"; }
[[ -s $work/opened ]] && fail "the browser was opened although the fourth web view runs"
objects_released earlier
stop_app

# 5c. A fourth failure: the page goes to the browser, and the runtime is not started again.
start_bare 'crash 4'
wait_for 'la página se abre en el navegador' "$work/out"
# The fourth failure is the reported reason.
wait_for '^Error: el navegador de la vista web falló 4 veces' "$work/err"
[[ $(grep -c 'interfaz: se crea de nuevo la vista web' "$work/out") -eq 3 ]] || { cat "$work/out" >&2; fail "not three new web views before the browser"; }
[[ $(grep -c '^check=1 type=1 ' "$fixed_calls") -eq 4 ]] || { cat "$fixed_calls" >&2; fail "not four environments"; }
[[ $(grep -cx 'close' "$fixed_calls") -eq 4 ]] || fail "not each failed web view was closed"
for _ in $(seq 1 300); do [[ -s $work/opened ]] && break; sleep 0.1; done
key=$(this_runs_key)
grep -qx "http://127.0.0.1:$QUORBLEND_UI_PORT/#t=$key" "$work/opened" ||
  { cat "$work/opened" >&2; fail "the browser was not opened on the page after the fourth failure"; }
[[ $(wc -l <"$work/opened") -eq 1 ]] || fail "the browser was opened more than once"
objects_released all
stop_app

# 5d. The page's messages reach the window loop: "close" puts the window in the tray.
start_bare message
wait_for '^memory-target low ' "$fixed_calls"
wait_for 'interfaz: escondida' "$work/out"
python3 - "$fixed_calls" <<'EOP' || { cat "$fixed_calls" >&2; fail "the page's messages were not handled in order"; }
import re, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
def at(pattern, after=-1):
    for i, line in enumerate(lines):
        if i > after and re.fullmatch(pattern, line):
            return i
    raise AssertionError("missing after line %d: %s" % (after, pattern))
shown = at(r"memory-target normal thread=same", at(r"navigate .*"))
other = at(r'message \{"kind":"not-text"\} thread=same', shown)
refused = at(r"message-read MessageArgs#\d+ refused", other)
close = at(r'message "close" thread=same', refused)
read = at(r"message-read MessageArgs#\d+ text=close", close)
hidden = at(r"visible=0", read)
at(r"memory-target low thread=same", hidden)
EOP
[[ -s $work/opened ]] && fail "the browser was opened although the web view runs"
objects_released earlier
stop_app
"$wine_run" reg delete 'HKCU\Software\Policies\Microsoft\Edge\WebView2' /f >/dev/null 2>&1 || true

# 6. One copy per UI port: the test entry runs the bridge without the window; a second start hands over.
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
# 7. "--nvidia-undo" on a PC without the driver: one line with the reason, exit code 0, nothing started.
rc=0
timeout 120 "$wine_run" "$exe" --nvidia-undo >"$work/out5" 2>"$work/err5" || rc=$?
[[ $rc -eq 0 ]] || { cat "$work/out5" "$work/err5" >&2; fail "--nvidia-undo ended with $rc, not 0"; }
grep -q '^NVIDIA: no se pudo cargar nvapi64.dll: ' "$work/err5" || { cat "$work/err5" >&2; fail "--nvidia-undo did not give the reason"; }
grep -q 'interfaz en http' "$work/out5" "$work/err5" && fail "--nvidia-undo started the program"

echo "ok"

#!/usr/bin/env bash
# Runs a command with a private PulseAudio server that has one null sink, so the Windows audio tests
# under Wine have an output to play into and capture from. The server gets its own runtime folder (no
# other user of the machine is touched) and is stopped when the command ends. Where PulseAudio cannot
# start, the command runs anyway with QB_NULL_SINK=none, and the tests that need sound say so and skip.
#
#   null-sink-run.sh COMMAND [ARG...]
set -uo pipefail

runtime=$(mktemp -d "${TMPDIR:-/tmp}/qb-pulse.XXXXXX")
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT

export QB_NULL_SINK=none
if command -v pulseaudio >/dev/null 2>&1; then
  export PULSE_RUNTIME_PATH=$runtime PULSE_STATE_PATH=$runtime PULSE_CONFIG_PATH=$runtime
  socket=$runtime/native
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no --system=no \
    --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
    --load="module-null-sink sink_name=qb_null sink_properties=device.description=Altavoces-nulos rate=48000 channels=2" \
    --load="module-null-sink sink_name=qb_cable sink_properties=device.description=CABLE-Input rate=48000 channels=1" \
    >"$runtime/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    if PULSE_SERVER=unix:$socket pactl info >/dev/null 2>&1; then
      export PULSE_SERVER=unix:$socket QB_NULL_SINK=qb_null
      PULSE_SERVER=unix:$socket pactl set-default-sink qb_null >/dev/null 2>&1
      break
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
fi
if [[ $QB_NULL_SINK == none ]]; then
  echo "null-sink-run: PulseAudio did not start; the tests that need an audio output skip" >&2
  [[ -f $runtime/server.log ]] && sed 's/^/  pulseaudio: /' "$runtime/server.log" >&2
fi
"$@"

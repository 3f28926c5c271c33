#!/bin/bash
# Runs bench/video_session_bench with the host's media threads (the video thread, its encode and seal
# stages, the paced sender: every thread named "quorblend-video…", and the thread of the encoder-alone
# anchor, named alike) at a real-time priority, as Windows' multimedia scheduler lifts them above the
# machine's other work. The encoder's own worker threads, the rest of the bench and the receiver keep
# their priority. On a loaded machine this separates what the
# load adds from what the host's design does. Needs the right to set SCHED_FIFO from outside the
# bench's private network namespace (root), which the bench itself no longer has inside it.
#   bench/session_bench_media_rt.sh BUILD_DIR PRIORITY [google-benchmark arguments...]
# PRIORITY 0 runs the bench unchanged. Other QB_SESSION_BENCH_* variables pass through.
set -u
build=$1 prio=$2
shift 2
cd "$build/bench" || exit 1
unshare -rn bash -c 'ip link set lo up; exec ./video_session_bench "$@"' bench "$@" &
runner=$!
while kill -0 "$runner" 2>/dev/null; do
  if [ "$prio" != 0 ]; then
    for task in /proc/$runner/task/* $(for p in $(pgrep -P "$runner"); do echo /proc/$p/task/*; done); do
      [ -r "$task/comm" ] || continue
      case "$(cat "$task/comm" 2>/dev/null)" in
        quorblend-video*)
          chrt -p "${task##*/}" 2>/dev/null | grep -q FIFO || chrt -f -p "$prio" "${task##*/}" 2>/dev/null ;;
      esac
    done
  fi
  sleep 0.5
done
wait "$runner"

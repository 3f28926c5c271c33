#!/usr/bin/python3
"""Idle cost of the whole program on the simulated PC: no client, no phone, the window-less Linux build.

Starts the executable in a network namespace of its own (its streaming ports are fixed), waits for the
streaming host to listen, lets it settle, then reads the kernel's counters of the process and of every
thread over the measured span: CPU time (the scheduler's nanoseconds, and the clock ticks of the whole
process), wake-ups (voluntary context switches) and the resident size. Prints the whole process's share
of one core beside the target, then the threads by wake-ups.

    bench/idle_cpu.py --exe build/linux/client-host/quorblend [--seconds 60] [--settle 5]
"""
import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time

TARGET_PERCENT = 0.1


def in_own_namespace():
    return os.environ.get("QB_IDLE_NS") == "1"


def threads(pid):
    """{tid: (name, CPU ns, voluntary switches, involuntary switches)} of the process (the scheduler's own
    nanosecond count, finer than the clock ticks)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        out[tid] = (name, ns, int(status["voluntary_ctxt_switches"]), int(status["nonvoluntary_ctxt_switches"]))
    return out


def process_ticks(pid):
    """CPU clock ticks of the whole process, its ended threads included."""
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def cpu_ns(snapshot):
    return sum(ns for _, ns, _, _ in snapshot.values())


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="qb-idle-")
    env = dict(os.environ, LOCALAPPDATA=os.path.join(work, "appdata"), QUORBLEND_RENDEZVOUS="127.0.0.1:9")
    env.pop("QUORBLEND_UI_PORT", None)
    log_path = os.path.join(work, "out.log")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([args.exe], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(log_path, "rb") as f:
                if "host de streaming: escuchando".encode() in f.read():
                    break
            if proc.poll() is not None:
                sys.exit(f"the program ended with {proc.returncode}")
            time.sleep(0.1)
        else:
            sys.exit("the streaming host never listened")
        time.sleep(args.settle)
        hz = os.sysconf("SC_CLK_TCK")
        t0, before, start = process_ticks(proc.pid), threads(proc.pid), time.monotonic()
        time.sleep(args.seconds)
        t1, after, span = process_ticks(proc.pid), threads(proc.pid), time.monotonic() - start
        rss = resident_kib(proc.pid)
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(work, ignore_errors=True)

    # The live threads' nanoseconds (a thread that ended in between is in the clock ticks only).
    live = cpu_ns(after) - sum(before[tid][1] for tid in after if tid in before)
    percent = 100.0 * live / 1e9 / span
    print(f"idle over {span:.1f} s: {percent:.3f} % of one core (target {TARGET_PERCENT} %); clock ticks "
          f"{100.0 * (t1 - t0) / hz / span:.3f} % ({t1 - t0} of 1/{hz} s); resident {rss / 1024:.1f} MiB, "
          f"{len(after)} threads")
    by_name = collections.defaultdict(lambda: [0, 0, 0, 0])
    for tid, (name, ticks, vol, invol) in after.items():
        b = before.get(tid, (name, 0, 0, 0))
        row = by_name[name]
        row[0] += 1
        row[1] += ticks - b[1]
        row[2] += vol - b[2]
        row[3] += invol - b[3]
    print(f"{'thread':<18}{'count':>6}{'CPU %':>8}{'wake-ups/s':>12}{'preempted/s':>13}")
    for name, (count, ns, vol, invol) in sorted(by_name.items(), key=lambda kv: -kv[1][2]):
        print(f"{name:<18}{count:>6}{100.0 * ns / 1e9 / span:>8.3f}{vol / span:>12.1f}{invol / span:>13.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--settle", type=float, default=5)
    args = parser.parse_args()
    if not in_own_namespace():
        env = dict(os.environ, QB_IDLE_NS="1")
        os.execvpe("unshare", ["unshare", "--user", "--map-root-user", "--net", sys.executable, *sys.argv], env)
    measure(args)


if __name__ == "__main__":
    main()

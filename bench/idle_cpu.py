#!/usr/bin/python3
"""Idle cost of the whole program: no client, no phone. The window-less Linux build on the simulated PC,
or the Windows exe under Wine.

Starts the program in a network namespace of its own (its streaming ports are fixed), waits for the
streaming host to listen, lets it settle, then reads the kernel's counters of every process the start
left running and of each of their threads over the measured span: CPU time (the scheduler's
nanoseconds, and the clock ticks of the whole process), wake-ups (voluntary context switches) and the
resident size. Prints the program's share of one core, its wake-ups a second in all threads together and
its resident size beside the targets, then its threads by wake-ups.

Under Wine the exe runs with a Wine prefix of its own (made on first use, then reused; the program's data
folder in it is emptied before each run), as the session tests start it: by default the streaming host
without window, tray or web view; with --window the tray start a login does (`--tray`), on an X server
(Xvfb) the script starts. Wine's own processes (wineserver, services.exe, winedevice.exe, explorer.exe
...) are printed apart: they are there for every Windows program under Wine, not the program's own.
Every process the start leaves behind becomes the script's child (it is their subreaper), so only this
run's Wine processes are counted and ended. Each run first measures the anchor, a Windows program that
does nothing, the same way (--no-anchor skips it). Under Wine a wake-up is also every request a thread
makes to the Wine server (a blocking round trip on its pipe), so its figure is well above what the same
exe would show on Windows; WINEDEBUG=+server shows which of them are waits ("select").

    bench/idle_cpu.py --exe build/linux/client-host/quorblend [--seconds 60] [--settle 5] [--runs 1]
    bench/idle_cpu.py --exe build/windows/client-host/quorblend.exe [--window] [--prefix DIR]
"""
import argparse
import collections
import ctypes
import glob
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TARGET_PERCENT = 0.1
TARGET_WAKEUPS = 5.0
TARGET_RESIDENT_MIB = 80.0
LISTENING = "host de streaming: escuchando".encode()
PR_SET_CHILD_SUBREAPER = 36
# Under Wine, the anchor: a Windows program that does nothing (Wine's own cmd.exe waiting for a key), so
# what Wine and its processes cost by themselves is measured beside the program.
ANCHOR_EXE = "cmd.exe"
HERE = os.path.dirname(os.path.abspath(__file__))
WINESERVERS = ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver")


def in_own_namespace():
    return os.environ.get("QB_IDLE_NS") == "1"


def under_wine(args):
    return args.exe.lower().endswith(".exe")


def read(path):
    with open(path) as f:
        return f.read()


def descendants(root):
    """Pids of every live process below `root` (the script, their subreaper)."""
    parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = read(f"/proc/{entry}/stat")
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":  # an ended child not reaped yet
            parent[int(entry)] = int(fields[1])
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        kids = [c for c, pp in parent.items() if pp == p]
        out += kids
        todo += kids
    return out


def process_name(pid):
    """The program's file name: Wine's processes all run its loader, and a comm holds 15 characters."""
    try:
        cmd = read(f"/proc/{pid}/cmdline").split("\0")
    except OSError:
        return "?"
    name = read(f"/proc/{pid}/comm").strip()
    for word in cmd:
        base = word.replace("\\", "/").rsplit("/", 1)[-1]
        if base.lower().endswith(".exe"):
            return base
    return name


def threads(pid):
    """{tid: (name, CPU ns, voluntary switches, involuntary switches)} of the process (the scheduler's own
    nanosecond count, finer than the clock ticks)."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            stat = read(f"/proc/{pid}/task/{tid}/stat")
            status = dict(line.split(":", 1) for line in read(f"/proc/{pid}/task/{tid}/status").splitlines()
                          if ":" in line)
            ns = int(read(f"/proc/{pid}/task/{tid}/schedstat").split()[0])
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        out[tid] = (name, ns, int(status["voluntary_ctxt_switches"]), int(status["nonvoluntary_ctxt_switches"]))
    return out


def process_ticks(pid):
    """CPU clock ticks of the whole process, its ended threads included."""
    try:
        stat = read(f"/proc/{pid}/stat")
    except OSError:
        return 0
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def resident_kib(pid):
    try:
        for line in read(f"/proc/{pid}/status").splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def resident_parts(pid):
    """Resident KiB of the process by kind: its heap and other anonymous memory, mapped files, thread stacks."""
    parts = {}
    try:
        for line in read(f"/proc/{pid}/smaps_rollup").splitlines():
            key, _, value = line.partition(":")
            if key in ("Anonymous", "Rss"):
                parts[key] = int(value.split()[0])
    except OSError:
        return ""
    anon, rss = parts.get("Anonymous", 0), parts.get("Rss", 0)
    return f"anonymous {anon / 1024:.1f} MiB, mapped files {(rss - anon) / 1024:.1f} MiB"


def snapshot(pids):
    return {pid: (process_name(pid), process_ticks(pid), threads(pid)) for pid in pids}


class Program:
    """The program under test and what it needs: its data folder, under Wine the prefix and an X server."""

    def __init__(self, args, work, anchor=False):
        self.args = args
        self.work = work
        self.anchor = anchor
        self.log_path = os.path.join(work, "out.log")
        self.proc = None
        self.xvfb = None

    def exe_name(self):
        return ANCHOR_EXE if self.anchor else os.path.basename(self.args.exe)

    def start(self):
        env = dict(os.environ, QUORBLEND_RENDEZVOUS="127.0.0.1:9")
        env.pop("QUORBLEND_UI_PORT", None)
        if not under_wine(self.args):
            env["LOCALAPPDATA"] = os.path.join(self.work, "appdata")
            command = [self.args.exe]
        else:
            prefix = self.args.prefix
            env["QB_WINEPREFIX"] = prefix
            env.pop("WINEPREFIX", None)
            # A fresh program in a reused prefix: no identity, settings or log of an earlier run.
            for d in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "*", "Quorblend")):
                shutil.rmtree(d, ignore_errors=True)
            wine_run = os.path.join(HERE, "..", "cmake", "wine-run")
            if self.args.window:
                env["DISPLAY"] = self.start_xvfb()
            if self.anchor:
                command = [wine_run, ANCHOR_EXE, "/c", "pause"]
            elif self.args.window:
                command = [wine_run, self.args.exe, "--tray"]
            else:
                # The host without its window, tray and web view, as the session tests run it.
                env["QUORBLEND_TEST_NO_WINDOW"] = "1"
                command = [wine_run, self.args.exe]
        with open(self.log_path, "wb") as log:
            # The anchor waits for a key on a pipe that stays open and silent.
            self.proc = subprocess.Popen(command, stdin=subprocess.PIPE if self.anchor else subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT, env=env)

    def start_xvfb(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x720x24", "-nolisten",
                                      "tcp"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            sys.exit("Xvfb did not start")
        return ":" + number

    def wait_listening(self):
        if self.anchor:
            # Nothing to wait for but Wine's own start (the prefix's services come up beside it).
            deadline = time.monotonic() + 240
            while not any(process_name(pid) == ANCHOR_EXE for pid in descendants(os.getpid())):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    sys.exit("the anchor did not start")
                time.sleep(0.1)
            time.sleep(5)
            return
        deadline = time.monotonic() + (240 if under_wine(self.args) else 60)  # a new Wine prefix boots first
        while time.monotonic() < deadline:
            with open(self.log_path, "rb") as f:
                if LISTENING in f.read():
                    return
            if self.proc.poll() is not None:
                sys.exit(f"the program ended with {self.proc.returncode}")
            time.sleep(0.1)
        sys.exit("the streaming host never listened")

    def stop(self):
        if self.proc is not None and self.proc.stdin is not None:
            self.proc.stdin.close()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if under_wine(self.args):
            # This prefix's Wine server only, and wait until it and its processes have gone.
            server = next((s for s in WINESERVERS if os.access(s, os.X_OK)), shutil.which("wineserver"))
            if server:
                env = dict(os.environ, WINEPREFIX=self.args.prefix)
                for flag in ("-k", "-w"):
                    subprocess.run([server, flag], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=60)
        if self.xvfb is not None:
            self.xvfb.terminate()
            self.xvfb.wait()
        # What is still ours (it was left to the script as its subreaper) ends with the run.
        for pid in descendants(os.getpid()):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        while True:
            try:
                if os.waitpid(-1, os.WNOHANG) == (0, 0):
                    break
            except ChildProcessError:
                break


def measure(args, anchor=False):
    work = tempfile.mkdtemp(prefix="qb-idle-")
    program = Program(args, work, anchor)
    try:
        program.start()
        program.wait_listening()
        time.sleep(args.settle)
        before, start = snapshot(descendants(os.getpid())), time.monotonic()
        time.sleep(args.seconds)
        pids = descendants(os.getpid())
        after, span = snapshot(pids), time.monotonic() - start
        resident = {pid: resident_kib(pid) for pid in pids}
        main_pid = next((pid for pid in pids if after[pid][0] == program.exe_name()), None)
        parts = resident_parts(main_pid) if main_pid else ""
    finally:
        program.stop()
        shutil.rmtree(work, ignore_errors=True)
    if main_pid is None:
        sys.exit("the program was not found among the started processes")
    report(args, before, after, span, resident, main_pid, parts, anchor)


def totals(before, after, pid, span):
    """CPU % of one core (the live threads' nanoseconds: a thread that ended in between is in the clock ticks
    only), clock-tick CPU %, wake-ups a second of all its threads."""
    name, ticks, now = after[pid]
    _, ticks0, then = before.get(pid, (name, 0, {}))
    ns = sum(t[1] - then.get(tid, (None, 0, 0, 0))[1] for tid, t in now.items())
    vol = sum(t[2] - then.get(tid, (None, 0, 0, 0))[2] for tid, t in now.items())
    hz = os.sysconf("SC_CLK_TCK")
    return 100.0 * ns / 1e9 / span, 100.0 * (ticks - ticks0) / hz / span, ticks - ticks0, vol / span


def report(args, before, after, span, resident, main_pid, parts, anchor):
    hz = os.sysconf("SC_CLK_TCK")
    percent, tick_percent, ticks, wakeups = totals(before, after, main_pid, span)
    rss = resident[main_pid] / 1024
    where = "under Wine" if under_wine(args) else "on the simulated PC"
    if anchor:
        where = f"anchor ({ANCHOR_EXE} waiting for a key) " + where
    if under_wine(args):
        where += " with its window on Xvfb (--tray)" if args.window else " without window"
    print(f"idle {where} over {span:.1f} s: {percent:.3f} % of one core (target {TARGET_PERCENT} %), "
          f"{wakeups:.1f} wake-ups/s (target {TARGET_WAKEUPS:g}), resident {rss:.1f} MiB "
          f"(target {TARGET_RESIDENT_MIB:g}); clock ticks {tick_percent:.3f} % ({ticks} of 1/{hz} s); "
          f"{len(after[main_pid][2])} threads; {parts}")
    others = [pid for pid in after if pid != main_pid]
    if others:
        print(f"{'other process':<22}{'threads':>8}{'CPU %':>8}{'wake-ups/s':>12}{'resident MiB':>14}")
        sums = [0, 0.0, 0.0, 0.0]
        for pid in sorted(others, key=lambda p: after[p][0]):
            p, _, _, w = totals(before, after, pid, span)
            print(f"{after[pid][0]:<22}{len(after[pid][2]):>8}{p:>8.3f}{w:>12.1f}{resident[pid] / 1024:>14.1f}")
            sums[0] += len(after[pid][2])
            sums[1] += p
            sums[2] += w
            sums[3] += resident[pid] / 1024
        print(f"{'(all of them)':<22}{sums[0]:>8}{sums[1]:>8.3f}{sums[2]:>12.1f}{sums[3]:>14.1f}")
    by_name = collections.defaultdict(lambda: [0, 0, 0, 0])
    then = before.get(main_pid, (None, 0, {}))[2]
    for tid, (name, ns, vol, invol) in after[main_pid][2].items():
        b = then.get(tid, (name, 0, 0, 0))
        row = by_name[name]
        row[0] += 1
        row[1] += ns - b[1]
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
    parser.add_argument("--runs", type=int, default=1, help="starts of the program, one after the other")
    parser.add_argument("--window", action="store_true", help="under Wine: the tray start, on an X server")
    parser.add_argument("--no-anchor", action="store_true", help="under Wine: without the do-nothing program first")
    parser.add_argument("--prefix", help="under Wine: the Wine prefix (default: wineprefix-idle in the build folder)")
    args = parser.parse_args()
    args.exe = os.path.abspath(args.exe)
    if under_wine(args):
        if args.prefix is None:
            name = "wineprefix-idle-window" if args.window else "wineprefix-idle"
            args.prefix = os.path.join(os.path.dirname(os.path.dirname(args.exe)), name)
        args.prefix = os.path.abspath(args.prefix)
    if not in_own_namespace():
        env = dict(os.environ, QB_IDLE_NS="1")
        os.execvpe("unshare", ["unshare", "--user", "--map-root-user", "--net", sys.executable, *sys.argv], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Wine's server and services leave their starter: as the subreaper, the script gets them back.
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER) failed")
    for run in range(args.runs):
        if args.runs > 1:
            print(f"run {run + 1} of {args.runs}", flush=True)
        if under_wine(args) and not args.no_anchor:
            measure(args, anchor=True)
            sys.stdout.flush()
        measure(args)
        sys.stdout.flush()


if __name__ == "__main__":
    main()

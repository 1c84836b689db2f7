"""What the kernel counts for a running process and its threads: CPU, context
switches (voluntary and not) and proportional memory, summed over a process
tree where one program is many processes."""

import argparse
import os
import tempfile
import time

TICK = os.sysconf("SC_CLK_TCK")


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None


def _stat_fields(stat):
    """(name, fields after the name) of a /proc stat line."""
    return stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()


def tasks(pid):
    """{tid: (thread name, context switches so far, CPU seconds so far)} of one process."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return out
    for tid in tids:
        stat = _read(f"/proc/{pid}/task/{tid}/stat")
        status = _read(f"/proc/{pid}/task/{tid}/status")
        if stat is None or status is None:
            continue
        name, fields = _stat_fields(stat)
        switches = 0
        for line in status.splitlines():
            if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                switches += int(line.split()[1])
        out[int(tid)] = (name, switches, (int(fields[11]) + int(fields[12])) / TICK)
    return out


def tree(pid):
    """pid and every live descendant of it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        stat = _read(f"/proc/{entry}/stat")
        if stat is None:
            continue
        children.setdefault(int(_stat_fields(stat)[1][1]), []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def peak_rss_mb(pid):
    """The high-water mark of the process's resident memory since its exec
    (the rusage figure at exit also holds what the forking parent had resident)."""
    text = _read(f"/proc/{pid}/status")
    for line in (text or "").splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024.0
    return None


def status_mb(pid):
    """(VmHWM, VmRSS) in MB of a running process, or None for what cannot be read."""
    found = {}
    for line in (_read(f"/proc/{pid}/status") or "").splitlines():
        key, _, value = line.partition(":")
        if key in ("VmHWM", "VmRSS"):
            found[key] = int(value.split()[0]) / 1024.0
    return found.get("VmHWM"), found.get("VmRSS")


def open_fds(pid):
    """The descriptors a running process holds open, or None."""
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError):
        return None


def pss_mb(pid):
    text = _read(f"/proc/{pid}/smaps_rollup")
    for line in (text or "").splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1]) / 1024.0
    return 0.0


class Window:
    """Two snapshots of the threads of a set of processes: per-thread context
    switches a second, and the whole set's switches and CPU between them."""

    def __init__(self, pids):
        self.pids = pids  # a callable giving the pids to look at, read at each snapshot
        self.first = self.last = None

    def _snapshot(self):
        threads = {}
        for pid in self.pids():
            for tid, values in tasks(pid).items():
                threads[(pid, tid)] = values
        return time.monotonic(), threads

    def start(self):
        self.first = self._snapshot()

    def stop(self):
        self.last = self._snapshot()
        self.peak_rss = {pid: peak_rss_mb(pid) for pid in self.pids()}

    def part(self, pids):
        """The same window over some of its processes only."""
        keep = set(pids)
        w = Window(lambda: list(keep))
        w.first, w.last = [(at, {k: v for k, v in threads.items() if k[0] in keep})
                           for at, threads in (self.first, self.last)]
        w.peak_rss = {pid: mb for pid, mb in self.peak_rss.items() if pid in keep}
        return w

    def peak_rss_mb(self):
        """The largest resident high-water mark among the processes, at the window's end."""
        known = [mb for mb in self.peak_rss.values() if mb is not None]
        return max(known) if known else None

    @property
    def seconds(self):
        return self.last[0] - self.first[0]

    def _deltas(self):
        """{(pid, tid): (name, switches, cpu)} over the window; a thread that
        appeared inside it counts from zero."""
        before = self.first[1]
        out = {}
        for key, (name, switches, cpu) in self.last[1].items():
            _, s0, c0 = before.get(key, (name, 0, 0.0))
            out[key] = (name, switches - s0, cpu - c0)
        return out

    def switches_per_frame(self):
        """Context switches of every thread together per 10 ms of the window."""
        return sum(s for _, s, _ in self._deltas().values()) / (self.seconds * 100.0)

    def cpu_s(self):
        return sum(c for _, _, c in self._deltas().values())

    def cpu_by_name(self, count=6):
        """[(thread name, CPU seconds)] over the window, threads of one name summed."""
        by_name = {}
        for name, _, cpu in self._deltas().values():
            by_name[name] = by_name.get(name, 0.0) + cpu
        return sorted(by_name.items(), key=lambda kv: -kv[1])[:count]

    def top_threads(self, count=4):
        """[(thread name, switches a second)] of the threads that switched most."""
        ranked = sorted(self._deltas().values(), key=lambda v: -v[1])[:count]
        return [(name, switches / self.seconds) for name, switches, _ in ranked]


def window_bounds(starts, seconds, after_start, before_end, least=2.0):
    """(from, to) in monotonic time of a sampling window inside a call whose
    members started at `starts` and stay `seconds` each: from after_start s
    after the last start to before_end s before the first end, at least
    `least` s long when the call allows it."""
    end = min(starts) + seconds - before_end
    begin = min(max(starts) + after_start, end - least)
    return max(begin, max(starts)), end


def num(value, spec):
    """A figure for a table: "-" when there is none."""
    return "-" if value is None else format(value, spec)


def wait_until(deadline):
    """Sleeps until a monotonic deadline (the benchmark's own pacing, not a wait
    on another process)."""
    left = deadline - time.monotonic()
    if left > 0:
        time.sleep(left)


def run_alone(doc, run, unavailable, passed=lambda rows: True):
    """A comparator's own command line: one call of --seconds, its rows printed; 77
    when it cannot run here (the reason from `unavailable`), 1 when `passed` says no."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    args = parser.parse_args()
    reason = unavailable()
    if reason:
        print(f"skipped: {reason}")
        return 77
    with tempfile.TemporaryDirectory(prefix="zelko-bench-") as folder:
        rows = run(args.seconds, folder)
    for r in rows:
        print(r)
    return 0 if passed(rows) else 1


def builds_side_by_side(doc, kinds, seconds, one_call, unavailable):
    """The command line of a benchmark that runs each of `kinds` ((name, title)
    pairs) on this build and, with --before, on another beside it, in one run:
    `one_call(binary, seconds, kind, folder)` gives a call's figures. Returns
    (args, rows of (kind, title, build, figures), the load average at the start),
    or an exit status (77 when it cannot run here)."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--zelko-call", required=True, help="path of the zelko-call binary")
    parser.add_argument("--before", help="another zelko-call build to run beside it")
    parser.add_argument("--seconds", type=int, default=seconds, help=f"bob's call length (default {seconds})")
    parser.add_argument("--only", choices=[k for k, _ in kinds], action="append", help="run only these cases")
    parser.add_argument("--keep", help="keep the calls' logs in this folder")
    args = parser.parse_args()
    reason = unavailable()
    if reason:
        print(f"skipped: {reason}")
        return 77
    builds = [("this build", args.zelko_call)] + ([("--before", args.before)] if args.before else [])
    chosen = [(k, t) for k, t in kinds if not args.only or k in args.only]
    load_at_start = os.getloadavg()[0]
    rows = []
    with tempfile.TemporaryDirectory(prefix="zelko-bench-") as scratch:
        folder = args.keep or scratch
        for kind, title in chosen:
            for build, binary in builds:
                print(f"running: {title}, {build}", flush=True)
                sub = os.path.join(folder, f"{kind.replace(' ', '-')}-{len(rows)}")
                os.makedirs(sub)
                rows.append((kind, title, build, one_call(binary, args.seconds, kind, sub)))
    return args, rows, load_at_start

#!/usr/bin/python3
"""A server that names many users, side by side in one run: a call of two
zelko-call members (ann and bob, each in its own network namespace, a private
PulseAudio) while the chat server's test hooks tell ann, and only her, of users
no one is:
  flap      100,000 rosters, each naming one new id ahead of her for a moment,
            then the true roster again, as fast as the server sends them;
  waves     six waves of 1,000 such ids, a few seconds apart (her resident
            memory after each wave);
  after     one roster of 50,000 more members after her, for the whole call;
  ahead     the same 50,000 ahead of her (members she would call).
Per run: ann's peak resident memory (VmHWM), what is resident a few seconds
before her end (VmRSS), her CPU (user + system) and most open descriptors, her
log lines and the longest one, her "peer summary" rows, the rosters the server
sent, both verdicts, and the packets a second bob got from ann (over the call
once the hooks began, and the worst 5 s). --before BIN runs the same calls on
another build beside them.

Run as root: /usr/bin/python3 bench/roster_flood_bench.py --zelko-call BIN [--before BIN] [--seconds 40]
(or ninja roster_flood_bench).
"""

import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness.call import CallRig  # noqa: E402
from harness.netns import unavailable_reason  # noqa: E402
from harness.zelko import CallResult  # noqa: E402
from proc_sample import builds_side_by_side, num, open_fds, status_mb  # noqa: E402

GOAL_PEAK_MB = 64.0
GOAL_FINAL_MB = 40.0
GOAL_LINES = 5000
GOAL_LONGEST = 64 << 10
GOAL_ROWS = 70
GOAL_PACKETS = 40.0
LINGER = 3  # ann stays this much longer than bob
FINAL_BEFORE_END = 3.0  # s before ann's end: her resident memory after the hooks
FIRST_ID = 500000
WAVES = 6
WAVE = 1000
WAVE_REST = 3.0


def proc_figures(pid):
    """(VmHWM MB, VmRSS MB, open descriptors) of a running process; None for what cannot be read."""
    return (*status_mb(pid), open_fds(pid))


class Sampler(threading.Thread):
    """The most descriptors a process held, sampled every 0.2 s."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.most_fds = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            _, _, fds = proc_figures(self.pid)
            if fds is None:
                return
            self.most_fds = max(self.most_fds, fds)
            time.sleep(0.2)


def packet_rates(bob, start_t):
    """(mean, worst 5 s) packets a second bob got from ann from t >= start_t, by his "report" lines."""
    points = [(r["t"], r["received"]) for r in bob.reports("ann")
              if isinstance(r.get("t"), int) and isinstance(r.get("received"), int) and r["t"] >= start_t]
    if len(points) < 2:
        return None, None
    (t0, r0), (t1, r1) = points[0], points[-1]
    mean = (r1 - r0) / (t1 - t0) if t1 > t0 else None
    worst = None
    for i, (ta, ra) in enumerate(points):
        for tb, rb in points[i + 1:]:
            if tb - ta >= 5:
                rate = (rb - ra) / (tb - ta)
                worst = rate if worst is None else min(worst, rate)
                break
    return mean, worst


def start_hooks(rig, kind):
    """Starts the scenario; returns the waves' resident figures list (filled for "waves")."""
    control = lambda hook, body: rig.server.control(rig.layout, hook, dict(body, user="ann"))  # noqa: E731
    if kind == "flap":
        control("flap", {"count": 100000, "first": FIRST_ID, "ahead": True})
    elif kind in ("after", "ahead"):
        control("phantoms", {"count": 50000, "first": FIRST_ID, "ahead": kind == "ahead"})


def run_waves(rig, pid, until):
    """Six waves of new ids; ann's VmRSS after each, once it has settled a little."""
    after = []
    for wave in range(WAVES):
        if time.monotonic() > until:
            break
        before = rig.server.control(rig.layout, "state")["flapped"]
        rig.server.control(rig.layout, "flap", {"user": "ann", "count": WAVE, "first": FIRST_ID + wave * WAVE,
                                                "ahead": True})
        while rig.server.control(rig.layout, "state")["flapped"] < before + WAVE and time.monotonic() < until:
            time.sleep(0.2)
        time.sleep(WAVE_REST)
        after.append(proc_figures(pid)[1])
    return after


def one_call(binary, seconds, kind, folder):
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        rig.prepare("ann", "bob")
        ann = rig.start_zelko("ann", seconds + LINGER, tone=440, extra=["--expect-peers", "1"], wav=False,
                              env={"ZELKO_LOG": "info"})
        started = time.monotonic()
        rig.wait_in_room(1)
        rig.start_zelko("bob", seconds, tone=660, extra=["--expect-peers", "1"], wav=False)
        rig.wait_in_room(2)
        if not ann.proc.wait_for_output("link=connected", 20, stream="err"):
            raise SystemExit(f"ann never connected:\n{ann.proc.tail()}")
        hooks_t = int(time.monotonic() - started)
        sampler = Sampler(ann.proc.pid)
        sampler.start()
        final_at = started + seconds + LINGER - FINAL_BEFORE_END
        waves = []
        if kind == "waves":
            waves = run_waves(rig, ann.proc.pid, final_at)
        else:
            start_hooks(rig, kind)
        time.sleep(max(0.0, final_at - time.monotonic()))
        peak, final, _ = proc_figures(ann.proc.pid)
        done = ann.proc.wait_with_usage(seconds + 120)
        sampler.done.set()
        if done is None:
            raise SystemExit(f"ann did not end:\n{ann.proc.tail()}")
        state = rig.server.control(rig.layout, "state")
        ann_result = CallResult(done[0], ann.proc.out() + ann.proc.err())
        bob_result = rig.zelko_result("bob", 60)
    lines = ann_result.text.splitlines()
    mean, worst = packet_rates(bob_result, hooks_t)
    return {"peak_mb": peak, "final_mb": final, "cpu_s": done[1].ru_utime + done[1].ru_stime,
            "fds": sampler.most_fds, "lines": len(lines), "longest": max((len(l.encode()) for l in lines), default=0),
            "rows": len(ann_result.peer_rows), "sent": state["flapped"], "waves": waves,
            "mean_pps": mean, "worst_pps": worst, "ann": ann_result.verdict, "bob": bob_result.verdict}


KINDS = [("flap", "100,000 passing ids ahead"), ("waves", f"{WAVES} waves of {WAVE:,} ids"),
         ("after", "50,000 more members after her"), ("ahead", "50,000 more members ahead")]


def main():
    ran = builds_side_by_side(__doc__, KINDS, 40, one_call, unavailable_reason)
    if isinstance(ran, int):
        return ran
    args, rows, load_at_start = ran
    print(f"\nroster flood benchmark, {args.seconds} s calls, load average {load_at_start:.1f} at the start and "
          f"{os.getloadavg()[0]:.1f} at the end on {os.cpu_count()} cores; the hooks name users to ann only; "
          "CPU: ann's, user + system; packets: bob's from ann a second, mean / worst 5 s")
    print(f"\n{'case':<32} {'build':<11} {'peak MB':>8} {'final MB':>9} {'CPU s':>6} {'fds':>5} {'lines':>7} "
          f"{'longest':>8} {'rows':>6} {'rosters':>8} {'packets/s':>11}  verdicts ann / bob")
    for kind, title, build, r in rows:
        pps = f"{num(r['mean_pps'], '.0f')} / {num(r['worst_pps'], '.0f')}"
        print(f"{title:<32} {build:<11} {num(r['peak_mb'], '.1f'):>8} {num(r['final_mb'], '.1f'):>9} "
              f"{r['cpu_s']:>6.1f} {r['fds']:>5} {r['lines']:>7} {r['longest']:>8} {r['rows']:>6} {r['sent']:>8} "
              f"{pps:>11}  {r['ann']} / {r['bob']}")
        if r["waves"]:
            print(f"{'':<32} {build:<11} resident after each wave: "
                  + ", ".join(num(mb, ".1f") for mb in r["waves"]) + " MB")
    ours = [r for _, _, build, r in rows if build == "this build"]
    worst = lambda key, default: max((r[key] if r[key] is not None else default) for r in ours)  # noqa: E731
    lowest_pps = min((r["worst_pps"] if r["worst_pps"] is not None else 0.0) for r in ours)
    passed = all(r["ann"] == "PASS" and r["bob"] == "PASS" for r in ours)
    print("\ngoals (this build, the worst case)")
    for text, met in (
            (f"peak RSS < {GOAL_PEAK_MB:g} MB: {worst('peak_mb', float('inf')):.1f} MB",
             worst("peak_mb", float("inf")) < GOAL_PEAK_MB),
            (f"resident at the end < {GOAL_FINAL_MB:g} MB: {worst('final_mb', float('inf')):.1f} MB",
             worst("final_mb", float("inf")) < GOAL_FINAL_MB),
            (f"log lines < {GOAL_LINES}: {worst('lines', 0)}", worst("lines", 0) < GOAL_LINES),
            (f"no line over {GOAL_LONGEST} bytes: {worst('longest', 0)}", worst("longest", 0) <= GOAL_LONGEST),
            (f"rows <= {GOAL_ROWS}: {worst('rows', 0)}", worst("rows", 0) <= GOAL_ROWS),
            (f"bob gets >= {GOAL_PACKETS:g} packets a second over any 5 s: {lowest_pps:.0f}",
             lowest_pps >= GOAL_PACKETS),
            ("every call passes", passed)):
        print(f"  {'met     ' if met else 'NOT MET '}{text}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())

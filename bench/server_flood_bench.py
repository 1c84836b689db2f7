#!/usr/bin/python3
"""Memory under a server's flood, side by side in one run: a call of two
zelko-call members (ann and bob, each in its own network namespace, a private
PulseAudio) without a flood, then the same call while the chat server sends
ann offers of many MiB "from" users outside the room, in bursts (120 of 15 MiB,
then 150 of 8 MiB). Per run: ann's peak resident memory (VmHWM) and what is
resident a few seconds before her end, once the flood is over (VmRSS), both
verdicts, her CPU, the refusal lines in her log and how long the flood took;
then the goals. --before BIN adds the call without a flood and with the 15 MiB
flood on another build, beside them.

Run as root: /usr/bin/python3 bench/server_flood_bench.py --zelko-call BIN [--seconds 60]
(or ninja server_flood_bench).
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness.call import CallRig  # noqa: E402
from harness.netns import unavailable_reason  # noqa: E402
from harness.zelko import CallResult  # noqa: E402
from proc_sample import num, status_mb  # noqa: E402

GOAL_PEAK_MB = 64.0
GOAL_FINAL_MB = 40.0
LINGER = 3  # ann stays this much longer than bob
FINAL_BEFORE_END = 3.0  # s before ann's end: the resident figure after the flood
SENDERS = [90001, 90002, 90003]
REFUSED = "signalling text over its size limit; refused"


def one_call(binary, seconds, flood, folder):
    """One call; flood is None or {"count", "bytes", "burst", "pause"}."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann = rig.start_zelko("ann", seconds + LINGER, tone=440, extra=["--expect-peers", "1"], wav=False)
        started = time.monotonic()
        rig.wait_in_room(1)
        rig.start_zelko("bob", seconds, tone=660, extra=["--expect-peers", "1"], wav=False)
        rig.wait_in_room(2)
        if not ann.proc.wait_for_output("sending audio", 20, stream="err"):
            raise SystemExit(f"ann never sent audio:\n{ann.proc.tail()}")
        flood_s = None
        if flood:
            begun = time.monotonic()
            rig.server.control(rig.layout, "flood", dict(flood, user="ann", senders=SENDERS))
            while rig.server.control(rig.layout, "state")["flooded"] < flood["count"]:
                if not ann.proc.running():
                    break
                time.sleep(0.5)
            flood_s = time.monotonic() - begun
        time.sleep(max(0.0, started + seconds + LINGER - FINAL_BEFORE_END - time.monotonic()))
        peak, final = status_mb(ann.proc.pid)
        flooded = rig.server.control(rig.layout, "state")["flooded"]
        done = ann.proc.wait_with_usage(seconds + 60)
        if done is None:
            raise SystemExit(f"ann did not end:\n{ann.proc.tail()}")
        ann_result = CallResult(done[0], ann.proc.out() + ann.proc.err())
        bob_result = rig.zelko_result("bob", 30)
    return {"peak_mb": peak, "final_mb": final, "cpu_s": done[1].ru_utime + done[1].ru_stime,
            "ann": ann_result.verdict, "bob": bob_result.verdict,
            "refusals": len(ann_result.events(REFUSED, "WARN")), "flooded": flooded, "flood_s": flood_s}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelko-call", required=True, help="path of the zelko-call binary")
    parser.add_argument("--seconds", type=int, default=60, help="bob's call length (default 60)")
    parser.add_argument("--before", help="another zelko-call build to flood beside it")
    args = parser.parse_args()
    reason = unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return 77
    big = {"count": 120, "bytes": 15 << 20, "burst": 20, "pause": 3}
    mid = {"count": 150, "bytes": 8 << 20, "burst": 25, "pause": 3}
    plan = [("no flood", args.zelko_call, None),
            ("120 offers of 15 MiB", args.zelko_call, big),
            ("150 offers of 8 MiB", args.zelko_call, mid)]
    if args.before:
        plan += [("no flood, --before build", args.before, None),
                 ("120 offers of 15 MiB, --before build", args.before, big)]
    load_at_start = os.getloadavg()[0]
    rows = []
    with tempfile.TemporaryDirectory(prefix="zelko-bench-") as folder:
        for i, (title, binary, flood) in enumerate(plan):
            print(f"running: {title}", flush=True)
            sub = os.path.join(folder, str(i))
            os.makedirs(sub)
            rows.append((title, one_call(binary, args.seconds, flood, sub)))
    print(f"\nserver flood benchmark, {args.seconds} s calls, load average {load_at_start:.1f} at the start and "
          f"{os.getloadavg()[0]:.1f} at the end on {os.cpu_count()} cores; ann is flooded, from users outside the room; CPU: ann's, user + system")
    print(f"\n{'run':<38} {'peak MB':>8} {'final MB':>9} {'CPU s':>6} {'sent':>5} {'flood s':>8} "
          f"{'refusal lines':>14}  verdicts ann / bob")
    for title, r in rows:
        print(f"{title:<38} {num(r['peak_mb'], '.1f'):>8} {num(r['final_mb'], '.1f'):>9} {r['cpu_s']:>6.2f} "
              f"{r['flooded']:>5} {num(r['flood_s'], '.1f'):>8} {r['refusals']:>14}  {r['ann']} / {r['bob']}")
    ours = [r for title, r in rows[1:3]]
    peak = max(r["peak_mb"] or float("inf") for r in ours)
    final = max(r["final_mb"] or float("inf") for r in ours)
    passed = all(r["ann"] == "PASS" and r["bob"] == "PASS" for _, r in rows[:3])
    print("\ngoals")
    for text, met in ((f"peak RSS under the flood < {GOAL_PEAK_MB:g} MB: worst {peak:.1f} MB", peak < GOAL_PEAK_MB),
                      (f"resident after the flood < {GOAL_FINAL_MB:g} MB: worst {final:.1f} MB",
                       final < GOAL_FINAL_MB),
                      ("every call passes", passed)):
        print(f"  {'met     ' if met else 'NOT MET '}{text}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())

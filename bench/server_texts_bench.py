#!/usr/bin/python3
"""A server whose texts and lists are of hostile length, side by side in one run:
a call of two zelko-call members (ann and bob, each in its own network namespace,
a private PulseAudio) while the chat server gives ann, and only her,
  names     40 more members after her, each told in a presence frame with a user
            name of 4 MiB;
  errors    20 error frames with a message of 1 MiB and 20 with a code of 1 MiB;
  ice 4     a ready naming 4 STUN servers, none of which answers (the comparator
            of the two below; both members use the ready's servers, no --stun);
  ice 5000  a ready naming 5,000 of them as 5,000 entries;
  ice urls  a ready naming 5,000 of them as one entry of 5,000 URLs.
Per run: ann's peak resident memory (VmHWM, read until her end), what is
resident a few seconds before her end (VmRSS), her log lines and bytes (at info)
and the longest line, the UDP datagrams she sent (an nftables counter in her
namespace), and both verdicts. --before BIN runs the same calls on another build
beside them.

Run as root: /usr/bin/python3 bench/server_texts_bench.py --zelko-call BIN [--before BIN] [--seconds 30]
(or ninja server_texts_bench).
"""

import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness.call import CallRig  # noqa: E402
from harness.netns import run, unavailable_reason  # noqa: E402
from harness.zelko import CallResult  # noqa: E402
from proc_sample import builds_side_by_side, num, status_mb  # noqa: E402

GOAL_PEAK_MB = 64.0
GOAL_FINAL_MB = 40.0
GOAL_LOG_BYTES = 4 << 20
GOAL_LONGEST = 64 << 10
GOAL_ICE_LINES = 300
GOAL_DATAGRAMS = 3.0  # times the datagrams of the call whose server names 4 STUN servers
LINGER = 3  # ann stays this much longer than bob
FINAL_BEFORE_END = 3.0  # s before ann's end: her resident memory once the server is done
NOWHERE_PORT = 40000  # STUN "servers" on the public address where nothing listens
MANY = 5000


class UdpSent:
    """An nftables counter of the UDP datagrams a host sends (name lookups aside)."""

    def __init__(self, host):
        self.host = host
        rules = ("table ip bench_sent {\n  chain output {\n    type filter hook output priority filter; policy accept;\n"
                 "    udp dport != 53 counter\n  }\n}\n")
        run("ip", "netns", "exec", host.ns, "nft", "-f", "-", input_text=rules)

    def packets(self):
        listed = run("ip", "netns", "exec", self.host.ns, "nft", "list", "table", "ip", "bench_sent").stdout
        m = re.search(r"counter packets (\d+)", listed)
        return int(m.group(1)) if m else 0


def verdict_of(proc, status):
    """The verdict without reading a log that may be hundreds of MB into one text."""
    with open(proc.err_path, "rb") as f:
        f.seek(max(0, os.path.getsize(proc.err_path) - (64 << 10)))
        tail = f.read().decode(errors="replace")
    return CallResult(status, tail).verdict


def one_call(binary, seconds, kind, folder):
    with CallRig(folder, binary, users=("ann", "bob"), turn=not kind.startswith("ice")) as rig:
        rig.prepare("ann", "bob")
        counter = UdpSent(rig.host("ann"))
        control = lambda hook, body: rig.server.control(rig.layout, hook, body)  # noqa: E731
        nowhere = {"host": rig.server.host, "port": NOWHERE_PORT}
        if kind == "ice 4":
            control("ice", dict(nowhere, count=4))
        elif kind == "ice 5000":
            control("ice", dict(nowhere, user="ann", count=MANY, form="entries"))
        elif kind == "ice urls":
            control("ice", dict(nowhere, user="ann", count=MANY, form="urls"))
        stun = not kind.startswith("ice")
        if kind.startswith("ice"):
            control("ice", dict(nowhere, user="bob", count=4))
        ann = rig.start_zelko("ann", seconds + LINGER, tone=440, extra=["--expect-peers", "1"], wav=False,
                              env={"ZELKO_LOG": "info"}, stun=stun)
        started = time.monotonic()
        rig.wait_in_room(1)
        rig.start_zelko("bob", seconds, tone=660, extra=["--expect-peers", "1"], wav=False, stun=stun)
        rig.wait_in_room(2)
        if not ann.proc.wait_for_output("link=connected", 20, stream="err"):
            raise SystemExit(f"ann never connected:\n{ann.proc.tail()}")
        if kind == "names":
            control("names", {"user": "ann", "count": 40, "bytes": 4 << 20})
        elif kind == "errors":
            for field in ("message", "code"):
                control("errors", {"user": "ann", "count": 20, "bytes": 1 << 20, "field": field})
        # Her own high-water mark, read while she runs: the kernel's figure at exit also
        # holds what this script had resident when it started her.
        final_at = started + seconds + LINGER - FINAL_BEFORE_END
        peak, final = None, None
        while time.monotonic() < started + seconds + 120:
            hwm, rss = status_mb(ann.proc.pid)
            if hwm is None:  # she has ended (a process that has exited shows none)
                break
            peak = hwm
            if final is None and time.monotonic() >= final_at:
                final = rss
            time.sleep(0.2)
        done = ann.proc.wait_with_usage(seconds + 120)
        if done is None:
            raise SystemExit(f"ann did not end:\n{ann.proc.tail()}")
        sent = counter.packets()
        bob_status = rig.members["bob"].proc.wait(60)
        bob_verdict = verdict_of(rig.members["bob"].proc, bob_status)
        lines, size, longest = ann.proc.log_figures()
        ann_verdict = verdict_of(ann.proc, done[0])
    return {"peak_mb": peak, "final_mb": final, "lines": lines, "bytes": size,
            "longest": longest, "sent": sent, "ann": ann_verdict, "bob": bob_verdict}


KINDS = [("names", "40 members, names of 4 MiB"), ("errors", "40 error frames of 1 MiB"),
         ("ice 4", "4 STUN servers"), ("ice 5000", "5,000 STUN servers, entries"),
         ("ice urls", "5,000 STUN servers, URLs")]


def main():
    ran = builds_side_by_side(__doc__, KINDS, 30, one_call, unavailable_reason)
    if isinstance(ran, int):
        return ran
    args, rows, load_at_start = ran
    print(f"\nserver texts benchmark, {args.seconds} s calls, load average {load_at_start:.1f} at the start and "
          f"{os.getloadavg()[0]:.1f} at the end on {os.cpu_count()} cores; the server's hostile texts and lists "
          "go to ann only; her figures")
    print(f"\n{'case':<30} {'build':<11} {'peak MB':>8} {'final MB':>9} {'lines':>7} {'log bytes':>11} "
          f"{'longest':>10} {'datagrams':>10}  verdicts ann / bob")
    for kind, title, build, r in rows:
        print(f"{title:<30} {build:<11} {num(r['peak_mb'], '.1f'):>8} {num(r['final_mb'], '.1f'):>9} "
              f"{r['lines']:>7} {r['bytes']:>11} {r['longest']:>10} {r['sent']:>10}  {r['ann']} / {r['bob']}")
    ours = {kind: r for kind, _, build, r in rows if build == "this build"}
    goals = []
    for kind in ("names", "errors"):
        if kind in ours:
            r = ours[kind]
            goals.append((f"{kind}: log < {GOAL_LOG_BYTES} bytes, no line over {GOAL_LONGEST}: "
                           f"{r['bytes']} bytes, longest {r['longest']}",
                           r["bytes"] < GOAL_LOG_BYTES and r["longest"] <= GOAL_LONGEST))
    if "names" in ours:
        r = ours["names"]
        goals.append((f"names: peak RSS < {GOAL_PEAK_MB:g} MB and < {GOAL_FINAL_MB:g} MB at the end: "
                      f"{num(r['peak_mb'], '.1f')} / {num(r['final_mb'], '.1f')} MB",
                      (r["peak_mb"] or float("inf")) < GOAL_PEAK_MB
                      and (r["final_mb"] or float("inf")) < GOAL_FINAL_MB))
    for kind in ("ice 5000", "ice urls"):
        if kind in ours and "ice 4" in ours:
            r, few = ours[kind], ours["ice 4"]["sent"]
            goals.append((f"{kind}: datagrams < {GOAL_DATAGRAMS:g} x {few}, lines < {GOAL_ICE_LINES}, none over "
                          f"{GOAL_LONGEST}: {r['sent']}, {r['lines']}, {r['longest']}",
                          r["sent"] < GOAL_DATAGRAMS * few and r["lines"] < GOAL_ICE_LINES
                          and r["longest"] <= GOAL_LONGEST))
    passed = all(r["ann"] == "PASS" and r["bob"] == "PASS" for r in ours.values())
    goals.append(("every call passes", passed))
    print("\ngoals (this build)")
    for text, met in goals:
        print(f"  {'met     ' if met else 'NOT MET '}{text}")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Call benchmark: a 20 s one-to-one call between two zelko-call processes
with the whole pipeline on (echo canceller, noise suppression, Opus), the same
call between two aiortc friends beside it in the same run, and a 4-way call
of zelko-call processes. Each process in its own network namespace, through
the local chat server, with STUN from coturn and a private PulseAudio.

Per process: CPU seconds (user + system) and peak resident memory from the
kernel's accounting at its exit, and the time from the roster that brought the
friend to "sending audio" (for aiortc: to its first RTP packet); for the last
zelko-call to join, its threads' CPU by name 1.5 s before its end.

Run as root: /usr/bin/python3 bench/call_bench.py --zelko-call BIN [--seconds 20]
(or ninja call_bench).
"""

import argparse
import collections
import datetime
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import call_aiortc  # noqa: E402
from harness.call import CallRig  # noqa: E402
from harness.netns import unavailable_reason  # noqa: E402
from harness.zelko import CallResult  # noqa: E402

NAMES = ["ann", "bob", "cyd", "dan"]
GOAL_CPU_S = 0.6
GOAL_RSS_MB = 25.0
GOAL_START_MS = 150.0


def _stamp(raw):
    """The time of a log line ("2026-12-16T06:30:00.123456Z ..."), or None."""
    try:
        return datetime.datetime.strptime(raw.split(" ", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
    except ValueError:
        return None


def roster_to_sending_ms(text):
    """From the last "voice roster" line before the first "sending audio" to it."""
    roster_at = None
    for raw in text.splitlines():
        parts = raw.split(" ", 2)
        if len(parts) < 3:
            continue
        if parts[2].startswith("voice roster"):
            roster_at = _stamp(raw)
        elif parts[2].startswith("sending audio") and roster_at is not None:
            return (_stamp(raw) - roster_at).total_seconds() * 1000.0
    return None


def thread_cpu(pid):
    """CPU seconds so far of a process's threads, summed by thread name."""
    tick = os.sysconf("SC_CLK_TCK")
    by_name = collections.Counter()
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
            fields = stat[stat.rindex(")") + 2:].split()
            by_name[stat[stat.index("(") + 1:stat.rindex(")")]] += (int(fields[11]) + int(fields[12])) / tick
    except (FileNotFoundError, ProcessLookupError):
        pass
    return by_name


def zelko_call(binary, seconds, members, folder):
    names = NAMES[:members]
    rows = []
    with CallRig(folder, binary, users=names) as rig:
        for i, name in enumerate(names):
            rig.start_zelko(name, seconds, extra=["--talk", str(180 + 40 * i), "--voiced",
                                                  "--expect-peers", str(members - 1)], wav=False)
            rig.wait_in_room(i + 1)
        # Where the time goes: the threads of the last one to join, a second before its end.
        time.sleep(max(0.0, seconds - 1.5))
        threads = thread_cpu(rig.members[names[-1]].proc.pid)
        for name in names:
            proc = rig.members[name].proc
            done = proc.wait_with_usage(seconds + 60)
            if done is None:
                raise SystemExit(f"{name} did not finish:\n{proc.tail()}")
            status, usage = done
            result = CallResult(status, proc.out() + proc.err())
            connected = result.verdict_fields.get("connected", "0")
            rows.append({"process": f"zelko {name}", "exit": status,
                         "cpu_s": usage.ru_utime + usage.ru_stime, "peak_rss_mb": usage.ru_maxrss / 1024.0,
                         "roster_to_audio_ms": roster_to_sending_ms(result.text),
                         "links": f"{connected}/{members - 1}", "verdict": result.verdict or "-"})
    top = ", ".join(f"{thread} {cpu:.2f}" for thread, cpu in threads.most_common(6))
    rows[-1]["threads"] = f"threads of zelko {names[-1]} after {seconds - 1.5:g} s (CPU s): {top}"
    return rows


def print_rows(title, rows):
    print(f"\n{title}")
    print(f"{'process':<13} {'cpu s':>6} {'goal':>5} {'peak RSS MB':>11} {'goal':>5} "
          f"{'roster->audio ms':>16} {'goal':>5} {'links':>5} {'exit':>4}  verdict")
    for r in rows:
        audio = "-" if r["roster_to_audio_ms"] is None else f"{r['roster_to_audio_ms']:.0f}"
        print(f"{r['process']:<13} {r['cpu_s']:>6.2f} {GOAL_CPU_S:>5.1f} {r['peak_rss_mb']:>11.1f} "
              f"{GOAL_RSS_MB:>5.0f} {audio:>16} {GOAL_START_MS:>5.0f} {r['links']:>5} {r['exit']:>4}  "
              f"{r.get('verdict', '-')}")
    for r in rows:
        if r.get("threads"):
            print(r["threads"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelko-call", required=True, help="path of the zelko-call binary")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--members", type=int, default=4, help="members of the larger call (default 4)")
    args = parser.parse_args()
    reason = unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return 77
    seconds = int(args.seconds)
    results = []
    with tempfile.TemporaryDirectory(prefix="zelko-bench-") as folder:
        for title, run in (
                (f"zelko-call, 2 members, {seconds} s", lambda f: zelko_call(args.zelko_call, seconds, 2, f)),
                (f"aiortc friends (comparator), 2 members, {seconds} s",
                 lambda f: call_aiortc.run(seconds, 2, f)),
                (f"zelko-call, {args.members} members, {seconds} s",
                 lambda f: zelko_call(args.zelko_call, seconds, args.members, f))):
            sub = os.path.join(folder, str(len(results)))
            os.makedirs(sub)
            results.append((title, run(sub)))
    print(f"call benchmark: goals per process {GOAL_CPU_S} s CPU, {GOAL_RSS_MB:.0f} MB peak RSS, "
          f"roster to sending audio {GOAL_START_MS:.0f} ms")
    for title, rows in results:
        print_rows(title, rows)
    (_, two), _, (_, many) = results
    mean = lambda rows: sum(r["cpu_s"] for r in rows) / len(rows)  # noqa: E731
    print(f"\nCPU per process: {mean(two):.2f} s with 1 friend, {mean(many):.2f} s with {args.members - 1} "
          f"friends ({mean(many) / max(mean(two), 1e-9):.2f}x)")
    return 0 if all(r["exit"] == 0 for _, rows in results for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

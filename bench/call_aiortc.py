#!/usr/bin/python3
"""Call benchmark: a call of N friends (default 2, 20 s) between aiortc friends,
each in its own network namespace on one segment, through the local chat
server with STUN from coturn. Prints per process the CPU seconds (user +
system) as measured by the kernel's accounting when the process ends, its peak
resident memory and context switches per 10 ms over the call, and the time
from the roster to the first audio packet sent.

Run as root: /usr/bin/python3 bench/call_aiortc.py [--seconds 20] [--friends 2]
"""

import argparse
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import proc_sample  # noqa: E402
from harness.netns import Layout, unavailable_reason  # noqa: E402
from harness.procs import Runner  # noqa: E402
from harness.services import PYTHON, start_chat_server, start_coturn  # noqa: E402

FRIEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "aiortc_friend.py")
NAMES = ["ann", "bob", "cyd", "dan", "eve", "fay", "gus", "hal"]


def run(seconds, friends, folder, window_from=3.0, window_before_end=1.5):
    """Rows of the friends' processes; the context-switch window runs from
    window_from s after the last one started to window_before_end s before the
    first one's end."""
    names = NAMES[:friends]
    rows = []
    with Layout() as layout, Runner(folder) as runner:
        server = start_chat_server(runner, layout, [(n, "pw") for n in names])
        turn = start_coturn(runner, layout)
        procs = []
        for i, name in enumerate(names):
            host = layout.add_direct(name)
            argv = [PYTHON, FRIEND, "--server", server.url, "--username", name, "--password", "pw",
                    "--stun", turn.stun_url, "--tone", str(440 + 110 * i), "--seconds", str(seconds)]
            procs.append((name, runner.start("aiortc-" + name, argv, ns=host.ns), time.monotonic()))
        window = proc_sample.Window(lambda: [p.pid for _, p, _ in procs])
        begin, end = proc_sample.window_bounds([at for _, _, at in procs], seconds, window_from, window_before_end)
        proc_sample.wait_until(begin)
        window.start()
        proc_sample.wait_until(end)
        window.stop()
        for name, proc, _ in procs:
            done = proc.wait_with_usage(seconds + 60)
            if done is None:
                raise SystemExit(f"{name} did not finish:\n{proc.tail()}")
            status, usage = done
            lines = [l for l in proc.out().splitlines() if l.startswith("{")]
            summary = json.loads(lines[-1]) if lines else {}
            peers = summary.get("peers", [])
            rows.append({
                "process": f"aiortc {name}", "exit": status,
                "cpu_s": usage.ru_utime + usage.ru_stime, "peak_rss_mb": window.part([proc.pid]).peak_rss_mb(),
                "roster_to_audio_ms": summary.get("roster_to_first_audio_ms"),
                "links": f"{sum(1 for p in peers if p['connected'])}/{friends - 1}",
                "switches_per_frame": window.part([proc.pid]).switches_per_frame(),
                "top_threads": window.part([proc.pid]).top_threads()})
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--friends", type=int, default=2, choices=range(2, len(NAMES) + 1))
    args = parser.parse_args()
    reason = unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return 77
    with tempfile.TemporaryDirectory(prefix="zelko-bench-") as folder:
        rows = run(args.seconds, args.friends, folder)
    print(f"call benchmark: {args.seconds:g} s, {args.friends} friends, one namespace each")
    print(f"{'process':<14} {'cpu s':>7} {'peak RSS MB':>12} {'switches/10ms':>13} {'roster->audio ms':>17} "
          f"{'links':>6} {'exit':>5}")
    for r in rows:
        audio = "-" if r["roster_to_audio_ms"] is None else f"{r['roster_to_audio_ms']:.0f}"
        print(f"{r['process']:<14} {r['cpu_s']:>7.2f} {r['peak_rss_mb']:>12.1f} {r['switches_per_frame']:>13.1f} "
              f"{audio:>17} {r['links']:>6} {r['exit']:>5}")
    return 0 if all(r["exit"] == 0 for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""What a call's sound does on devices that follow the latency asked, side by
side in one run with the same call on the test sound server's keeper-driven
devices (which run at 10 ms whatever a stream asks, so a loaded machine shows
in both): ann talks through the microphone, bob sends a tone, each call
--seconds long. Per run: the latency the sound server runs ann's microphone
at, her capture pauses (gaps of 50 ms or more, told once a second) a minute
and the longest, her sound server glitch warnings, the share of ann's packets
that bob concealed, and the median depth of both jitter buffers.

These figures follow the scheduler: a loaded machine stalls the sound server
and the processes now and then. --busy-cpu 1,3 runs a busy loop at normal
priority on each CPU listed while the calls run (pin the whole run with
taskset to put them on the calls' cores).

Run as root: /usr/bin/python3 bench/call_devices.py --zelko-call BIN [--seconds 20] [--rounds 1]
(or ninja call_devices_bench).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness.call import CallRig  # noqa: E402
from harness.netns import unavailable_reason  # noqa: E402

TONES = {"ann": 440.0, "bob": 660.0}
LINGER = 3
SETTLED_FROM = 3  # s of reports left out at the start


def median(values):
    values = sorted(values)
    return values[len(values) // 2] if values else None


def buffer_median(result, friend):
    return median([r["buffer_ms"] for r in result.reports(friend)
                   if isinstance(r.get("buffer_ms"), int) and r.get("t", 0) >= SETTLED_FROM])


def one_call(binary, follows, seconds, folder):
    with CallRig(folder, binary, users=("ann", "bob"), pulse_follows_latency=follows) as rig:
        pulse = rig.pulse
        devices = ["--input", "Zelko_Mic"] + (["--output", "Zelko_S24"] if follows else [])
        pulse.play_tone(rig.runner, TONES["ann"], seconds + 20, sink=None if follows else pulse.SINK)
        ann_m = rig.start_zelko("ann", seconds + LINGER, extra=["--expect-peers", "1"] + devices, wav=False)
        rig.wait_in_room(1)
        rig.start_zelko("bob", seconds, tone=TONES["bob"], extra=["--expect-peers", "1"], wav=False)
        mic_ms = None
        deadline = time.monotonic() + 20
        while mic_ms is None and time.monotonic() < deadline and ann_m.proc.running():
            if pulse.streams_on("sources", pulse.SOURCE) >= 1 and "sending audio" in ann_m.proc.err():
                mic_ms = pulse.configured_latency_ms("sources", pulse.SOURCE)
            time.sleep(0.5)
        bob = rig.zelko_result("bob", seconds + 60)
        ann = rig.zelko_result("ann", seconds + 60)
    paused = [int(e.get("callback_gap_ms", 0)) for e in ann.events("capture callbacks paused")]
    row = bob.rows.get("ann") or {}
    received, concealed = row.get("received", 0), row.get("concealed", 0)
    glitches = sum(1 for level, msg in ann.lines if level == "WARN" and "glitches (" in msg)
    return {
        "verdicts": f"{ann.verdict or '?'} / {bob.verdict or '?'}",
        "mic_ms": mic_ms,
        "pauses_per_min": len(paused) * 60.0 / seconds,
        "longest_pause_ms": max(paused) if paused else 0,
        "glitch_warnings": glitches,
        "concealed_pct": 100.0 * concealed / received if received else None,
        "ann_buffer_ms": buffer_median(ann, "bob"),
        "bob_buffer_ms": buffer_median(bob, "ann"),
    }


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelko-call", required=True)
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=1, help="pairs of runs, taken in turns")
    parser.add_argument("--busy-cpu", default="", help="CPUs to run a busy loop on, comma-separated")
    args = parser.parse_args()
    why = unavailable_reason()
    if why:
        print(f"skipped: {why}")
        return 77
    busy = [subprocess.Popen(["taskset", "-c", cpu, "sh", "-c", "while :; do :; done"])
            for cpu in args.busy_cpu.split(",") if cpu]
    runs = []
    try:
        for _ in range(args.rounds):
            for follows in (True, False):
                with tempfile.TemporaryDirectory(prefix="zelko-devbench-") as folder:
                    runs.append((follows, one_call(args.zelko_call, follows, args.seconds, folder)))
    finally:
        for loop in busy:
            loop.kill()
            loop.wait()
    load = f", busy loops on CPU {args.busy_cpu}" if busy else ""
    print(f"\n{args.seconds} s calls, {args.rounds} of each{load}")
    print(f"{'devices':<22} {'mic ms':>6} {'pauses':>7} {'longest':>8} {'glitch':>7} {'bob':>9} "
          f"{'buffers ms':>11}  verdicts ann / bob")
    print(f"{'':<22} {'':>6} {'/min':>7} {'ms':>8} {'WARNs':>7} {'conceals':>9} {'ann  bob':>11}")
    for follows, r in runs:
        name = "following the latency" if follows else "keepers at 10 ms"
        buffers = f"{fmt(r['ann_buffer_ms'], 'd'):>4} {fmt(r['bob_buffer_ms'], 'd'):>4}"
        print(f"{name:<22} {fmt(r['mic_ms'], '.0f'):>6} {r['pauses_per_min']:>7.1f} {r['longest_pause_ms']:>8} "
              f"{r['glitch_warnings']:>7} {fmt(r['concealed_pct'], '.1f') + ' %':>9} {buffers:>11}  {r['verdicts']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

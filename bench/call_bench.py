#!/usr/bin/python3
"""Call benchmark, side by side in one run: zelko-call one-to-one and 4-way;
the floor (the capture and receive chains of the same build paced at 10 ms for
the call's seconds, with 1 friend first and last, and with 3); two aiortc friends; two GStreamer webrtcbin processes with
GStreamer's echo canceller, noise suppression and gain control and Opus at 10
ms; and, where Chromium is installed, two headless Chromium instances with
their audio processing on. Every call runs each end in its own network
namespace with STUN from the local coturn; the sound devices are a private
PulseAudio's.

Per process: CPU seconds (user + system) from the kernel's accounting at its
exit, and its resident memory's high-water mark shortly before the end
(Chromium: CPU over all of an instance's processes during the call's seconds
once connected, and the peak of their proportional memory); context switches
(voluntary and not) of every thread between two samples inside the call, per
second for the busiest threads and per 10 ms frame for the process;
and the time from the roster that brought the friend to "sending audio" (aiortc:
to its first RTP packet; GStreamer and Chromium: from the signalling start to
connected).

The comparators' packages (bench/packages.txt) are installed at the start
when missing, unless --no-install is given; a comparator whose packages are
missing then is left out with the reason.

Run as root: /usr/bin/python3 bench/call_bench.py --zelko-call BIN [--floor BIN] [--seconds 20]
(or ninja call_bench).
"""

import argparse
import datetime
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import call_aiortc  # noqa: E402
import call_chromium  # noqa: E402
import call_gst  # noqa: E402
import proc_sample  # noqa: E402
from harness.call import CallRig  # noqa: E402
from harness.netns import unavailable_reason  # noqa: E402
from harness.zelko import CallResult  # noqa: E402

NAMES = ["ann", "bob", "cyd", "dan"]
PACKAGES = os.path.join(HERE, "packages.txt")
GOAL_FLOOR_RATIO = 1.4
GOAL_SWITCHES_PER_FRAME = 4.0
GOAL_RSS_MB = 25.0
GOAL_START_MS = 150.0
WINDOW_FROM = 3.0  # s after the last member started
WINDOW_BEFORE_END = 1.5  # s before the first member's end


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


# ---- the comparators' packages ----

def wanted_packages():
    with open(PACKAGES) as f:
        return [line.strip() for line in f if line.strip() and not line.startswith("#")]


def missing_packages():
    missing = []
    for package in wanted_packages():
        done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
        if "install ok installed" not in done.stdout:
            missing.append(package)
    return missing


def install_packages():
    missing = missing_packages()
    if not missing:
        return
    print(f"installing the comparators' packages: {' '.join(missing)}", flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], env=env,
                      stdout=subprocess.DEVNULL).returncode != 0:
        subprocess.run(["apt-get", "update"], env=env, stdout=subprocess.DEVNULL)
        subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", *missing], env=env,
                       stdout=subprocess.DEVNULL)


# ---- the runs ----

def floor(binary, seconds, friends):
    """{"cpu_s", "switches_per_frame", "late_ticks"} of the paced chains."""
    done = subprocess.run([binary, "--seconds", str(seconds), "--friends", str(friends)], capture_output=True,
                          text=True, timeout=seconds + 60)
    line = next((l for l in done.stdout.splitlines() if l.startswith("floor ")), None)
    if done.returncode != 0 or line is None:
        raise SystemExit(f"{binary} failed ({done.returncode}): {done.stderr.strip()}")
    fields = dict(item.split("=", 1) for item in line.split()[1:])
    return {"process": f"floor, {friends} friend{'s' if friends > 1 else ''}", "exit": 0,
            "cpu_s": float(fields["cpu_s"]), "peak_rss_mb": None, "roster_to_audio_ms": None, "links": "-",
            "switches_per_frame": float(fields["ctx_per_frame"]),
            "top_threads": [("floor", float(fields["ctx_per_frame"]) * 100.0)],
            "note": f"{fields['late_ticks']} late ticks, {fields.get('sent', '?')} packets sent, "
                    f"{fields.get('concealed', '?')} frames concealed"}


def zelko_call(binary, seconds, members, folder):
    names = NAMES[:members]
    rows = []
    with CallRig(folder, binary, users=names) as rig:
        started = []
        for i, name in enumerate(names):
            rig.start_zelko(name, seconds, extra=["--talk", str(180 + 40 * i), "--voiced",
                                                  "--expect-peers", str(members - 1)], wav=False)
            started.append(time.monotonic())
            rig.wait_in_room(i + 1)
        pids = {name: rig.members[name].proc.pid for name in names}
        window = proc_sample.Window(lambda: list(pids.values()))
        begin, end = proc_sample.window_bounds(started, seconds, WINDOW_FROM, WINDOW_BEFORE_END)
        proc_sample.wait_until(begin)
        window.start()
        proc_sample.wait_until(end)
        window.stop()
        for name in names:
            proc = rig.members[name].proc
            done = proc.wait_with_usage(seconds + 60)
            if done is None:
                raise SystemExit(f"{name} did not finish:\n{proc.tail()}")
            status, usage = done
            result = CallResult(status, proc.out() + proc.err())
            connected = result.verdict_fields.get("connected", "0")
            part = window.part([pids[name]])
            rows.append({"process": f"zelko {name}", "exit": status,
                         "cpu_s": usage.ru_utime + usage.ru_stime, "peak_rss_mb": part.peak_rss_mb(),
                         "roster_to_audio_ms": roster_to_sending_ms(result.text),
                         "links": f"{connected}/{members - 1}", "switches_per_frame": part.switches_per_frame(),
                         "top_threads": part.top_threads(), "note": result.verdict or "no verdict"})
    last = window.part([pids[names[-1]]])
    rows[-1]["threads_cpu"] = (f"CPU by thread of zelko {names[-1]} over {last.seconds:.1f} s of the call: "
                               + ", ".join(f"{name} {cpu:.2f} s" for name, cpu in last.cpu_by_name()))
    return rows


# ---- the table ----

def print_table(sections):
    print(f"\n{'process':<18} {'CPU s':>6} {'peak MB':>8} {'switches':>8} {'roster->':>9} {'links':>5} "
          f"{'exit':>4}  busiest threads, context switches a second")
    print(f"{'':<18} {'':>6} {'':>8} {'/10 ms':>8} {'audio ms':>9} {'':>5} {'':>4}")
    for title, rows in sections:
        print(f"-- {title}")
        if isinstance(rows, str):
            print(f"   {rows}")
            continue
        for r in rows:
            memory = proc_sample.num(r["peak_rss_mb"], ".1f") + (" P" if r.get("memory_kind") == "PSS" else "")
            threads = ", ".join(f"{name} {rate:.0f}" for name, rate in r["top_threads"])
            print(f"{r['process']:<18} {r['cpu_s']:>6.2f} {memory:>8} {r['switches_per_frame']:>8.1f} "
                  f"{proc_sample.num(r['roster_to_audio_ms'], '.0f'):>9} {r['links']:>5} {r['exit']:>4}  {threads}"
                  + (f" ({r['note']})" if r.get("note") else ""))
        for r in rows:
            if r.get("threads_cpu"):
                print(f"   {r['threads_cpu']}")


def mean_cpu(rows):
    return sum(r["cpu_s"] for r in rows) / len(rows)


def print_goals(results, members):
    one, many = results["zelko-1"], results["zelko-n"]
    zelko = one + many
    lines = []

    def goal(text, met):
        lines.append((text, met))

    # The 1-friend floor runs first and last; its mean brackets the calls.
    floor_one = (results["floor-1"][0]["cpu_s"] + results["floor-1b"][0]["cpu_s"]) / 2
    ratio = mean_cpu(one) / max(floor_one, 1e-9)
    goal(f"whole call <= {GOAL_FLOOR_RATIO}x the floor: 1:1 {mean_cpu(one):.2f} s per process against "
         f"{floor_one:.2f} s (the mean of the first and last floor runs), {ratio:.2f}x", ratio <= GOAL_FLOOR_RATIO)
    ratio_n = mean_cpu(many) / max(results["floor-n"][0]["cpu_s"], 1e-9)
    lines.append((f"  ({members}-way: {mean_cpu(many):.2f} s per process against its floor of "
                  f"{results['floor-n'][0]['cpu_s']:.2f} s, {ratio_n:.2f}x)", None))
    worst = max(r["switches_per_frame"] for r in zelko)
    goal(f"at most {GOAL_SWITCHES_PER_FRAME:g} context switches per 10 ms frame: worst {worst:.1f}",
         worst <= GOAL_SWITCHES_PER_FRAME)
    rss = max(r["peak_rss_mb"] or float("inf") for r in zelko)
    goal(f"peak RSS <= {GOAL_RSS_MB:g} MB: worst {rss:.1f} MB", rss <= GOAL_RSS_MB)
    starts = [r["roster_to_audio_ms"] for r in zelko]
    if None in starts:
        goal(f"roster to \"sending audio\" <= {GOAL_START_MS:g} ms: not seen in every log", False)
    else:
        goal(f"roster to \"sending audio\" <= {GOAL_START_MS:g} ms: worst {max(starts):.0f} ms",
             max(starts) <= GOAL_START_MS)
    for key, label in (("gst", "GStreamer's call with its processing"), ("aiortc", "aiortc's call")):
        rows = results.get(key)
        if isinstance(rows, list):
            goal(f"below {label}: {mean_cpu(one):.2f} s against {mean_cpu(rows):.2f} s per process",
                 mean_cpu(one) < mean_cpu(rows))
        else:
            goal(f"below {label}: not measured ({rows})", False)
    print("\ngoals")
    for text, met in lines:
        print(f"  {'' if met is None else ('met     ' if met else 'NOT MET ')}{text}")


def default_floor(zelko_binary):
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(zelko_binary))))
    return os.path.join(build, "bench", "audio_floor_bench")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelko-call", required=True, help="path of the zelko-call binary")
    parser.add_argument("--floor", help="path of audio_floor_bench (default: bench/ of zelko-call's build)")
    parser.add_argument("--seconds", type=int, default=20)
    parser.add_argument("--members", type=int, default=4, choices=range(3, len(NAMES) + 1),
                        help="members of the larger call (default 4)")
    parser.add_argument("--no-install", action="store_true", help="do not install the comparators' packages")
    args = parser.parse_args()
    reason = unavailable_reason()
    if reason:
        print(f"skipped: {reason}")
        return 77
    floor_binary = args.floor or default_floor(args.zelko_call)
    if not os.access(floor_binary, os.X_OK):
        print(f"no floor program at {floor_binary}: build with -DZELKO_BENCH=ON, or give --floor")
        return 2
    if not args.no_install:
        install_packages()
    seconds = args.seconds
    gst_missing = call_gst.missing()
    chromium_missing = None if call_chromium.browser() else "chromium is not installed (bench/packages.txt)"
    plan = [
        ("floor-1", "floor: capture + receive chains paced at 10 ms, 1 friend",
         lambda f: [floor(floor_binary, seconds, 1)]),
        ("zelko-1", "zelko-call, 2 members", lambda f: zelko_call(args.zelko_call, seconds, 2, f)),
        ("aiortc", "aiortc friends, 2 members (no echo canceller, no sound device; start: to the first packet)",
         lambda f: call_aiortc.run(seconds, 2, f, WINDOW_FROM, WINDOW_BEFORE_END)),
        ("gst", "GStreamer webrtcbin + webrtcdsp, 2 members (start: signalling to connected)",
         gst_missing or (lambda f: call_gst.run(seconds, f))),
        ("chromium", "Chromium with its audio processing, 2 members (all of an instance's processes over the "
                     "call once connected; start: signalling to connected)",
         chromium_missing or (lambda f: call_chromium.run(seconds, f))),
        ("zelko-n", f"zelko-call, {args.members} members",
         lambda f: zelko_call(args.zelko_call, seconds, args.members, f)),
        ("floor-n", f"floor: capture + receive chains paced at 10 ms, {args.members - 1} friends",
         lambda f: [floor(floor_binary, seconds, args.members - 1)]),
        ("floor-1b", "floor: capture + receive chains paced at 10 ms, 1 friend, again",
         lambda f: [floor(floor_binary, seconds, 1)]),
    ]
    load_at_start = os.getloadavg()[0]
    results, sections = {}, []
    with tempfile.TemporaryDirectory(prefix="zelko-bench-") as folder:
        for key, title, run in plan:
            if isinstance(run, str):
                results[key] = run
            else:
                print(f"running: {title}", flush=True)
                sub = os.path.join(folder, key)
                os.makedirs(sub)
                try:
                    results[key] = run(sub)
                except SystemExit as e:
                    if key.startswith(("zelko", "floor")):
                        raise
                    results[key] = f"failed: {e}"
            sections.append((title, results[key]))
    print(f"\ncall benchmark, {seconds} s calls, load average {load_at_start:.1f} at the start and "
          f"{os.getloadavg()[0]:.1f} at the end on {os.cpu_count()} cores (P: proportional memory over all processes)")
    print_table(sections)
    print_goals(results, args.members)
    ours = results["zelko-1"] + results["zelko-n"]
    return 0 if all(r["exit"] == 0 for r in ours) else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""Call benchmark's Chromium comparator: a one-to-one call between two headless
Chromium instances, each in its own network namespace on the public segment,
loading call_chromium.html from a page server on the public address, with
STUN from the local coturn, the fake capture device with echo cancellation,
noise suppression and automatic gain on, and the friend played into a private
PulseAudio. Browser start is left out: CPU (over all of an instance's
processes), proportional memory and context switches are taken over the call's
seconds from the moment both ends are connected.

Run as root: /usr/bin/python3 bench/call_chromium.py [--seconds 20]
"""

import json
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import proc_sample  # noqa: E402
from harness.netns import PUBLIC_ADDR, Layout, unavailable_reason  # noqa: E402
from harness.procs import Runner  # noqa: E402
from harness.services import PYTHON, start_coturn, start_pulse  # noqa: E402

SIGNAL = os.path.join(HERE, "call_chromium_signal.py")
PORT = 8091
NAMES = ["ann", "bob"]
# Nothing but the page: no first-run, update, sync or background fetches.
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--disable-extensions", "--no-default-browser-check",
         "--disable-domain-reliability", "--disable-breakpad", "--metrics-recording-only",
         "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
         "--allow-loopback-in-peer-connection", "--autoplay-policy=no-user-gesture-required"]


def browser():
    """The Chromium binary, or None."""
    for path in ("/usr/lib/chromium/chromium", shutil.which("chromium") or ""):
        if path and os.access(path, os.X_OK):
            return path
    return None


def _statuses(proc):
    out = {}
    for line in proc.out().splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[0] == "status":
            out.setdefault(parts[1], {}).update(json.loads(parts[2]))
    return out


def run(seconds, folder, connect_timeout=60.0):
    rows = []
    binary = browser()
    with Layout() as layout, Runner(folder) as runner:
        turn = start_coturn(runner, layout)
        pulse = start_pulse(runner)
        signal = runner.start("chromium-pages", [PYTHON, SIGNAL, "--host", PUBLIC_ADDR, "--port", str(PORT)],
                              ns=layout.public.ns)
        if not signal.wait_for_output("listening on", 15):
            raise SystemExit("the page server did not start:\n" + signal.tail())
        keepers = len((pulse.pactl("list", "short", "sink-inputs") or "").splitlines())
        browsers = []
        for name, role in zip(NAMES, ("offer", "answer")):
            host = layout.add_direct(name)
            profile = os.path.join(folder, "profile-" + name)
            os.makedirs(profile)
            friend = NAMES[1 - NAMES.index(name)]
            url = (f"http://{PUBLIC_ADDR}:{PORT}/call.html?me={name}&friend={friend}&role={role}"
                   f"&stun={turn.stun_url}")
            # The page is plain HTTP on a test address; media capture needs a secure origin.
            argv = [binary, *FLAGS, f"--unsafely-treat-insecure-origin-as-secure=http://{PUBLIC_ADDR}:{PORT}",
                    f"--user-data-dir={profile}", url]
            browsers.append((name, runner.start("chromium-" + name, argv, ns=host.ns, env=pulse.env)))
        deadline = time.monotonic() + connect_timeout
        while True:
            statuses = _statuses(signal)
            errors = {n: s["error"] for n, s in statuses.items() if "error" in s}
            if errors:
                raise SystemExit(f"the Chromium call failed: {errors}")
            if all(statuses.get(n, {}).get("connected") for n in NAMES):
                break
            for name, proc in browsers:
                if not proc.running():
                    raise SystemExit(f"chromium {name} ended:\n{proc.tail()}")
            if time.monotonic() > deadline:
                raise SystemExit(f"the Chromium call did not connect within {connect_timeout:g} s: {statuses}")
            time.sleep(0.1)
        windows = {name: proc_sample.Window(lambda pid=proc.pid: proc_sample.tree(pid)) for name, proc in browsers}
        peak_pss = {name: 0.0 for name, _ in browsers}
        for w in windows.values():
            w.start()
        started = time.monotonic()
        streams = 0
        while time.monotonic() < started + seconds:
            for name, proc in browsers:
                peak_pss[name] = max(peak_pss[name], sum(proc_sample.pss_mb(p) for p in proc_sample.tree(proc.pid)))
            listed = pulse.pactl("list", "short", "sink-inputs") or ""
            streams = max(streams, sum(1 for line in listed.splitlines() if line.strip()) - keepers)
            proc_sample.wait_until(min(time.monotonic() + 1.0, started + seconds))
        for w in windows.values():
            w.stop()
        statuses = _statuses(signal)
        for name, proc in browsers:
            w = windows[name]
            rows.append({"process": f"chromium {name}", "exit": 0 if proc.running() else proc.popen.returncode,
                         "cpu_s": w.cpu_s() * seconds / w.seconds, "peak_rss_mb": peak_pss[name],
                         "memory_kind": "PSS", "roster_to_audio_ms": statuses[name].get("start_to_connected_ms"),
                         "links": "1/1", "switches_per_frame": w.switches_per_frame(),
                         "top_threads": w.top_threads(),
                         "note": f"{len(proc_sample.tree(proc.pid))} processes; "
                                 f"the browsers play {streams} streams on the sound server"})
    return rows


def main():
    return proc_sample.run_alone(
        __doc__, run, lambda: unavailable_reason() or (None if browser() else "chromium is not installed"))


if __name__ == "__main__":
    sys.exit(main())

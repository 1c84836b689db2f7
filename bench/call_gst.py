#!/usr/bin/python3
"""Call benchmark's GStreamer comparator: a one-to-one call between two
webrtcbin processes (call_gst_peer.py), each in its own network namespace on
the public segment, with STUN from the local coturn, both ends' audio through
GStreamer's echo canceller, noise suppression and gain control and Opus at
10 ms, on a private PulseAudio whose microphone hears a talker and both ends'
speakers.

Run as root: /usr/bin/python3 bench/call_gst.py [--seconds 20]
"""

import json
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

import proc_sample  # noqa: E402
from harness.netns import Layout, unavailable_reason  # noqa: E402
from harness.procs import Runner  # noqa: E402
from harness.services import PYTHON, Pulse, start_coturn, start_pulse  # noqa: E402

PEER = os.path.join(HERE, "call_gst_peer.py")
NAMES = ["ann", "bob"]


def missing():
    """Why the comparator cannot run here, or None."""
    done = os.system(f"{PYTHON} -c \"import gi; gi.require_version('Gst', '1.0'); "
                     "gi.require_version('GstWebRTC', '1.0'); from gi.repository import Gst; Gst.init(None); "
                     "import sys; sys.exit(0 if all(Gst.ElementFactory.find(e) for e in "
                     "('webrtcbin', 'webrtcdsp', 'opusenc', 'pulsesrc', 'nicesrc')) else 1)\" 2>/dev/null")
    return None if done == 0 else "GStreamer's webrtcbin, webrtcdsp, opus, pulse or nice elements are missing"


def play_talker(runner, pulse, seconds):
    """A voice-like tone in bursts (300 ms on, 200 ms off) into the speakers'
    sink, so both microphones hear someone talking."""
    path = os.path.join(pulse.folder, "talker.f32")
    t = np.arange(int(seconds * 48000)) / 48000.0
    phase = 2 * np.pi * np.cumsum(180.0 + 30.0 * np.sin(2 * np.pi * 0.7 * t)) / 48000.0
    voice = sum(np.sin(h * phase) / h for h in (1, 2, 3)) * ((t % 0.5) < 0.3)
    (0.08 * voice).astype("<f4").tofile(path)
    return runner.start("pulse-talker", ["/usr/bin/pacat", "--playback", "--raw", "--format=float32le",
                                         "--rate=48000", "--channels=1", "--latency-msec=250",
                                         "-d", Pulse.SINK, path], env=pulse.env)


def run(seconds, folder, window_from=3.0, window_before_end=1.5):
    """Rows of the two processes; the context-switch window runs from
    window_from s after the second one started to window_before_end s before
    its end."""
    rows = []
    with Layout() as layout, Runner(folder) as runner:
        turn = start_coturn(runner, layout)
        pulse = start_pulse(runner)
        play_talker(runner, pulse, seconds + 15)
        sock = os.path.join(folder, "gst-signalling.sock")
        procs = []
        for name, role in zip(NAMES, ("offer", "answer")):
            host = layout.add_direct(name)
            argv = [PYTHON, PEER, "--role", role, "--socket", sock, "--stun", turn.stun_url,
                    "--seconds", str(seconds)]
            procs.append((name, runner.start("gst-" + name, argv, ns=host.ns, env=pulse.env)))
            if role == "offer":
                deadline = time.monotonic() + 15
                while not os.path.exists(sock):
                    if not procs[0][1].running() or time.monotonic() > deadline:
                        raise SystemExit(f"the GStreamer offerer did not listen:\n{procs[0][1].tail()}")
                    time.sleep(0.05)
        started = time.monotonic()
        window = proc_sample.Window(lambda: [p.pid for _, p in procs])
        begin, end = proc_sample.window_bounds([started], seconds, window_from, window_before_end)
        proc_sample.wait_until(begin)
        window.start()
        proc_sample.wait_until(end)
        window.stop()
        for name, proc in procs:
            done = proc.wait_with_usage(seconds + 60)
            if done is None:
                raise SystemExit(f"gst {name} did not finish:\n{proc.tail()}")
            status, usage = done
            lines = [line for line in proc.out().splitlines() if line.startswith("{")]
            summary = json.loads(lines[-1]) if lines else {}
            w = window.part([proc.pid])
            rows.append({"process": f"gst {name}", "exit": status,
                         "cpu_s": usage.ru_utime + usage.ru_stime, "peak_rss_mb": w.peak_rss_mb(),
                         "roster_to_audio_ms": summary.get("signalling_to_connected_ms"),
                         "links": f"{1 if summary.get('connected') and summary.get('received_buffers') else 0}/1",
                         "switches_per_frame": w.switches_per_frame(), "top_threads": w.top_threads(),
                         "note": f"received {summary.get('received_buffers', 0)} packets"})
    return rows


def main():
    return proc_sample.run_alone(__doc__, run, lambda: unavailable_reason() or missing(),
                                 passed=lambda rows: all(r["exit"] == 0 for r in rows))


if __name__ == "__main__":
    sys.exit(main())

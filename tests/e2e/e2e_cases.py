#!/usr/bin/python3
"""End-to-end cases on network namespaces: run as root, one case per call.

  e2e_cases.py aiortc_direct             two aiortc friends on the public segment
  e2e_cases.py aiortc_relay              two aiortc friends behind NAT, relayed by coturn
  e2e_cases.py session --zelko-call BIN  zelko-call signs in from a namespace and holds the session

Exit 0 on success, 1 on failure, 77 when namespaces cannot be made here.
Set ZELKO_E2E_KEEP=1 to keep the logs folder.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, run_case  # noqa: E402
from harness.netns import Layout  # noqa: E402
from harness.procs import Runner  # noqa: E402
from harness.services import PYTHON, start_chat_server, start_coturn, start_pulse  # noqa: E402

FRIEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aiortc_friend.py")
CALL_SECONDS = 6
TONE_TOLERANCE_HZ = 5.0


def start_friend(runner, host, server, name, tone, ice_args, wav, seconds=CALL_SECONDS):
    argv = [PYTHON, FRIEND, "--server", server.url, "--username", name, "--password", "pw",
            "--tone", str(tone), "--seconds", str(seconds), "--wav-out", wav] + ice_args
    return runner.start("friend-" + name, argv, ns=host.ns)


def friend_summary(proc, timeout):
    status = proc.wait(timeout)
    check(status is not None, f"{proc.name} did not finish within {timeout} s:\n{proc.tail()}")
    lines = [l for l in proc.out().splitlines() if l.startswith("{")]
    check(lines, f"{proc.name} printed no summary (exit {status}):\n{proc.tail()}")
    return status, json.loads(lines[-1])


def check_hears(summary, tone, name):
    check(summary["connected"], f"{name} did not connect: {summary}")
    check(summary["packets_received"] > 0, f"{name} received no packets: {summary}")
    check(summary["decoded_seconds"] >= CALL_SECONDS / 2, f"{name} decoded too little audio: {summary}")
    heard = summary["dominant_hz"]
    check(heard is not None and abs(heard - tone) <= TONE_TOLERANCE_HZ,
          f"{name} heard {heard} Hz, expected the friend's {tone} Hz: {summary}")


def two_friends(folder, behind_nat):
    tones = {"ann": 440.0, "bob": 660.0}
    with Layout() as layout, Runner(folder) as runner:
        add = layout.add_behind_nat if behind_nat else layout.add_direct
        hosts = {name: add(name) for name in tones}
        server = start_chat_server(runner, layout, [(n, "pw") for n in tones])
        turn = start_coturn(runner, layout)
        if behind_nat:
            ice = ["--turn", turn.turn_url, "--turn-user", turn.user, "--turn-pass", turn.password, "--relay-only"]
        else:
            ice = ["--stun", turn.stun_url]
        procs = {name: start_friend(runner, hosts[name], server, name, tone, ice,
                                    os.path.join(folder, name + ".wav"))
                 for name, tone in tones.items()}
        summaries = {name: friend_summary(proc, CALL_SECONDS + 25) for name, proc in procs.items()}
        for name, (status, summary) in summaries.items():
            other = "bob" if name == "ann" else "ann"
            check_hears(summary, tones[other], name)
            check(status == 0, f"{name} exited {status}")
            route = summary["peers"][0]["route"]
            if behind_nat:
                check(route == "relay", f"{name} route {route}, expected relay: {summary}")
            else:
                check(route == "host", f"{name} route {route}, expected host on one segment: {summary}")
            print(f"{name}: {json.dumps(summary)}")


def zelko_session(folder, binary):
    check(binary and os.access(binary, os.X_OK), f"zelko-call not found at {binary!r}")
    with Layout() as layout, Runner(folder) as runner:
        host = layout.add_direct("zed")
        server = start_chat_server(runner, layout, [("zed", "pw-zed-secret")])
        turn = start_coturn(runner, layout)
        pulse = start_pulse(runner)
        check(pulse.pactl("list", "short", "sinks") and "zelko_null" in pulse.pactl("list", "short", "sinks"),
              "private PulseAudio has no null sink")
        env = dict(pulse.env, ZELKO_LOG="debug")
        proc = runner.start("zelko-call", [binary, "--server", server.url, "--username", "zed", "--password",
                                           "pw-zed-secret", "--seconds", "3", "--stun", turn.stun_url],
                            ns=host.ns, env=env)
        status = proc.wait(20)
        check(status is not None, "zelko-call did not end within 20 s:\n" + proc.tail())
        check(status == 0, f"zelko-call exited {status}:\n{proc.tail()}")
        output = proc.out() + proc.err()
        check("signed in" in output, "no \"signed in\" line:\n" + proc.tail())
        check("pw-zed-secret" not in output, "the password shows in the log")
        state = server.control(layout, "state")
        check(any(h["bearer"] for h in state["handshakes"]), f"no WebSocket handshake with a bearer: {state}")
        check(state["online"] == [], f"the session was not closed at the end: {state['online']}")
        print(f"zelko-call exit {status}; handshakes {state['handshakes']}")


def main():
    parser = argparse.ArgumentParser(description="end-to-end cases on network namespaces")
    parser.add_argument("case", choices=["aiortc_direct", "aiortc_relay", "session"])
    parser.add_argument("--zelko-call", help="path of the zelko-call binary")
    args = parser.parse_args()
    bodies = {
        "aiortc_direct": lambda folder: two_friends(folder, behind_nat=False),
        "aiortc_relay": lambda folder: two_friends(folder, behind_nat=True),
        "session": lambda folder: zelko_session(folder, args.zelko_call),
    }
    return run_case(bodies[args.case], time_limit=75)


if __name__ == "__main__":
    sys.exit(main())

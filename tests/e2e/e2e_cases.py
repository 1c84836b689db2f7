#!/usr/bin/python3
"""End-to-end cases on network namespaces: run as root, one case per call.

  e2e_cases.py layout                    addresses, NAT and isolation of the namespaces
  e2e_cases.py cleanup                   nothing is left after SIGTERM, or after SIGKILL once swept
  e2e_cases.py aiortc_direct             two aiortc friends on the public segment
  e2e_cases.py aiortc_nat                two aiortc friends behind NAT, STUN only: server-reflexive
  e2e_cases.py aiortc_relay              two aiortc friends behind NAT, relayed by coturn
  e2e_cases.py aiortc_three              three aiortc friends on the public segment
  e2e_cases.py session --zelko-call BIN  zelko-call signs in from a namespace and holds the session

Exit 0 on success, 1 on failure, 77 when namespaces cannot be made here.
Set ZELKO_E2E_KEEP=1 to keep the logs folder.
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, run_case  # noqa: E402
from harness.audio import wav_dominant_hz  # noqa: E402
from harness.zelko import start_zelko_call, zelko_result  # noqa: E402
import harness.netns as netns  # noqa: E402
from harness.netns import PUBLIC_ADDR, Layout  # noqa: E402
from harness.procs import Runner  # noqa: E402
from harness.services import PYTHON, start_chat_server, start_coturn, start_pulse  # noqa: E402

FRIEND = os.path.join(os.path.dirname(os.path.abspath(__file__)), "aiortc_friend.py")
CALL_SECONDS = 6
# Each friend stays CALL_SECONDS after it joins, and its own start-up (ICE, DTLS, relays in
# Python) eats into that: a loaded machine holds it for seconds. What a layout must show is
# that the tone gets through, so a second of it will do.
MIN_DECODED_SECONDS = 1.0
TONE_TOLERANCE_HZ = 5.0
DIRECT_ROUTES = ("host", "srflx", "prflx")


def start_friend(runner, host, server, name, tone, ice_args, wav, seconds=CALL_SECONDS, extra=()):
    argv = [PYTHON, FRIEND, "--server", server.url, "--username", name, "--password", "pw",
            "--tone", str(tone), "--seconds", str(seconds), "--wav-out", wav] + ice_args + list(extra)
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
    check(summary["decoded_seconds"] >= MIN_DECODED_SECONDS, f"{name} decoded too little audio: {summary}")
    heard = summary["dominant_hz"]
    check(heard is not None and abs(heard - tone) <= TONE_TOLERANCE_HZ,
          f"{name} heard {heard} Hz, expected the friend's {tone} Hz: {summary}")


INVITE = "e2e-invite"


def friends_call(folder, tones, behind_nat, relay_only=False):
    """aiortc friends in a call, each hearing every other one's tone. The last
    friend registers with an invite; the others sign in. On the public segment
    any direct route will do; behind NAT with STUN only, the route must be
    server-reflexive (or peer-reflexive, learnt from the checks); relay-only
    gives the TURN server alone."""
    names = list(tones)
    with Layout() as layout, Runner(folder) as runner:
        add = layout.add_behind_nat if behind_nat else layout.add_direct
        hosts = {name: add(name) for name in names}
        server = start_chat_server(runner, layout, [(n, "pw") for n in names[:-1]], invite=INVITE)
        turn = start_coturn(runner, layout)
        if relay_only:
            ice = ["--turn", turn.turn_url, "--turn-user", turn.user, "--turn-pass", turn.password, "--relay-only"]
        else:
            ice = ["--stun", turn.stun_url]
        procs = {}
        for name in names:
            extra = ["--invite", INVITE] if name == names[-1] else []
            if name == names[1]:  # candidates in zelko-call's form (no sdpMid): mapped by m-line index
                extra.append("--empty-mid")
            procs[name] = start_friend(runner, hosts[name], server, name, tones[name], ice,
                                       os.path.join(folder, name + ".wav"), extra=extra)
        summaries = {name: friend_summary(proc, CALL_SECONDS + 25) for name, proc in procs.items()}
        by_id = {summary["id"]: name for name, (_, summary) in summaries.items()}
        for name, (status, summary) in summaries.items():
            print(f"{name}: {json.dumps(summary)}")
            check(status == 0, f"{name} exited {status}")
            others = sorted(by_id[p["user"]] for p in summary["peers"])
            check(others == sorted(n for n in names if n != name), f"{name} had links to {others}")
            for peer in summary["peers"]:
                check_hears(peer, tones[by_id[peer["user"]]], f"{name} from {by_id[peer['user']]}")
                # Which direct pair wins is the test friends' own choice (a loaded machine
                # may let a server-reflexive pair answer first), not a property of ours.
                expected = ("relay",) if relay_only else ("srflx", "prflx") if behind_nat else DIRECT_ROUTES
                check(peer["route"] in expected, f"{name} route {peer['route']}, expected {expected}: {peer}")
            if len(names) == 2:
                other = names[1 - names.index(name)]
                heard, length = wav_dominant_hz(os.path.join(folder, name + ".wav"))
                check(length >= MIN_DECODED_SECONDS and heard is not None
                      and abs(heard - tones[other]) <= TONE_TOLERANCE_HZ,
                      f"{name}'s WAV holds {length:.1f} s at {heard} Hz, expected {tones[other]} Hz")
        if relay_only:
            with open(os.path.join(folder, "turnserver.log"), errors="replace") as f:
                log = f.read()
            check(log.count("ALLOCATE processed, success") >= len(names), "coturn did not allocate for everyone")
            check(log.count(f"peer {PUBLIC_ADDR}:") >= 2, "coturn relayed no traffic between its relays")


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
        proc = start_zelko_call(runner, binary, host, server, "zed", "pw-zed-secret", 3, turn=turn, env=env)
        result = zelko_result(proc, 20)
        check(result is not None, "zelko-call did not end within 20 s:\n" + proc.tail())
        check(result.status == 0, f"zelko-call exited {result.status}:\n{proc.tail()}")
        check(result.messages("signed in"), "no \"signed in\" line:\n" + proc.tail())
        for secret in ("pw-zed-secret", turn.password):
            check(secret not in result.text, "a secret shows in the log")
        state = server.control(layout, "state")
        check(any(h["bearer"] for h in state["handshakes"]), f"no WebSocket handshake with a bearer: {state}")
        check(state["online"] == [], f"the session was not closed at the end: {state['online']}")
        print(f"zelko-call exit {result.status}; handshakes {state['handshakes']}")


# A UDP echo on the public address that answers with the sender's address as seen there.
ECHO_SERVER = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 9999))
print("up", flush=True)
while True:
    data, peer = s.recvfrom(100)
    s.sendto(f"{peer[0]}:{peer[1]}".encode(), peer)
"""
ECHO_CLIENT = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
try:
    s.sendto(b"x", (sys.argv[1], 9999))
    print(s.recvfrom(100)[0].decode())
except OSError as e:
    print("unreachable", e)
"""


def seen_as(host, target):
    return host.exec(PYTHON, "-c", ECHO_CLIENT, target, check=False).stdout.strip()


def layout_case(folder):
    with Layout() as layout, Runner(folder) as runner:
        direct, nat_b, nat_c = layout.add_direct("a"), layout.add_behind_nat("b"), layout.add_behind_nat("c")
        for host in (direct, nat_b, nat_c):
            check(host.addr.startswith(("198.51.100.", "203.0.113.")), f"{host.name} has {host.addr}")
        check(len({nat_b.addr, nat_c.addr}) == 2, "private segments overlap")
        echoes = [runner.start("echo-" + h.name, [PYTHON, "-c", ECHO_SERVER, h.addr], ns=h.ns)
                  for h in (layout.public, direct, nat_c)]
        for echo in echoes:
            check(echo.wait_for_output("up", 10), "echo server did not start:\n" + echo.tail())
        # The server sees a direct client as itself and a NAT client as its router.
        check(seen_as(direct, PUBLIC_ADDR).split(":")[0] == direct.addr, "direct client not seen as itself")
        check(seen_as(nat_b, PUBLIC_ADDR).split(":")[0] == nat_b.public_addr, "NAT client not masqueraded")
        # NAT: out to the public side works, nothing reaches into a private segment.
        check(seen_as(nat_b, direct.addr).split(":")[0] == nat_b.public_addr, "NAT client cannot reach out")
        check(seen_as(direct, nat_c.addr).startswith("unreachable"), "a private address is reachable")
        check(seen_as(nat_b, nat_c.addr).startswith("unreachable"), "private segments reach each other")
        made = list(layout.namespaces)
    left = set(netns.run("ip", "netns", "list").stdout.split()) & set(made)
    check(not left, f"namespaces left behind: {left}")


def _held_layout(folder):
    """Child of the cleanup case: a layout with a process in it, held until stopped."""
    with Layout() as layout, Runner(folder) as runner:
        host = layout.add_behind_nat("held")
        proc = runner.start("sleeper", ["sleep", "300"], ns=host.ns)
        print(json.dumps({"namespaces": layout.namespaces, "pid": proc.pid}), flush=True)
        time.sleep(300)


def cleanup_case(folder):
    def hold():
        child = subprocess.Popen([PYTHON, os.path.abspath(__file__), "_hold", "--folder", folder],
                                 stdout=subprocess.PIPE, text=True)
        line = child.stdout.readline()
        check(line.startswith("{"), f"held layout did not come up: {line!r}")
        return child, json.loads(line)

    def gone(made):
        listed = set(netns.run("ip", "netns", "list").stdout.split())
        try:
            os.kill(made["pid"], 0)
            alive = True
        except ProcessLookupError:
            alive = False
        return not (set(made["namespaces"]) & listed) and not alive

    child, made = hold()
    child.send_signal(signal.SIGTERM)
    child.wait(20)
    check(gone(made), f"SIGTERM left {made} behind")
    # A killed run cleans nothing itself; the next layout sweeps it.
    child, made = hold()
    child.kill()
    child.wait(20)
    with Layout():
        pass
    deadline = time.monotonic() + 5
    while not gone(made) and time.monotonic() < deadline:
        time.sleep(0.1)
    check(gone(made), f"the sweep left {made} behind")


def main():
    parser = argparse.ArgumentParser(description="end-to-end cases on network namespaces")
    parser.add_argument("case", choices=["layout", "cleanup", "aiortc_direct", "aiortc_nat", "aiortc_relay", "aiortc_three", "session", "_hold"])
    parser.add_argument("--zelko-call", help="path of the zelko-call binary")
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case == "_hold":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # unwinds the layout
        _held_layout(args.folder)
        return 0
    bodies = {
        "layout": layout_case,
        "cleanup": cleanup_case,
        "aiortc_direct": lambda folder: friends_call(folder, {"ann": 440.0, "bob": 660.0}, behind_nat=False),
        "aiortc_nat": lambda folder: friends_call(folder, {"ann": 440.0, "bob": 660.0}, behind_nat=True),
        "aiortc_relay": lambda folder: friends_call(folder, {"ann": 440.0, "bob": 660.0}, behind_nat=True,
                                                    relay_only=True),
        "aiortc_three": lambda folder: friends_call(folder, {"ann": 440.0, "bob": 660.0, "cyd": 880.0},
                                                    behind_nat=False),
        "session": lambda folder: zelko_session(folder, args.zelko_call),
    }
    return run_case(bodies[args.case], time_limit=75)


if __name__ == "__main__":
    sys.exit(main())

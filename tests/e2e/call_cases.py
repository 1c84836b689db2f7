#!/usr/bin/python3
"""Calls with zelko-call in network namespaces: run as root, one case per call.

  call_cases.py CASE --zelko-call BIN     run one case
  call_cases.py --list                    the case names, one a line

Every member has its own namespace and address; the chat server, coturn and a
private PulseAudio are on the public side. Each case checks the exit status,
the verdict line and the figures of the "peer summary" rows (and the
once-a-second "report" lines where a rehearsal shows there). A case whose
feature the program lacks is marked with the reason: it still runs whole and
prints XFAIL with what it saw (ctest counts it as not run).

Exit 0 on success, 1 on failure, 77 when namespaces cannot be made here or
for an expected failure. ZELKO_E2E_KEEP=1 keeps the logs folder.
"""

import argparse
import datetime
import json
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import check, run_case  # noqa: E402
from harness.call import CallRig  # noqa: E402
from harness.netns import run  # noqa: E402
from harness.services import start_pulse  # noqa: E402
from harness.zelko import CallResult  # noqa: E402

CALL = 5  # seconds of the member that leaves first
# Under 10 % loss a lost handshake flight waits out DTLS's 1 s (then 2 s)
# retransmission, so the lossy calls last longer to keep 4 s of audio.
LOSSY_CALL = CALL + 4
# The first to join stays this much longer: the other's start-up, and it sees the other
# leave. On a loaded two-core machine the harness and the other's start once took 6.6 s.
LINGER = 6
TONE_TOLERANCE_HZ = 5.0
MIN_PACKETS = 100  # of about 400 that 4 s of 10 ms packets make
TONES = {"ann": 440.0, "bob": 660.0, "cyd": 880.0}
END_SLACK = 30  # seconds past its call that a member may take to end

CASES = {}


def case(name, limit=80, xfail=None):
    """Register a case body(folder, binary). xfail: why it is expected to fail today."""
    def register(body):
        CASES[name] = (body, limit, xfail)
        return body
    return register


# ---- what a finished call must show ----
def route_class(route):
    """relay, srflx/prflx or host, as the aiortc friend names routes; None without a route."""
    if route is None:
        return None
    kinds = (route["local"], route["remote"])
    for kind in ("relay", "srflx", "prflx"):
        if kind in kinds:
            return kind
    return "host" if kinds == ("host", "host") else "?"


def check_pass(rig, result, name, friends, via="direct"):
    """PASS with every friend connected and heard. via: "direct" (a route
    without relay to the friend's own address), "nat" (server- or
    peer-reflexive, to the friend's router) or "relay" (relayed by coturn)."""
    check(result.status == 0 and result.verdict == "PASS",
          f"{name}: expected PASS and exit 0:\n{result.describe()}")
    check(result.verdict_fields.get("connected") == str(len(friends)),
          f"{name}: PASS counts {result.verdict_fields.get('connected')} friends, expected {len(friends)}")
    rows = result.rows
    check(sorted(rows) == sorted(friends), f"{name}: summary rows for {sorted(rows)}, expected {sorted(friends)}")
    for friend in friends:
        row = rows[friend]
        check(row is not None, f"{name}: unreadable summary row about {friend}:\n{result.describe()}")
        check(row["received"] >= MIN_PACKETS, f"{name}: only {row['received']} packets from {friend}: {row}")
        check(row["left"] or row["link"] == "connected", f"{name}: link to {friend} ended {row['link']}: {row}")
        route, kind = row["route"], route_class(row["route"])
        if via == "relay":
            check(kind == "relay", f"{name}: route to {friend} is not relayed: {route}")
            continue
        expected = rig.members[friend].host.public_addr
        check(kind in (("host", "srflx", "prflx") if via == "direct" else ("srflx", "prflx")),
              f"{name}: route to {friend} is {kind}, not {via}: {route}")
        check(route["text"].split(":")[0] == expected, f"{name}: route to {friend} is not to {expected}: {route}")
    return rows


def check_hears(rig, name, tone):
    """name's --wav-out holds the friend's tone for most of the call."""
    from harness.audio import wav_dominant_hz  # numpy: not needed to list the cases at configure time
    heard, length = wav_dominant_hz(rig.members[name].wav)
    check(length >= CALL / 2 and heard is not None and abs(heard - tone) <= TONE_TOLERANCE_HZ,
          f"{name}'s WAV holds {length:.1f} s at {heard} Hz, expected {tone} Hz")


def call_pair(rig, first_extra=(), second_extra=(), first_env=None, second_env=None, seconds=CALL,
              nat=False, relay=False, first_tone=True, expect=1, hosts=(None, None)):
    """ann joins, then bob joins and calls her; both results, ann's and bob's."""
    hosts = tuple(host or rig.host(name, nat=nat) for name, host in zip(("ann", "bob"), hosts))
    rig.start_zelko("ann", seconds + LINGER, tone=TONES["ann"] if first_tone else None, nat=nat, relay=relay,
                    extra=["--expect-peers", str(expect)] + list(first_extra), env=first_env, host=hosts[0])
    rig.wait_in_room(1)
    rig.start_zelko("bob", seconds, tone=TONES["bob"], nat=nat, relay=relay,
                    extra=["--expect-peers", "1"] + list(second_extra), env=second_env, host=hosts[1])
    bob = rig.zelko_result("bob", seconds + END_SLACK)
    ann = rig.zelko_result("ann", seconds + END_SLACK)
    return ann, bob


def check_no_secret(rig, result, name):
    for user, password in rig.passwords.items():
        check(password not in result.text, f"{name}'s log shows {user}'s password")
    if rig.turn:
        check(rig.turn.password not in result.text, f"{name}'s log shows the TURN password")


def received_stalls(reports, quiet=20, flowing=50):
    """(stalled, resumed): whether, once packets came, a second brought fewer
    than `quiet` of them (of about 100), and a later second `flowing` or more."""
    counts = [r.get("received") for r in reports if isinstance(r.get("received"), int)]
    steps = [(counts[i - 1], counts[i] - counts[i - 1]) for i in range(1, len(counts))]
    stalled_at = next((i for i, (before, step) in enumerate(steps) if before > 0 and step < quiet), None)
    if stalled_at is None:
        return False, False
    return True, any(step >= flowing for _, step in steps[stalled_at + 1:])


# ---- plain calls ----
@case("call_direct")
def call_direct(folder, binary):
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig)
        for name, result, friend in (("ann", ann, "bob"), ("bob", bob, "ann")):
            check_pass(rig, result, name, [friend])
            check_hears(rig, name, TONES[friend])
            check_no_secret(rig, result, name)
        check(bob.rows["ann"]["role"] == "Caller", f"bob joined second and calls: {bob.rows['ann']}")


@case("call_three")
def call_three(folder, binary):
    names = ("ann", "bob", "cyd")
    with CallRig(folder, binary, users=names) as rig:
        rig.prepare(*names)
        for i, name in enumerate(names):
            # Each joins after the last and so calls everyone before it; earlier ones stay longer.
            rig.start_zelko(name, CALL + LINGER * (len(names) - 1 - i), tone=TONES[name],
                            extra=["--expect-peers", "2"])
            rig.wait_in_room(i + 1)
        for name in names:
            result = rig.zelko_result(name, CALL + 2 * LINGER + END_SLACK)
            friends = [n for n in names if n != name]
            check_pass(rig, result, name, friends)
            # Each friend for as long as MIN_PACKETS take (1 s), whatever share of the
            # mix the others' longer links hold: a late last member is heard for less.
            from harness.audio import tone_seconds
            heard = tone_seconds(rig.members[name].wav, [TONES[f] for f in friends])
            check(all(s >= 1.0 for s in heard.values()),
                  f"{name}'s WAV does not hold both friends' tones: seconds heard {heard}")


@case("call_nat")
def call_nat(folder, binary):
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, nat=True)
        check_pass(rig, ann, "ann", ["bob"], via="nat")
        check_pass(rig, bob, "bob", ["ann"], via="nat")
        check_hears(rig, "bob", TONES["ann"])


# zelko-call asks for no TURN permission toward a documentation-range address
# (203.0.113.0/24, where coturn relays by default), so its relays are on the
# public namespace's loopback.
RELAY_IP = "127.0.0.1"


@case("call_relay")
def call_relay(folder, binary):
    with CallRig(folder, binary, users=("ann", "bob"), relay_ip=RELAY_IP) as rig:
        ann, bob = call_pair(rig, nat=True, relay=True)
        for name, result, friend in (("ann", ann, "bob"), ("bob", bob, "ann")):
            rows = check_pass(rig, result, name, [friend], via="relay")
            check(rows[friend]["route"]["local"] == "relay", f"{name} forced to relay sends direct: {rows[friend]}")
            check_hears(rig, name, TONES[friend])
        with open(os.path.join(folder, "turnserver.log"), errors="replace") as f:
            log = f.read()
        check(log.count("ALLOCATE processed, success") >= 2, "coturn did not allocate for both")


@case("relay_without_turn", limit=60)
def relay_without_turn(folder, binary):
    """--force-relay with no TURN server: with --stun it is a set-up error before
    any sign-in; with the server's STUN list alone the engine refuses to start."""
    with CallRig(folder, binary, users=("ann", "bob"), pulse=False) as rig:
        rig.start_zelko("ann", CALL, tone=440, extra=["--force-relay"], wav=False)
        ann = rig.zelko_result("ann", 20)
        check(ann.status == 2 and ann.events("ice settings", "ERROR")
              and ann.events("ice settings")[0].get("error") == "force_relay needs a TURN server",
              f"--force-relay --stun without --turn:\n{ann.describe()}")
        check(not ann.has("signed in") and rig.server.control(rig.layout, "state")["handshakes"] == [],
              "a set-up failure still reached the server")
        rig.start_zelko("bob", CALL, tone=660, extra=["--force-relay"], wav=False, stun=False)
        bob = rig.zelko_result("bob", 20)
        check(bob.status == 2 and bob.verdict == "FAIL: the session ended early"
              and "force_relay needs a TURN server" in (bob.events("voice engine", "ERROR") or [{}])[0].get("error", ""),
              f"--force-relay with the server's STUN only:\n{bob.describe()}")


# ---- rehearsals: ann rehearses, bob is plain; both must still pass ----
@case("direct_fails")
def direct_fails(folder, binary):
    with CallRig(folder, binary, users=("ann", "bob"), relay_ip=RELAY_IP) as rig:
        turn = ["--turn", f"turn:{rig.turn.host}:{rig.turn.port}", "--turn-user", rig.turn.user,
                "--turn-pass", rig.turn.password]
        ann, bob = call_pair(rig, first_extra=turn + ["--direct-fails"], second_extra=turn, seconds=7)
        check(ann.has("direct paths fail: peer sockets send only to the TURN server (--direct-fails)", "WARN"),
              "no --direct-fails warning:\n" + ann.describe())
        rows = check_pass(rig, ann, "ann", ["bob"], via="relay")
        check(rows["bob"]["route"]["local"] == "relay", f"ann's direct paths fail yet she sends direct: {rows}")
        check_pass(rig, bob, "bob", ["ann"], via="relay")
        check_hears(rig, "bob", TONES["ann"])


def check_rows_cover_the_call(result, name, friend):
    """A rebuilt link counts from 0 again: the friend's row still counts the whole
    call, and says what the call summary says."""
    row, line = result.rows.get(friend), result.summary_friends.get(friend)
    check(row is not None and line is not None and row["received"] == line["received"],
          f"{name}'s row for {friend} says received={row and row['received']}, the call summary "
          f"received {line and line['received']}:\n{result.describe()}")


def impaired_call(folder, binary, extra=(), env=None, seconds=CALL):
    """ann sends through an impairment; returns (rig results, bob's reports of ann)."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, first_extra=extra, first_env=env, seconds=seconds)
        check_pass(rig, ann, "ann", ["bob"])
        check_pass(rig, bob, "bob", ["ann"])
        check_hears(rig, "bob", TONES["ann"])
        return ann, bob, bob.reports("ann")


def impairment_text(result):
    warned = result.events("impairing every datagram we send", "WARN")
    return warned[0].get("impairment", "") if warned else ""


@case("net_loss_dup")
def net_loss_dup(folder, binary):
    """ann loses 10 % of what she sends, bob sends 20 % twice: bob counts ann's
    losses, and bob's duplicates are on the wire (counted by nftables in ann's
    namespace) without reaching ann as packets of their own."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann_host, bob_host = rig.host("ann"), rig.host("bob")
        counter = UdpCounter(ann_host, bob_host.addr)
        ann, bob = call_pair(rig, first_extra=["--net-loss", "10"], second_extra=["--net-dup", "20"],
                             hosts=(ann_host, bob_host), seconds=LOSSY_CALL)
        check_pass(rig, ann, "ann", ["bob"])
        check_pass(rig, bob, "bob", ["ann"])
        check_hears(rig, "bob", TONES["ann"])
        check_hears(rig, "ann", TONES["bob"])
        check(impairment_text(ann).startswith("loss 10%") and impairment_text(bob).endswith("dup 20%"),
              f"impairment warnings {impairment_text(ann)!r} and {impairment_text(bob)!r}")
        check(bob.last_report("ann").get("lost", 0) > 0, f"bob saw no loss from ann: {bob.last_report('ann')}")
        wire, received = counter.packets(), ann.rows["bob"]["received"]
        check(wire >= 1.1 * received, f"{wire} datagrams from bob on the wire for {received} packets: no duplicates")


# "ann: received 812, lost ..., 37 missing in speech, ..." in the call summary (one log line)
_SUMMARY_MISSING = re.compile(r"(\w+): received (\d+), lost [^,]*, concealed [^,]*, \d+ from RED copies, "
                              r"(\d+) missing in speech,")
DOWNLINK_LINE = "2 of 2 friends had over 3 % missing in speech: likely our own downlink"


@case("downlink_loss", limit=120)
def downlink_loss(folder, binary):
    """cyd loses 40 % of what reaches her: both friends' speech reaches her with gaps
    that neither FEC nor RED copies fill, and her summary blames her own downlink;
    ann and bob, whose downlinks are clean, blame nothing of the kind. (A frame is
    gone when its packet and the two that carry its copies are lost: at 35 % that is
    4.3 % of frames before FEC, so near the finding's 3 % that a friend whose FEC
    rebuilt a few more fell under it on a loaded machine.)"""
    names = ("ann", "bob", "cyd")
    # Over 500 packets from each friend reach cyd despite her loss, even when a link's
    # handshakes are lost to it and the link is dialled four times more (seen on a loaded
    # machine: 22 s to connect).
    seconds = LOSSY_CALL + 26
    with CallRig(folder, binary, users=names) as rig:
        rig.prepare(*names)
        for i, name in enumerate(names):
            extra = ["--expect-peers", "2"] + (["--loss", "40"] if name == "cyd" else [])
            rig.start_zelko(name, seconds + LINGER * (len(names) - 1 - i), tone=TONES[name], extra=extra)
            rig.wait_in_room(i + 1)
        results = {name: rig.zelko_result(name, seconds + 2 * LINGER + END_SLACK) for name in names}
        cyd = results["cyd"]
        missing = {m.group(1): int(m.group(3)) for m in _SUMMARY_MISSING.finditer(cyd.text)}
        check(sorted(missing) == ["ann", "bob"] and all(v > 0 for v in missing.values()),
              f"cyd's summary counts no missing speech: {missing}\n{cyd.describe()}")
        check(DOWNLINK_LINE in cyd.text, f"cyd's summary does not blame her downlink:\n{cyd.describe(60)}")
        for name in ("ann", "bob"):
            check("likely our own downlink" not in results[name].text,
                  f"{name}'s clean downlink is blamed:\n{results[name].describe(60)}")


@case("net_burst_delay")
def net_burst_delay(folder, binary):
    """ann loses 10 % in bursts of 4, bob delays by 80 ms and up to 30 ms more."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, first_extra=["--net-loss", "10", "--net-burst", "4"],
                             second_extra=["--net-delay", "80", "--net-jitter", "30"], seconds=LOSSY_CALL)
        check_pass(rig, ann, "ann", ["bob"])
        check_pass(rig, bob, "bob", ["ann"])
        check_hears(rig, "bob", TONES["ann"])
        check_hears(rig, "ann", TONES["bob"])
        check("(bursts of 4)" in impairment_text(ann) and "delay 80+30 ms" in impairment_text(bob),
              f"impairment warnings {impairment_text(ann)!r} and {impairment_text(bob)!r}")
        check(bob.last_report("ann").get("lost", 0) > 0, f"bob saw no loss from ann: {bob.last_report('ann')}")
        rtts = [r["route"]["rtt_ms"] for r in (ann.rows["bob"], bob.rows["ann"]) if r["route"]["rtt_ms"] is not None]
        check(rtts and max(rtts) >= 80, f"round trip {rtts} ms under an 80 ms delay")
        last = ann.last_report("bob")
        check(last.get("reordered", 0) + last.get("late", 0) > 0, f"30 ms of jitter reordered nothing: {last}")


class UdpCounter:
    """An nftables counter of the UDP datagrams a host receives from one address."""

    def __init__(self, host, source):
        self.host = host
        rules = ("table ip e2e_count {\n  chain input {\n    type filter hook input priority filter; policy accept;\n"
                 f"    ip saddr {source} udp dport != 53 counter\n  }}\n}}\n")
        run("ip", "netns", "exec", host.ns, "nft", "-f", "-", input_text=rules)

    def packets(self):
        listed = run("ip", "netns", "exec", self.host.ns, "nft", "list", "table", "ip", "e2e_count").stdout
        m = re.search(r"counter packets (\d+)", listed)
        return int(m.group(1)) if m else 0


@case("impair_blackout")
def impair_blackout(folder, binary):
    # The blackout counts from ann's start-up; her link is up within a few seconds.
    ann, bob, reports = impaired_call(folder, binary, env={"ZELKO_NET_IMPAIR": "blackout=5/2"}, seconds=10)
    check(ann.has("network impairment in force (ZELKO_NET_IMPAIR)", "INFO"), "no impairment line:\n" + ann.describe())
    stalled, resumed = received_stalls(reports)
    check(stalled and resumed, f"bob's reports of ann show no blackout and recovery: "
          f"{[r.get('received') for r in reports]}")


@case("drop_reconnect")
def drop_reconnect(folder, binary):
    ann, bob, reports = impaired_call(folder, binary, ["--drop-after", "1", "--drop-for", "3", "--reconnect"],
                                      seconds=9)
    check(ann.has("dropping every packet (--drop-after)", "WARN"), "no drop warning:\n" + ann.describe())
    stalled, resumed = received_stalls(reports)
    check(stalled and resumed, f"bob's reports of ann show no drop and recovery: {[r.get('received') for r in reports]}")
    check(ann.has("voice link lost", "WARN") or bob.has("voice link lost", "WARN")
          or any(m.startswith("voice link lost") for _, m in ann.lines + bob.lines),
          "neither side told of the lost link:\n" + bob.describe())
    check_rows_cover_the_call(ann, "ann", "bob")
    check_rows_cover_the_call(bob, "bob", "ann")


@case("kill_sockets", limit=90)
def kill_sockets(folder, binary):
    ann, bob, reports = impaired_call(folder, binary, ["--kill-sockets-after", "1"], seconds=10)
    check(ann.has("killing every existing socket for good (--kill-sockets-after)", "WARN"),
          "no kill warning:\n" + ann.describe())
    stalled, resumed = received_stalls(reports)
    check(stalled and resumed, f"bob's reports of ann show no rebuilt link: {[r.get('received') for r in reports]}")
    check(ann.has("voice link rebuild") or bob.has("voice link rebuild"), "no link was rebuilt:\n" + ann.describe())
    check_rows_cover_the_call(ann, "ann", "bob")
    check_rows_cover_the_call(bob, "bob", "ann")


@case("switch_devices")
def switch_devices(folder, binary):
    seconds = 8
    # Late in the call: the audio before the switch is most of what a lost start would cost.
    ann, bob, reports = impaired_call(folder, binary, ["--switch-after", "5"], seconds=seconds)
    check(ann.has("switching the call to other devices (--switch-after)", "INFO"), "no switch line:\n" + ann.describe())
    check(len(ann.events("audio devices open")) >= 2, "the devices were not opened again:\n" + ann.describe())
    # One --wav-out for the whole call, not only what came after the switch.
    from harness.audio import read_wav
    samples, rate = read_wav(os.path.join(folder, "ann.wav"))
    length, call = len(samples) / rate, seconds + LINGER
    check(length >= 0.75 * call, f"ann's WAV holds {length:.1f} s of her {call} s call across the switch")
    written = [float(e.get("seconds", 0)) for e in ann.events("mix written")]
    check(written and abs(written[-1] - length) < 0.1, f"'mix written' says {written}, the file holds {length:.2f} s")


@case("dev_audio_fail")
def dev_audio_fail(folder, binary):
    ann, bob, reports = impaired_call(folder, binary, env={"ZELKO_DEV_AUDIO_FAIL": "1"}, seconds=7)
    failed = ann.events("audio failed", "ERROR")
    check(failed and "[ZELKO_DEV_AUDIO_FAIL]" in failed[0].get("message", ""),
          "the faked device failure was not told:\n" + ann.describe())


@case("echo_back")
def echo_back(folder, binary):
    """ann's microphone is her own speakers, 6 dB down and 80 ms late: the call
    still passes, and her call summary tells the echo: the canceller's figure,
    or the time her speakers were heard when it could not take the echo out."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, first_extra=["--echo-back", "6"], first_tone=False, seconds=6)
        check_pass(rig, ann, "ann", ["bob"])
        check_pass(rig, bob, "bob", ["ann"])
        summary = "".join(m for _, m in ann.lines if m.startswith("call summary:"))
        heard = re.search(r"echo: heard our speakers for (\d+) s", summary)
        removed = re.search(r"canceller took out up to (\d+) dB", summary)
        check((heard and int(heard.group(1)) > 0) or (removed and int(removed.group(1)) > 0),
              f"ann's call summary tells no echo: {summary!r}")


@case("devices_follow_latency", limit=120)
def devices_follow_latency(folder, binary):
    """ann talks through devices that behave as hardware: a 24-bit microphone
    that follows the latency its stream asks, and 24-bit speakers. The call
    passes and each hears the other, and while her streams run the sound
    server runs her microphone at the 10 ms pieces it asked (100 ms pieces
    made bob conceal 9 % and both jitter buffers hold 100 ms) and her speakers
    at the 10 ms requests they make. These are latencies asked and granted,
    which no scheduler changes; how the pieces then arrive on a loaded
    machine, what bob conceals and how deep the buffers run is measured by
    bench/call_devices.py."""
    seconds = 20
    with CallRig(folder, binary, users=("ann", "bob"), pulse_follows_latency=True) as rig:
        pulse = rig.pulse
        pulse.play_tone(rig.runner, TONES["ann"], seconds + 20)
        rig.prepare("ann", "bob")
        ann_m = rig.start_zelko("ann", seconds + LINGER, extra=["--expect-peers", "1", "--input", "Zelko_Mic",
                                                                "--output", "Zelko_S24"])
        rig.wait_in_room(1)
        rig.start_zelko("bob", seconds, tone=TONES["bob"], extra=["--expect-peers", "1"])
        wait_for_log(ann_m, "sending audio", 20)
        # Only ann records from the microphone and plays to Zelko_S24 (beside an
        # idle keeper asking 250 ms); a sample counts while her stream is there.
        latencies = {"sources": [], "sinks": []}
        for _ in range(12):
            time.sleep(0.5)
            for what, device, mine in (("sources", pulse.SOURCE, 1), ("sinks", pulse.S24, 2)):
                before = pulse.streams_on(what, device)
                configured = pulse.configured_latency_ms(what, device)
                if before == mine and pulse.streams_on(what, device) == mine and configured is not None:
                    latencies[what].append(configured)
        bob = rig.zelko_result("bob", seconds + END_SLACK)
        ann = rig.zelko_result("ann", seconds + END_SLACK)
        check_pass(rig, ann, "ann", ["bob"])
        check_pass(rig, bob, "bob", ["ann"])
        check_hears(rig, "bob", TONES["ann"])
        check_hears(rig, "ann", TONES["bob"])
        opened = ann.events("audio devices open")
        check(opened and opened[0].get("input") == "Zelko_Mic",
              f"ann's microphone is not told by its name: {opened}")
        print(f"configured latency (ms) of ann's microphone {latencies['sources']}, speakers {latencies['sinks']}")
        check(latencies["sources"] and max(latencies["sources"]) <= 20,
              f"ann's microphone ran at {latencies['sources']} ms, not the 10 ms pieces it asks")
        check(latencies["sinks"] and max(latencies["sinks"]) <= 20,
              f"ann's speakers ran at {latencies['sinks']} ms, not the 10 ms requests they make")


# ---- our sound server in trouble during the call ----
OUTAGE_CALL = 35
OUTAGE_AT = 8  # seconds into the call, about


def stamp(result, message):
    """The wall-clock times (seconds since the epoch) of every line whose message is `message`."""
    out = []
    for entry in result.entries:
        parts = entry.split(" ", 2)
        if len(parts) == 3 and (parts[2] == message or parts[2].startswith(message + " ")):
            when = datetime.datetime.strptime(parts[0], "%Y-%m-%dT%H:%M:%S.%fZ")
            out.append(when.replace(tzinfo=datetime.timezone.utc).timestamp())
    return out


def call_summary(result):
    return next((m for _, m in result.lines if m.startswith("call summary:")), "")


def check_wav_keeps_call_time(name, result, path):
    """The WAV is as long as the call the summary tells, whatever the devices did."""
    from harness.audio import read_wav
    samples, rate = read_wav(path)
    length = len(samples) / rate
    call = re.search(r"^call (\d+) s", call_summary(result)[len("call summary:\n"):], re.M)
    check(call, f"{name} has no call line in her summary:\n{result.describe()}")
    seconds = int(call.group(1))
    check(seconds - 1 <= length <= seconds + 3, f"{name}'s WAV holds {length:.1f} s of her {seconds} s call")
    return samples, rate


def check_devices_down(name, result, low, high):
    """The devices line says how long our devices were down, within [low, high] s, and
    "flagged" that our voice did not go out for that long because of it."""
    summary = call_summary(result)
    down = re.search(r"^\s*devices: .*, devices down (\d+) s; sent", summary, re.M)
    check(down and low <= int(down.group(1)) <= high,
          f"{name}'s devices line does not tell {low}-{high} s of devices down:\n{summary}")
    check(f"our voice did not go out for {down.group(1)} s: our sound devices were down" in summary,
          f"{name}'s summary flags no outage of her devices:\n{summary}")


@case("sound_server_restarted", limit=OUTAGE_CALL + LINGER + 60)
def sound_server_restarted(folder, binary):
    """ann's own sound server is killed 8 s into the call and started again 5 s
    later (past her second retry, so that her devices are surely down for more
    than the few seconds a finding needs). Her WAV keeps the call's time: as
    long as the call, silent from the kill to the reopen, bob's tone after it;
    her summary tells how long her devices were down, and she still passes.
    Later bob's speakers are suspended for 4 s: his pipeline stays open but
    stalls, and his WAV is silent there and still as long as his call."""
    from harness.audio import dominant_hz, joined_runs, silent_runs
    from harness.services import Pulse
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        own = start_pulse(rig.runner, name="pulse-ann")
        rig.prepare("bob", "ann")
        bob_m = rig.start_zelko("bob", OUTAGE_CALL + LINGER, tone=TONES["bob"], extra=["--expect-peers", "1"])
        rig.wait_in_room(1)
        ann_m = rig.start_zelko("ann", OUTAGE_CALL, tone=TONES["ann"], env=own.env, extra=["--expect-peers", "1"])
        wait_for_log(ann_m, "sending audio", 20)
        time.sleep(OUTAGE_AT - 2)
        killed = time.time()
        own.kill()
        time.sleep(5)
        own.restart(rig.runner)
        time.sleep(6)
        suspended = time.time()
        check(rig.pulse.pactl("suspend-sink", Pulse.SINK, "1") is not None, "bob's speakers could not be suspended")
        time.sleep(4)
        resumed = time.time()
        check(rig.pulse.pactl("suspend-sink", Pulse.SINK, "0") is not None, "bob's speakers could not be resumed")
        ann = rig.zelko_result("ann", OUTAGE_CALL + END_SLACK)
        bob = rig.zelko_result("bob", LINGER + END_SLACK)
        bob_samples, bob_rate = check_wav_keeps_call_time("bob", bob, bob_m.wav)
        bob_joined = stamp(bob, "joining voice")
        check(bob_joined, f"bob never joined:\n{bob.describe()}")
        held = (suspended - bob_joined[0], resumed - bob_joined[0])
        # The reopened pipeline hands the sleeping sink its first fill, a
        # moment of sound in the file; time lost would be seconds.
        bob_runs = joined_runs(silent_runs(bob_samples, bob_rate), 0.5)
        check(any(abs(start - held[0]) <= 1.5 and abs(end - held[1]) <= 1.5 for start, end in bob_runs),
              f"bob's WAV is not silent from {held[0]:.1f} s to {held[1]:.1f} s (silent runs {bob_runs})")
        check_pass(rig, ann, "ann", ["bob"])
        check_pass(rig, bob, "bob", ["ann"])
        reopened = [t for t in stamp(ann, "audio devices open") if t > killed]
        joined = stamp(ann, "joining voice")
        check(reopened and joined, f"ann's devices were not opened again:\n{ann.describe()}")
        samples, rate = check_wav_keeps_call_time("ann", ann, ann_m.wav)
        # The outage sits where it was: silence from the kill to the reopen, counted from the join.
        runs = [r for r in silent_runs(samples, rate) if r[1] - r[0] >= 2.0]
        gone, back = killed - joined[0], reopened[0] - joined[0]
        check(any(abs(start - gone) <= 1.5 and abs(end - back) <= 1.5 for start, end in runs),
              f"ann's WAV is not silent from {gone:.1f} s to {back:.1f} s (silent runs {runs})")
        after = samples[int((back + 1) * rate):]
        heard = dominant_hz(after, rate, 0)
        check(heard is not None and abs(heard - TONES["bob"]) <= TONE_TOLERANCE_HZ,
              f"ann's WAV after the reopen holds {len(after) / rate:.1f} s at {heard} Hz")
        check_devices_down("ann", ann, 4, 20)


@case("sound_server_gone", limit=OUTAGE_CALL + LINGER + 60)
def sound_server_gone(folder, binary):
    """ann's own sound server is killed 8 s into the call for good, and bob's
    --input matches no device (speakers only for the whole call). ann's WAV is
    still as long as her call and her summary tells the devices down; bob's
    tells that his voice never went out, and why."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        own = start_pulse(rig.runner, name="pulse-ann")
        rig.prepare("bob", "ann")
        rig.start_zelko("bob", OUTAGE_CALL + LINGER, extra=["--expect-peers", "1", "--input", "No Such Mic"])
        rig.wait_in_room(1)
        ann_m = rig.start_zelko("ann", OUTAGE_CALL, tone=TONES["ann"], env=own.env, extra=["--expect-peers", "1"])
        wait_for_log(ann_m, "sending audio", 20)
        time.sleep(OUTAGE_AT - 2)
        own.kill()
        ann = rig.zelko_result("ann", OUTAGE_CALL + END_SLACK)
        bob = rig.zelko_result("bob", LINGER + END_SLACK)
        check(ann.has("audio failed", "ERROR"), f"ann does not tell of her devices:\n{ann.describe()}")
        check_wav_keeps_call_time("ann", ann, ann_m.wav)
        check_devices_down("ann", ann, 15, OUTAGE_CALL)
        check(bob.has("the microphone failed to open; speakers only", "WARN"),
              f"bob has a microphone:\n{bob.describe()}")
        summary = call_summary(bob)
        only = re.search(r"our voice did not go out for (\d+) s: no microphone \(speakers only\)", summary)
        check(only and int(only.group(1)) >= OUTAGE_CALL - 5,
              f"bob's summary flags no call without his voice:\n{summary}")


# ---- failures told honestly ----
@case("expect_two_peers")
def expect_two_peers(folder, binary):
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, expect=2)
        check(ann.status == 1 and ann.verdict == "FAIL: not enough peers connected with audio",
              f"ann expected 2 friends and had 1:\n{ann.describe()}")
        check(ann.verdict_fields.get("connected") == "1" and ann.verdict_fields.get("expected") == "2",
              f"verdict fields {ann.verdict_fields}")
        check(ann.rows.get("bob") and ann.rows["bob"]["received"] >= MIN_PACKETS, f"ann's rows {ann.rows}")
        check_pass(rig, bob, "bob", ["ann"])


@case("dtls_fails")
def dtls_fails(folder, binary):
    """The server hands ann a wrong certificate fingerprint for bob: her link to
    him fails, and with no --expect-peers a friend still in the room whose link
    failed makes the call fail, not pass with nobody."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        rig.prepare("ann", "bob")
        rig.start_zelko("ann", CALL + LINGER, tone=TONES["ann"])
        rig.wait_in_room(1)
        rig.server.control(rig.layout, "forge", {"user": "ann", "on": True})
        # bob stays past ann's end: for her he is still in the room.
        rig.start_zelko("bob", CALL + 3 * LINGER, tone=TONES["bob"])
        ann = rig.zelko_result("ann", CALL + LINGER + END_SLACK)
        check(ann.status == 1 and ann.verdict == "FAIL: not enough peers connected with audio"
              and ann.verdict_fields.get("connected") == "0" and ann.verdict_fields.get("expected") == "1",
              f"ann, whose link to bob failed:\n{ann.describe()}")
        row = ann.rows.get("bob")
        check(row and row["link"] == "failed" and not row["left"] and row["received"] == 0, f"ann's rows {ann.rows}")
        rig.zelko_result("bob", CALL + 3 * LINGER + END_SLACK)


def call_under_way(rig):
    """ann joins, then bob, each for 20 s with --expect-peers 1; back once bob sends audio, and 2 s more."""
    rig.prepare("ann", "bob")
    rig.start_zelko("ann", 20, tone=TONES["ann"], extra=["--expect-peers", "1"])
    rig.wait_in_room(1)
    rig.start_zelko("bob", 20, tone=TONES["bob"], extra=["--expect-peers", "1"])
    rig.wait_in_room(2)
    check(rig.members["bob"].proc.wait_for_output("sending audio", 10, stream="err"), "bob never sent audio")
    time.sleep(2)


@case("server_killed")
def server_killed(folder, binary):
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        call_under_way(rig)
        os.kill(rig.server.proc.pid, signal.SIGKILL)
        for name, friend, role in (("ann", "bob", "Callee"), ("bob", "ann", "Caller")):
            result = rig.zelko_result(name, END_SLACK)
            check(result.status == 1 and result.verdict == "FAIL: the session ended early",
                  f"{name} after the server was killed:\n{result.describe()}")
            check(result.has("lost the server connection", "ERROR"), f"{name} did not say the server was lost")
            row = result.rows.get(friend)
            check(row and row["received"] > 0, f"{name}'s rows after the end: {result.rows}")
            # Our session went, not the friend: no "(left)", and the role its link had.
            check(not row["left"] and row["role"] == role, f"{name}'s row for {friend}, who never left: {row}")


@case("trace_secrets")
def trace_secrets(folder, binary):
    """A whole relayed call logged at TRACE holds no password, token or TURN
    credential (given as options and in the server's "ready"), and the
    process list shows neither password."""
    with CallRig(folder, binary, users=("ann", "bob"), relay_ip=RELAY_IP, server_turn=True) as rig:
        env = {"ZELKO_LOG": "trace"}
        rig.prepare("ann", "bob")
        rig.start_zelko("ann", CALL + LINGER, tone=TONES["ann"], relay=True, env=env, extra=["--expect-peers", "1"])
        rig.wait_in_room(1)
        cmdline = open(f"/proc/{rig.members['ann'].proc.pid}/cmdline", "rb").read()
        rig.start_zelko("bob", CALL, tone=TONES["bob"], relay=True, env=env, extra=["--expect-peers", "1"])
        for name, friend in (("bob", "ann"), ("ann", "bob")):
            result = rig.zelko_result(name, CALL + END_SLACK)
            check_pass(rig, result, name, [friend], via="relay")
            check(sum(1 for level, _ in result.lines if level == "TRACE") > 100, f"{name} logged hardly any TRACE")
            check_no_secret(rig, result, name)
            tokens = rig.server.control(rig.layout, "state").get("tokens", [])
            check(len(tokens) >= 2, f"the server lists {len(tokens)} session tokens, expected one per member")
            for token in tokens:
                check(token not in result.text, f"{name}'s log shows a session token")
        check(rig.passwords["ann"].encode() not in cmdline and rig.turn.password.encode() not in cmdline,
              "ann's process list entry shows a password")


# Calls that did not work, whatever packets came first.
@case("link_dies_for_good")
def link_dies_for_good(folder, binary):
    """ann's path dies 2 s into the call and never comes back: neither side heard the other for
    most of the call, and neither should pass."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, first_extra=["--drop-after", "2", "--drop-for", "600"], seconds=15)
        for name, result, friend in (("ann", ann, "bob"), ("bob", bob, "ann")):
            row = result.rows.get(friend)
            check(row and row["link"] != "connected", f"{name}'s link to {friend} is back: {row}")
        for name, result in (("ann", ann), ("bob", bob)):
            check(result.status == 1 and result.verdict == "FAIL: not enough peers connected with audio",
                  f"{name} does not fail a call whose link died for good:\n{result.describe()}")


# A verdict counts the friend's packets our engine received, whatever our own devices did.
@case("no_sound_server")
def no_sound_server(folder, binary):
    """ann's sound server cannot be reached: she sends nothing and plays nothing, her friend
    fails the call, and so should she."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, first_env={"PULSE_SERVER": "unix:/nonexistent/native"}, seconds=10)
        check(ann.has("audio failed", "ERROR"), f"ann does not tell of her devices:\n{ann.describe()}")
        check(bob.verdict == "FAIL: not enough peers connected with audio", f"bob heard ann:\n{bob.describe()}")
        check(ann.verdict == "FAIL: our audio devices never opened", f"ann passes a call that carried no sound for her:\n{ann.describe()}")


# A friend in the room who never carried audio fails a call without --expect-peers.
NEVER_HEARD_CALL = 20  # ann's call: her friend shares the room with her for well over a first redial


def check_never_heard(ann, friend, role):
    """ann ends "FAIL: not enough peers connected with audio" connected=0 expected=1, and her row
    for the friend, who is still in the room, shows where its link stopped."""
    check(ann.status == 1 and ann.verdict == "FAIL: not enough peers connected with audio"
          and ann.verdict_fields.get("connected") == "0" and ann.verdict_fields.get("expected") == "1",
          f"ann, who never heard {friend}:\n{ann.describe()}")
    row = ann.rows.get(friend)
    check(row and row["link"] != "connected" and not row["left"] and row["role"] == role and row["received"] == 0,
          f"ann's rows {ann.rows}")
    return row


def voice_errors(result, text):
    return [e for e in result.events("voice error", "WARN") if text in e.get("message", "")]


@case("answer_without_fingerprint")
def answer_without_fingerprint(folder, binary):
    """ann calls bob, and bob's answers reach her without a=fingerprint: none can be used."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        rig.server.control(rig.layout, "forge", {"user": "ann", "how": "strip"})
        rig.prepare("bob", "ann")
        rig.start_zelko("bob", NEVER_HEARD_CALL + 2 * LINGER, tone=TONES["bob"])
        rig.wait_in_room(1)
        rig.start_zelko("ann", NEVER_HEARD_CALL, tone=TONES["ann"])
        ann = rig.zelko_result("ann", NEVER_HEARD_CALL + END_SLACK)
        check(voice_errors(ann, "bad answer"), f"ann did not tell of bob's answer:\n{ann.describe()}")
        check_never_heard(ann, "bob", "Caller")
        rig.zelko_result("bob", 2 * LINGER + END_SLACK)


@case("offer_without_fingerprint")
def offer_without_fingerprint(folder, binary):
    """bob calls ann, and his offers reach her without a=fingerprint: she answers none, and her
    link to him never starts, yet he has his row."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        rig.server.control(rig.layout, "forge", {"user": "ann", "how": "strip"})
        rig.prepare("ann", "bob")
        rig.start_zelko("ann", NEVER_HEARD_CALL, tone=TONES["ann"])
        rig.wait_in_room(1)
        rig.start_zelko("bob", NEVER_HEARD_CALL + LINGER, tone=TONES["bob"])
        ann = rig.zelko_result("ann", NEVER_HEARD_CALL + END_SLACK)
        check(voice_errors(ann, "could not answer"), f"ann did not tell of bob's offer:\n{ann.describe()}")
        check_never_heard(ann, "bob", "Callee")
        rig.zelko_result("bob", LINGER + END_SLACK)


@case("offer_never_answered")
def offer_never_answered(folder, binary):
    """ann calls bob, who never gets her offers and so never answers. bob, for whom ann never
    started a link either, sees her leave: her row says "(left)" and keeps her role, and a friend
    who left does not count."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        rig.server.control(rig.layout, "withhold", {"user": "bob", "tags": ["rtc_offer"]})
        rig.prepare("bob", "ann")
        rig.start_zelko("bob", NEVER_HEARD_CALL + 2 * LINGER, tone=TONES["bob"])
        rig.wait_in_room(1)
        rig.start_zelko("ann", NEVER_HEARD_CALL, tone=TONES["ann"])
        ann = rig.zelko_result("ann", NEVER_HEARD_CALL + END_SLACK)
        check_never_heard(ann, "bob", "Caller")
        bob = rig.zelko_result("bob", 2 * LINGER + END_SLACK)
        row = bob.rows.get("ann")
        check(row and row["left"] and row["role"] == "Callee" and row["received"] == 0, f"bob's rows {bob.rows}")
        check(bob.status == 0 and bob.verdict == "PASS" and bob.verdict_fields.get("connected") == "0",
              f"bob, whose silent friend left before his end:\n{bob.describe()}")


@case("relay_refused")
def relay_refused(folder, binary):
    """ann may only relay, and coturn refuses her TURN password: she has no candidate to offer."""
    with CallRig(folder, binary, users=("ann", "bob"), relay_ip=RELAY_IP) as rig:
        turn = ["--turn", f"turn:{rig.turn.host}:{rig.turn.port}", "--turn-user", rig.turn.user,
                "--turn-pass", "not-" + rig.turn.password, "--force-relay"]
        rig.prepare("bob", "ann")
        rig.start_zelko("bob", NEVER_HEARD_CALL + 2 * LINGER, tone=TONES["bob"])
        rig.wait_in_room(1)
        rig.start_zelko("ann", NEVER_HEARD_CALL, tone=TONES["ann"], extra=turn)
        ann = rig.zelko_result("ann", NEVER_HEARD_CALL + END_SLACK)
        check_never_heard(ann, "bob", "Caller")
        check_no_secret(rig, ann, "ann")
        with open(os.path.join(folder, "turnserver.log"), errors="replace") as f:
            log = f.read()
        check("ALLOCATE processed, success" not in log, "coturn allocated with a wrong password")
        rig.zelko_result("bob", 2 * LINGER + END_SLACK)


@case("server_stopping")
def server_stopping(folder, binary):
    """A server that stops ends the sessions one at a time, and may first tell a member a roster
    that no longer lists it; then it is gone. ann's room ended, but bob never left it: her row
    for him says no "(left)" and keeps his role."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        call_under_way(rig)
        channel, (_, bob_id) = next(iter(rig.server.control(rig.layout, "state")["rooms"].items()))
        roster = {"channel_id": int(channel), "members": [bob_id],
                  "states": [{"user": bob_id, "muted": False, "deafened": False}]}
        rig.server.control(rig.layout, "raw", {"user": "ann", "text": json.dumps({"t": "voice_roster", "d": roster})})
        os.kill(rig.server.proc.pid, signal.SIGKILL)
        for name, friend, role in (("ann", "bob", "Callee"), ("bob", "ann", "Caller")):
            result = rig.zelko_result(name, END_SLACK)
            check(result.verdict == "FAIL: the session ended early", f"{name}:\n{result.describe()}")
            row = result.rows.get(friend)
            check(row and row["received"] > 0 and not row["left"] and row["role"] == role,
                  f"{name}'s row for {friend}, who never left: {result.rows}")


# ---- calls as long as a user's, and the end a user asks for ----
LONG_CALL = 100  # seconds: several ping periods of the session with a server that says nothing


@case("long_quiet_call", limit=LONG_CALL + 90)
def long_quiet_call(folder, binary):
    """Two members for 100 s with a server that sends nothing but the call's own
    messages: the session's pings are answered at once and the call passes."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, seconds=LONG_CALL)
        for name, result, friend in (("ann", ann, "bob"), ("bob", bob, "ann")):
            check(not result.has("websocket ended"), f"{name}'s session ended:\n{result.describe()}")
            check_pass(rig, result, name, [friend])
            check(result.rows[friend]["received"] >= 50 * LONG_CALL, f"{name} heard {friend} only in part: "
                  f"{result.rows[friend]}")


@case("alone_in_room", limit=LONG_CALL + 60)
def alone_in_room(folder, binary):
    """One member alone in the room for 100 s, no --expect-peers: PASS with nobody."""
    with CallRig(folder, binary, users=("ann",)) as rig:
        rig.start_zelko("ann", LONG_CALL, tone=TONES["ann"])
        ann = rig.zelko_result("ann", LONG_CALL + END_SLACK)
        check(ann.status == 0 and ann.verdict == "PASS" and ann.verdict_fields.get("connected") == "0",
              f"ann alone for {LONG_CALL} s:\n{ann.describe()}")
        check(not ann.has("websocket ended"), f"ann's session ended:\n{ann.describe()}")
        check(ann.peer_rows == [], f"summary rows with nobody there: {ann.peer_rows}")


def wait_for_log(member, text, timeout):
    check(member.proc.wait_for_output(text, timeout, stream="err"),
          f"{member.proc.name} never logged {text!r}:\n{member.proc.tail()}")


@case("sigint_during_call")
def sigint_during_call(folder, binary):
    """Ctrl-C in the middle of a call ends it as its time running out would:
    the summary, the verdict, a finished WAV of the call so far. A second
    Ctrl-C, once the first is taken, ends the process at once with 130 and
    leaves a WAV that is readable up to then."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        rig.prepare("ann", "bob")
        ann_m = rig.start_zelko("ann", 120, tone=TONES["ann"], extra=["--expect-peers", "1"])
        rig.wait_in_room(1)
        bob_m = rig.start_zelko("bob", 120, tone=TONES["bob"], extra=["--expect-peers", "1"])
        rig.wait_in_room(2)
        for member in (ann_m, bob_m):
            wait_for_log(member, "sending audio", 20)
        time.sleep(4)  # a few seconds of each other's tone
        interrupted = time.monotonic()
        os.kill(ann_m.proc.pid, signal.SIGINT)
        ann = rig.zelko_result("ann", END_SLACK)
        took = time.monotonic() - interrupted
        check(ann.status == 0 and ann.verdict == "PASS", f"ann after one Ctrl-C:\n{ann.describe()}")
        check(ann.has("ending the call; a second signal ends it at once", "WARN"), "no word of the Ctrl-C")
        check(ann.rows.get("bob") and ann.rows["bob"]["received"] >= MIN_PACKETS, f"ann's rows {ann.rows}")
        check(any(m.startswith("call summary:") for _, m in ann.lines), "no call summary:\n" + ann.describe())
        check(took < 20, f"ann took {took:.1f} s to end after Ctrl-C")
        from harness.audio import wav_dominant_hz
        heard, length = wav_dominant_hz(ann_m.wav)
        check(length >= 3 and heard is not None and abs(heard - TONES["bob"]) <= TONE_TOLERANCE_HZ,
              f"ann's WAV after Ctrl-C holds {length:.1f} s at {heard} Hz")

        os.kill(bob_m.proc.pid, signal.SIGINT)
        wait_for_log(bob_m, "ending the call; a second signal ends it at once", 10)
        os.kill(bob_m.proc.pid, signal.SIGINT)
        bob = rig.zelko_result("bob", 10)
        check(bob.status == 130, f"bob after a second Ctrl-C:\n{bob.describe()}")
        check(bob.verdict is None, f"bob's second Ctrl-C waited for the verdict:\n{bob.describe()}")
        # Ended at once, the WAV is not finished by the program: it must still hold the call so far.
        heard, length = wav_dominant_hz(bob_m.wav)
        check(length >= 3 and heard is not None and abs(heard - TONES["ann"]) <= TONE_TOLERANCE_HZ,
              f"bob's WAV after a second Ctrl-C holds {length:.1f} s at {heard} Hz")


# ---- interop: the aiortc friend against zelko-call, either side calling ----
def interop_call(rig, zelko_calls, seconds, ptime=10):
    """ann is zelko-call, bob the aiortc friend; the one who joins second calls.
    Gives ann's result and bob's report, with bob connected and zelko-call in the
    role asked."""
    friend_extra = ["--ptime", str(ptime)]
    rig.prepare(*(("bob", "ann") if zelko_calls else ("ann", "bob")))
    if zelko_calls:
        rig.start_friend("bob", seconds + LINGER + 1, TONES["bob"], extra=friend_extra)
        rig.wait_in_room(1)
        rig.start_zelko("ann", seconds, tone=TONES["ann"], extra=["--expect-peers", "1"])
    else:
        # The friend has loaded before ann starts, and joins once she is in the room; it
        # stays past our end, so our summary still knows its role.
        rig.start_friend("bob", seconds + LINGER + 1, TONES["bob"], extra=friend_extra, held=True)
        rig.start_zelko("ann", seconds + LINGER, tone=TONES["ann"], extra=["--expect-peers", "1"])
        rig.wait_in_room(1)
        rig.release("bob")
    ann = rig.zelko_result("ann", seconds + END_SLACK)
    status, bob = rig.friend_result("bob", seconds + END_SLACK)
    check(status == 0 and bob["connected"], f"the aiortc friend: exit {status}, {bob}")
    rows = check_pass(rig, ann, "ann", ["bob"])
    role = "Caller" if zelko_calls else "Callee"
    check(rows["bob"]["role"] == role, f"zelko-call should be the {role}: {rows['bob']}")
    return ann, bob


# aiortc encodes and sends in Python: on a loaded machine it falls behind, so these calls
# last longer to bring as many packets as the others.
INTEROP_CALL = CALL + 5


def interop(folder, binary, zelko_calls, ptime=10):
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        _, bob = interop_call(rig, zelko_calls, INTEROP_CALL, ptime)
        check(bob["packets_received"] >= MIN_PACKETS, f"the aiortc friend: {bob}")
        heard = bob["dominant_hz"]
        check(heard is not None and abs(heard - TONES["ann"]) <= TONE_TOLERANCE_HZ,
              f"the aiortc friend heard {heard} Hz, expected zelko-call's {TONES['ann']} Hz: {bob}")
        check_hears(rig, "ann", TONES["bob"])


case("interop_zelko_calls")(lambda folder, binary: interop(folder, binary, zelko_calls=True))
case("interop_zelko_answers")(lambda folder, binary: interop(folder, binary, zelko_calls=False))
# aiortc's own encoder sends 20 ms packets, as most peers do: each is decoded whole.
case("interop_20ms_packets")(lambda folder, binary: interop(folder, binary, zelko_calls=True, ptime=20))


# ---- a healthy call is quiet: no ERROR and no WARN line ----
QUIET_CALL = 15
# The only WARN lines a healthy call here may show: this rig's sign-in over plain
# http to another host, and the sound server's glitches on a loaded test machine
# (matched up to their explanation in parentheses).
ALLOWED_WARNINGS = (
    "plain http to another host: the password and token cross the network in clear",
    "microphone glitches (",
    "speaker glitches (",
)


# A link the loaded machine starved until ICE restarted is rebuilt on fresh sockets, and
# until the new pair is chosen the stack still sends from the old ones: what that says is
# the restart's, not a fault of a healthy call.
REBUILT_WARNINGS = ("None tcp/udp socket, drop the packet",)


def check_quiet(result, name, allowed=()):
    """No ERROR and no WARN line but the allowed ones (and those a case's own rehearsal announces)."""
    allowed = ALLOWED_WARNINGS + tuple(allowed)
    if result.messages("voice link rebuild"):
        allowed += REBUILT_WARNINGS
    loud = [f"{level} {msg}" for level, msg in result.lines
            if level == "ERROR" or (level == "WARN" and not msg.startswith(allowed))]
    check(not loud, f"{name}: a healthy call logged {len(loud)} ERROR/WARN line(s):\n" + "\n".join(loud[:20]))


@case("quiet_call")
def quiet_call(folder, binary):
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, seconds=QUIET_CALL)
        for name, result, friend in (("ann", ann, "bob"), ("bob", bob, "ann")):
            check_pass(rig, result, name, [friend])
            check_quiet(result, name)


@case("quiet_relay_call")
def quiet_relay_call(folder, binary):
    """Relayed both ends: the first packets arrive through our relay, and each
    link ends by releasing its allocation."""
    with CallRig(folder, binary, users=("ann", "bob"), relay_ip=RELAY_IP) as rig:
        ann, bob = call_pair(rig, nat=True, relay=True, seconds=QUIET_CALL)
        for name, result, friend in (("ann", ann, "bob"), ("bob", bob, "ann")):
            check_pass(rig, result, name, [friend], via="relay")
            check_quiet(result, name)


@case("quiet_interop_relay")
def quiet_interop_relay(folder, binary):
    """The aiortc friend, relayed only, calls us relayed only, and all we send is
    300 ms late: past the TURN client's first retransmission (200 ms), so coturn
    answers each of our requests twice, the first Allocate's second 401 before
    our relay exists. Those late answers are the TURN client's to drop, not the
    ICE agent's to warn about."""
    with CallRig(folder, binary, users=("ann", "bob"), relay_ip=RELAY_IP) as rig:
        rig.prepare("ann", "bob")
        rig.start_friend("bob", QUIET_CALL + LINGER + 1, TONES["bob"], relay_only=True, extra=["--ptime", "10"],
                         held=True)
        rig.start_zelko("ann", QUIET_CALL + LINGER, tone=TONES["ann"], relay=True,
                        extra=["--expect-peers", "1", "--net-delay", "300"])
        rig.wait_in_room(1)
        rig.release("bob")
        ann = rig.zelko_result("ann", QUIET_CALL + END_SLACK)
        status, bob = rig.friend_result("bob", QUIET_CALL + END_SLACK)
        check(status == 0 and bob["connected"], f"the aiortc friend: exit {status}, {bob}")
        rows = check_pass(rig, ann, "ann", ["bob"], via="relay")
        check(rows["bob"]["role"] == "Callee", f"the friend should have called us: {rows['bob']}")
        check_quiet(ann, "ann", allowed=("impairing every datagram we send",))


@case("quiet_late_stun")
def quiet_late_stun(folder, binary):
    """A direct call where all ann sends is 400 ms late: past the STUN gatherer's
    first retransmission (300 ms), so the STUN server answers her Binding request
    twice, the second time after the exchange ended. That answer is the
    gatherer's to drop, not the ICE agent's to check; bob calls, so ann's agent
    already has his credentials when it comes."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, bob = call_pair(rig, first_extra=["--net-delay", "400"], seconds=QUIET_CALL)
        for name, result, friend in (("ann", ann, "bob"), ("bob", bob, "ann")):
            check_pass(rig, result, name, [friend])
            check_quiet(result, name, allowed=("impairing every datagram we send",))


def quiet_interop(folder, binary, zelko_calls):
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann, _ = interop_call(rig, zelko_calls, QUIET_CALL)
        check_quiet(ann, "ann")


case("quiet_interop_zelko_calls")(lambda folder, binary: quiet_interop(folder, binary, zelko_calls=True))
case("quiet_interop_zelko_answers")(lambda folder, binary: quiet_interop(folder, binary, zelko_calls=False))


# ---- a server that floods us with huge signalling: memory stays where a call keeps it ----
FLOOD_CALL = 90
# 40 offers of 15 MiB, 20 at a time: a burst is 300 MB to hold. The benchmark sends
# three times as many; here the flood's own cost (the server's and ann's seconds of
# processor) stays small beside the tests that run with it on a small machine.
FLOOD = {"count": 40, "bytes": 15 << 20, "burst": 20, "pause": 3}
FLOOD_SENDERS = [90001, 90002, 90003]  # users outside the room
REFUSED = "signalling text over its size limit; refused"
# A call keeps about 25 MB resident, and holding a burst took hundreds; the figures
# against the goal (64 MB) are bench/server_flood_bench.py's.
FLOOD_PEAK_MB = 100


def ann_stays_while_bob_calls(rig, seconds):
    """ann in the room first and staying past bob's call of `seconds`; once she
    sends audio, her handle."""
    rig.prepare("ann", "bob")
    ann_m = rig.start_zelko("ann", seconds + LINGER, tone=TONES["ann"], extra=["--expect-peers", "1"])
    rig.wait_in_room(1)
    rig.start_zelko("bob", seconds, tone=TONES["bob"], extra=["--expect-peers", "1"])
    rig.wait_in_room(2)
    wait_for_log(ann_m, "sending audio", 20)
    return ann_m


@case("server_flood", limit=FLOOD_CALL + 90)
def server_flood(folder, binary):
    """A 90 s call while the server sends ann 40 offers of 15 MiB from users
    outside the room, in bursts: both PASS, ann's resident memory never comes
    near what holding them takes, and her log names a sender in WARN lines a
    second apart at least, not one a frame."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann_m = ann_stays_while_bob_calls(rig, FLOOD_CALL)
        rig.server.control(rig.layout, "flood", dict(FLOOD, user="ann", senders=FLOOD_SENDERS))
        done = ann_m.proc.wait_with_usage(FLOOD_CALL + LINGER + END_SLACK)
        check(done is not None, f"ann did not end:\n{ann_m.proc.tail()}")
        flooded = rig.server.control(rig.layout, "state")["flooded"]
        bob = rig.zelko_result("bob", END_SLACK)
        ann = rig.zelko_result("ann", 1)
        check_pass(rig, ann, "ann", ["bob"])
        check_pass(rig, bob, "bob", ["ann"])
        # A whole burst at least, however slowly a loaded machine moves the rest.
        check(flooded >= FLOOD["burst"], f"the server sent {flooded} of the {FLOOD['count']} offers during the call")
        # ru_maxrss: the larger of ann's own peak and what the harness had resident when it forked her.
        peak_mb = done[1].ru_maxrss / 1024
        check(peak_mb < FLOOD_PEAK_MB, f"ann's resident memory peaked at {peak_mb:.0f} MB under the flood")
        refused = ann.events(REFUSED, "WARN")
        check(refused and all(int(r.get("user", 0)) in FLOOD_SENDERS for r in refused),
              f"ann's refusals do not name the senders: {refused[:3]}")
        # Not a line a frame: a second at least between lines (how many there are
        # follows how fast a loaded machine moves the flood), each counting those it covers.
        told = [datetime.datetime.fromisoformat(e.split(" ", 1)[0]) for e in ann.entries if f" WARN {REFUSED} " in e]
        gaps = [(b - a).total_seconds() for a, b in zip(told, told[1:])]
        check(all(gap >= 0.8 for gap in gaps), f"ann's refusal lines came closer than a second: {gaps}")
        covered = sum(int(r.get("dropped", 0)) for r in refused)
        check(len(refused) <= covered <= FLOOD["count"],
              f"ann's {len(refused)} refusal lines cover {covered} of the {FLOOD['count']} offers")
        check(not ann.has("offer from a user outside our voice room; held until a roster names them"),
              "ann held an offer the flood sent")


# ---- a server that names many users ----
NAMING_CALL = 32
PASSING_IDS = 20000  # rosters each naming one new id ahead of ann for a moment
MANY_MEMBERS = 5000  # then members ahead of her for the rest of the call, no user of them
# ann's figures are 32 rows and about 2,000 lines of 800 bytes at most, and bob hears
# her all the while; before the bounds she had 25,001 rows and about 150,000 lines.
NAMING_ROWS = 70
NAMING_LINES = 10000
NAMING_LONGEST = 64 << 10
LEFT_OUT = "more members in our voice room than we hold links with; the rest are left out"


@case("server_names_many", limit=NAMING_CALL + 90)
def server_names_many(folder, binary):
    """ann's server names users no one is: 20,000 rosters, each naming one new id
    ahead of her for a moment, then the true roster again; then 5,000 more members
    ahead of her for the rest of the call. Both PASS and ann hears bob; her rows
    name at most a mesh's worth of friends and one line counts the rest, her log
    stays short in lines and in length, and says once (not a roster at a time)
    how many were left out of links."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann_m = ann_stays_while_bob_calls(rig, NAMING_CALL)
        rig.server.control(rig.layout, "flap", {"user": "ann", "count": PASSING_IDS, "ahead": True})
        deadline = time.monotonic() + NAMING_CALL / 2
        while rig.server.control(rig.layout, "state")["flapped"] < PASSING_IDS and time.monotonic() < deadline:
            time.sleep(0.5)
        flapped = rig.server.control(rig.layout, "state")["flapped"]
        rig.server.control(rig.layout, "phantoms", {"user": "ann", "count": MANY_MEMBERS, "first": 900000,
                                                    "ahead": True})
        bob = rig.zelko_result("bob", NAMING_CALL + END_SLACK)
        ann = rig.zelko_result("ann", END_SLACK)
        check_pass(rig, bob, "bob", ["ann"])
        check(ann.status == 0 and ann.verdict == "PASS" and ann.verdict_fields.get("connected") == "1",
              f"ann, whose server named {flapped} passing ids and then {MANY_MEMBERS} more members:\n"
              f"{ann.describe()}")
        rows = ann.rows
        bob_row = rows.get("bob")
        check(bob_row and bob_row["link"] == "connected" and bob_row["received"] >= MIN_PACKETS,
              f"ann's row for bob: {bob_row}")
        check(len(ann.peer_rows) <= NAMING_ROWS, f"ann has {len(ann.peer_rows)} peer summary rows")
        rest = ann.events("more friends than the peer summary names")
        check(len(rest) == 1 and int(rest[0].get("in_room", 0)) >= MANY_MEMBERS - NAMING_ROWS,
              f"ann's line for the friends without a row: {rest}")
        lines = ann.text.splitlines()
        longest = max(len(line.encode()) for line in lines)
        check(len(lines) <= NAMING_LINES and longest <= NAMING_LONGEST,
              f"ann's log has {len(lines)} lines, the longest {longest} bytes")
        told = ann.events(LEFT_OUT, "WARN")
        check(1 <= len(told) <= 10, f"ann said {len(told)} times how many members were left out: {told[:3]}")
        check_hears(rig, "ann", TONES["bob"])


# ---- files: the recording ----
PAUSE_CALL = 25
PAUSE_AT = 6  # seconds into the call, about
PAUSE_FOR = 10


@case("recording_after_a_pause", limit=PAUSE_CALL + LINGER + 60)
def recording_after_a_pause(folder, binary):
    """ann's whole process is stopped (SIGSTOP) 6 s into her call for 10 s and
    then continued, as a suspended laptop would be: her WAV is as long as her
    call, silent where the time was lost and with bob's tone before and after
    it. bob records to a FIFO that nobody reads: he tells that the file was not
    written, in a WARN and in his summary, and it holds up neither his engine
    nor his PASS."""
    from harness.audio import dominant_hz, silent_runs
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        fifo = os.path.join(folder, "bob.fifo")
        os.mkfifo(fifo)
        rig.prepare("bob", "ann")
        rig.start_zelko("bob", PAUSE_CALL + LINGER, tone=TONES["bob"], wav=False,
                        extra=["--expect-peers", "1", "--wav-out", fifo])
        rig.wait_in_room(1)
        ann_m = rig.start_zelko("ann", PAUSE_CALL, tone=TONES["ann"], extra=["--expect-peers", "1"])
        wait_for_log(ann_m, "sending audio", 20)
        time.sleep(PAUSE_AT - 2)
        stopped = time.time()
        os.kill(ann_m.proc.pid, signal.SIGSTOP)
        time.sleep(PAUSE_FOR)
        continued = time.time()
        os.kill(ann_m.proc.pid, signal.SIGCONT)
        ann = rig.zelko_result("ann", PAUSE_CALL + END_SLACK)
        bob = rig.zelko_result("bob", LINGER + END_SLACK)

        check(bob.status == 0 and bob.verdict == "PASS",
              f"bob, his recording refused, did not pass:\n{bob.describe()}")
        told = bob.events("cannot write the mix", "WARN")
        check(len(told) == 1 and told[0].get("path") == fifo
              and told[0].get("error") == "nobody opened the pipe for reading",
              f"bob does not tell once that nobody read his FIFO: {told}")
        check("the --wav-out file was not written: nobody opened the pipe for reading" in call_summary(bob),
              f"bob's summary does not flag his recording:\n{call_summary(bob)}")

        samples, rate = check_wav_keeps_call_time("ann", ann, ann_m.wav)
        joined = stamp(ann, "joining voice")
        check(joined, f"ann never joined:\n{ann.describe()}")
        gone, back = stopped - joined[0], continued - joined[0]
        runs = [r for r in silent_runs(samples, rate) if r[1] - r[0] >= 2.0]
        check(any(abs(start - gone) <= 1.5 and abs(end - back) <= 1.5 for start, end in runs),
              f"ann's WAV is not silent from {gone:.1f} s to {back:.1f} s (silent runs {runs})")
        for what, part in (("before", samples[int(1.5 * rate):int((gone - 0.5) * rate)]),
                           ("after", samples[int((back + 2) * rate):])):
            heard = dominant_hz(part, rate, 0)
            check(heard is not None and abs(heard - TONES["bob"]) <= TONE_TOLERANCE_HZ,
                  f"ann's WAV {what} her pause holds {len(part) / rate:.1f} s at {heard} Hz")
        check(not any(end >= len(samples) / rate - 0.5 and end - start >= 2.0 for start, end in runs),
              f"ann's WAV ends in silence (silent runs {runs})")


# ---- network events: the time a friend was not heard ----
GAP_AT = 5  # seconds after bob sends audio


def call_with_event(rig, event, seconds, ann_extra=()):
    """ann joins, bob calls her for `seconds`; event() runs GAP_AT s after bob sends audio."""
    rig.prepare("ann", "bob")
    rig.start_zelko("ann", seconds + LINGER, tone=TONES["ann"], extra=["--expect-peers", "1"] + list(ann_extra))
    rig.wait_in_room(1)
    bob_m = rig.start_zelko("bob", seconds, tone=TONES["bob"], extra=["--expect-peers", "1"])
    wait_for_log(bob_m, "sending audio", 20)
    time.sleep(GAP_AT)
    event()
    bob = rig.zelko_result("bob", seconds + END_SLACK)
    ann = rig.zelko_result("ann", LINGER + END_SLACK)
    return ann, bob


def check_gap_told(rig, name, result, friend, low, high):
    """name's line for friend tells low..high s not heard, flagged, and about as long as the
    silence in name's WAV: the figure counts from the link's fall (some 3 s after the last
    packet) to the first second with the friend's voice again. After the silence the WAV
    holds the friend's tone: the call recovered."""
    from harness.audio import dominant_hz, joined_runs, read_wav, silent_runs
    summary = call_summary(result)
    line = result.summary_friends.get(friend)
    check(line is not None, f"{name}'s summary has no line for {friend}:\n{summary}")
    gap = line["not_heard"]
    check(low <= gap <= high, f"{name}'s line for {friend} tells {gap} s not heard, expected {low}-{high}:\n{summary}")
    check(f"{friend} not heard for {gap} s" in summary, f"{name}'s summary does not flag it:\n{summary}")
    samples, rate = read_wav(rig.members[name].wav)
    length = len(samples) / rate
    runs = [r for r in joined_runs(silent_runs(samples, rate), 0.5) if r[1] < length - 0.5]  # not the end
    check(runs, f"{name}'s WAV has no silence before its end")
    start, end = max(runs, key=lambda r: r[1] - r[0])
    check(end - start - 5 <= gap <= end - start + 1,
          f"{name}'s line for {friend} tells {gap} s not heard, the WAV is silent {start:.1f}-{end:.1f} s")
    after = samples[int((end + 0.5) * rate):int((end + 2.5) * rate)]
    heard = dominant_hz(after, rate, 0)
    check(heard is not None and abs(heard - TONES[friend]) <= TONE_TOLERANCE_HZ,
          f"{name}'s WAV after the silence holds {len(after) / rate:.1f} s at {heard} Hz, not {friend}'s tone")


@case("link_down_12s", limit=50 + LINGER + 60)
def link_down_12s(folder, binary):
    """ann's link goes down for 12 s in the middle of the call and comes back: each line tells
    how long the friend was not heard, and both pass (in a call long enough that the gap is
    less than half of it)."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        def pull_cable():
            host = rig.members["ann"].host
            host.set_link(False)
            time.sleep(12)
            host.set_link(True)
        ann, bob = call_with_event(rig, pull_cable, 50)
        for name, result, friend in (("ann", ann, "bob"), ("bob", bob, "ann")):
            check_pass(rig, result, name, [friend])
            check_gap_told(rig, name, result, friend, 9, 25)


@case("address_change", limit=40 + LINGER + 60)
def address_change(folder, binary):
    """ann moves to a new address in the middle of the call: her WebSocket dies with the old
    one and --reconnect brings her back once its watchdog finds the server silent (15 to 30 s).
    The call comes back on her new address, and each line tells how long the friend was not
    heard, on her side too, where the drop is put down to her own connection."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        moved = rig.layout.spare_public_addr()
        ann, bob = call_with_event(rig, lambda: rig.members["ann"].host.move_address(moved), 40,
                                   ann_extra=["--reconnect"])
        for name, result, friend in (("ann", ann, "bob"), ("bob", bob, "ann")):
            check(result.status in (0, 1) and result.verdict, f"{name} did not end the call:\n{result.describe()}")
            check_gap_told(rig, name, result, friend, 10, 32)
        route = (bob.rows.get("ann") or {}).get("route")
        check(route and route["text"].split(":")[0] == moved, f"bob's link to ann ends on {route}, not {moved}")
        check("our connection dropped once" in call_summary(ann), f"ann's summary:\n{call_summary(ann)}")


# ---- network events: a link that comes back ----
LINK_CALL = 35
LINK_DOWN_AT = 8  # seconds after the caller sends audio
LINK_DOWN_FOR = 3
HEARD_AGAIN_WITHIN = 10  # seconds after the link came back


def check_heard_again(name, result, path, tone, since, until):
    """name's WAV holds the friend's tone in nearly every half second from `since`
    to `until` (wall-clock times), counted from name's join."""
    from harness.audio import read_wav
    import numpy as np
    joined = stamp(result, "joining voice")
    check(joined, f"{name} never joined:\n{result.describe()}")
    samples, rate = read_wav(path)
    start = int((since - joined[0]) * rate)
    end = min(len(samples), int((until - joined[0]) * rate))
    n = rate // 2
    check(end - start >= 4 * n, f"{name}'s WAV holds {len(samples) / rate:.1f} s: too short to hear the friend "
                                f"from {since - joined[0]:.1f} s to {until - joined[0]:.1f} s")
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    heard = []
    for at in range(start, end - n + 1, n):
        power = np.abs(np.fft.rfft(samples[at:at + n] * np.hanning(n))) ** 2
        total = float(power[freqs >= 50.0].sum())
        near = float(power[np.abs(freqs - tone) <= 15.0].sum())
        heard.append(total > 0 and near / total >= 0.5)
    check(sum(heard) >= 0.9 * len(heard),
          f"{name} hears the friend's {tone} Hz in {sum(heard)} of {len(heard)} half seconds from "
          f"{since - joined[0]:.1f} s to {until - joined[0]:.1f} s of her call: "
          + "".join("+" if h else "." for h in heard))


def link_comes_back(folder, binary, who):
    """bob joins after ann and calls her; `who`'s own link goes down for 3 s, 8 s
    into the call, and comes back. Both PASS, and from no later than 10 s after
    the link came back each hears the other's tone to the end of the call."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        rig.prepare("ann", "bob")
        ann_m = rig.start_zelko("ann", LINK_CALL + LINGER, tone=TONES["ann"], extra=["--expect-peers", "1"])
        rig.wait_in_room(1)
        bob_m = rig.start_zelko("bob", LINK_CALL, tone=TONES["bob"], extra=["--expect-peers", "1"])
        wait_for_log(bob_m, "sending audio", 20)
        time.sleep(LINK_DOWN_AT)
        host = rig.members[who].host
        host.set_link(False)
        time.sleep(LINK_DOWN_FOR)
        host.set_link(True)
        back = time.time()
        bob = rig.zelko_result("bob", LINK_CALL + END_SLACK)
        ann = rig.zelko_result("ann", LINGER + END_SLACK)
        check_pass(rig, ann, "ann", ["bob"])
        check_pass(rig, bob, "bob", ["ann"])
        # Until bob's call ends (his rows come as he leaves): after it ann hears nobody.
        left = stamp(bob, "peer summary")
        check(left, f"bob has no peer summary:\n{bob.describe()}")
        for name, result, member, tone in (("ann", ann, ann_m, TONES["bob"]), ("bob", bob, bob_m, TONES["ann"])):
            check_heard_again(name, result, member.wav, tone, back + HEARD_AGAIN_WITHIN, left[0] - 1.5)


@case("caller_link_comes_back", limit=LINK_CALL + LINGER + 60)
def caller_link_comes_back(folder, binary):
    link_comes_back(folder, binary, "bob")


@case("callee_link_comes_back", limit=LINK_CALL + LINGER + 60)
def callee_link_comes_back(folder, binary):
    link_comes_back(folder, binary, "ann")


# ---- network events: a NAT that rebinds ----
REBIND_CALL = 35
REBIND_AT = 8  # seconds into the call, about
HEARD_AGAIN_WITHIN = 10  # seconds after the rebinding
HEARD_FOR = 10  # seconds checked from then on


def udp_mappings(rig, host, friend_addr):
    """The ports bob's router maps his UDP flows toward friend_addr to."""
    from harness.conntrack import udp_entries
    entries = rig.layout.call_in(host.router, udp_entries)
    return {e["reply"][1][1] for e in entries if e["orig"][1][0] == friend_addr}


def tone_held(samples, rate, tone, start, length):
    """The 1 s windows of [start, start + length) s whose strongest sound is the tone."""
    from harness.audio import dominant_hz
    held = []
    for second in range(int(length)):
        window = samples[int((start + second) * rate):int((start + second + 1) * rate)]
        heard = dominant_hz(window, rate, 0) if len(window) == rate else None
        held.append(heard is not None and abs(heard - tone) <= TONE_TOLERANCE_HZ)
    return held


@case("nat_rebinds", limit=REBIND_CALL + LINGER + 60)
def nat_rebinds(folder, binary):
    """bob calls from behind a NAT that forgets its UDP mappings 8 s into the call (a
    router that rebooted, a mobile network) and maps his flows anew, to other ports;
    TCP keeps its mapping, so his WebSocket stays up. ann, who hears bob from his new
    address, must send there too: within 10 s of the event each hears the other again,
    in the WAVs, and both pass."""
    from harness.audio import read_wav
    from harness.conntrack import flush_udp
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        bob_host = rig.host("bob", nat=True)
        ann_host = rig.host("ann")
        # Masquerade keeps a flow's own port when it is free: a fresh port for every new
        # UDP mapping makes the forgotten ones come back elsewhere.
        rules = ("flush chain ip zelko_nat post\n"
                 'add rule ip zelko_nat post oifname "wan" meta l4proto udp masquerade fully-random\n'
                 'add rule ip zelko_nat post oifname "wan" masquerade\n')
        run("ip", "netns", "exec", bob_host.router, "nft", "-f", "-", input_text=rules)
        ann_m = rig.start_zelko("ann", REBIND_CALL + LINGER, tone=TONES["ann"], host=ann_host,
                                extra=["--expect-peers", "1"])
        rig.wait_in_room(1)
        bob_m = rig.start_zelko("bob", REBIND_CALL, tone=TONES["bob"], host=bob_host, extra=["--expect-peers", "1"])
        wait_for_log(bob_m, "sending audio", 20)
        time.sleep(REBIND_AT - 2)
        before = udp_mappings(rig, bob_host, ann_host.addr)
        check(before, "bob's router maps no UDP flow toward ann")
        for _ in range(3):  # a fresh random port may, rarely, be the old one again
            after = set()
            check(rig.layout.call_in(bob_host.router, flush_udp) > 0, "no UDP mapping to forget")
            rebound = time.time()
            deadline = time.monotonic() + 3
            while not after and time.monotonic() < deadline:
                time.sleep(0.2)
                after = udp_mappings(rig, bob_host, ann_host.addr)
            if after and not after & before:
                break
        check(after and not after & before, f"bob's flows toward ann kept their ports: {before} then {after}")
        bob = rig.zelko_result("bob", REBIND_CALL + END_SLACK)
        ann = rig.zelko_result("ann", LINGER + END_SLACK)
        for name, result, member, friend in (("ann", ann, ann_m, "bob"), ("bob", bob, bob_m, "ann")):
            check(not result.has("websocket ended"), f"{name}'s session ended:\n{result.describe()}")
            joined = stamp(result, "joining voice")
            check(joined, f"{name} never joined:\n{result.describe()}")
            samples, rate = read_wav(member.wav)
            start = rebound - joined[0] + HEARD_AGAIN_WITHIN
            held = tone_held(samples, rate, TONES[friend], start, HEARD_FOR)
            check(sum(held) >= HEARD_FOR - 1,
                  f"{name}'s WAV holds {friend} in {sum(held)} of the {HEARD_FOR} s from {start:.1f} s "
                  f"({len(samples) / rate:.1f} s long): {held}")
        check_pass(rig, ann, "ann", ["bob"])
        check_pass(rig, bob, "bob", ["ann"])


# ---- the process in a shell: the session ----
def handshakes(rig):
    return len(rig.server.control(rig.layout, "state")["handshakes"])


@case("same_account_twice", limit=100)
def same_account_twice(folder, binary):
    """ann is in a call with bob when her account signs in a second time, both
    processes with --reconnect. The server closes the older session on purpose;
    that process ends with the server's reason instead of signing in again and
    throwing the newer one out, which holds the call. A drop of the newer one's
    connection is reconnected and told in its summary."""
    from harness.audio import tone_seconds
    from harness.zelko import start_zelko_call, zelko_result
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        second_host = rig.layout.add_direct("ann2")
        rig.prepare("ann", "bob")
        first = rig.start_zelko("ann", 40, tone=TONES["ann"], extra=["--reconnect"])
        rig.wait_in_room(1)
        bob_m = rig.start_zelko("bob", 22, tone=TONES["bob"], extra=["--expect-peers", "1"])
        rig.wait_in_room(2)
        for member in (first, bob_m):
            wait_for_log(member, "sending audio", 20)
        time.sleep(2)
        second = start_zelko_call(rig.runner, rig.binary, second_host, rig.server, "ann", rig.passwords["ann"], 12,
                                  stun=rig.turn.stun_url, name="zelko-ann2", env=rig.zelko_env(),
                                  extra=["--tone", str(TONES["cyd"]), "--reconnect", "--expect-peers", "1"])
        ann = zelko_result(first.proc, END_SLACK)
        check(ann is not None, f"the first ann was not told the account signed in elsewhere:\n{first.proc.tail()}")
        check(ann.status == 1 and ann.verdict == "FAIL: the session ended early",
              f"the first ann after the second sign-in:\n{ann.describe()}")
        reason = ann.verdict_fields.get("reason", "")
        check(reason.startswith("server closed: "), f"the FAIL line gives no reason: {ann.verdict_fields}")
        check(not ann.has("websocket back"), f"the first ann signed in again:\n{ann.describe()}")
        check(second.wait_for_output("sending audio", 20, stream="err"), f"the second ann never sent audio:\n"
              f"{second.tail()}")
        time.sleep(3)
        rig.server.control(rig.layout, "drop", {"user": "ann"})
        check(second.wait_for_output("websocket back", 20, stream="err"),
              f"the second ann did not reconnect after a drop:\n{second.tail()}")
        ann2 = zelko_result(second, 12 + END_SLACK)
        check(ann2 is not None, "the second ann did not end")
        rig.zelko_result("bob", END_SLACK)
        # Four sign-ins in all: bob, each ann once, and the second's reconnect.
        check(handshakes(rig) <= 4, f"{handshakes(rig)} session handshakes: the two anns fought")
        check(ann2.status == 0 and ann2.verdict == "PASS", f"the second ann:\n{ann2.describe()}")
        summary = call_summary(ann2)
        check("server connection dropped once, down " in summary,
              f"the second ann's summary does not tell the drop:\n{summary}")
        heard = tone_seconds(bob_m.wav, (TONES["ann"], TONES["cyd"]))
        check(heard[TONES["cyd"]] >= 5, f"bob heard the second ann for {heard[TONES['cyd']]:.1f} s: {heard}")


# ---- the process in a shell ----
import fcntl  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402

from harness.procs import Proc, base_env  # noqa: E402

UNREAD_CALL = 30
UNREAD_FOR = 15  # seconds nobody reads ann's standard error, in the middle of her call
PIPE_BYTES = 4096


class UnreadStderr(Proc):
    """A process whose standard error is a pipe of 4 KiB, copied to its .err file only
    while `reading` is set: a pager left unscrolled, Ctrl-S in a terminal, a stalled ssh."""

    def __init__(self, name, argv, folder, ns=None, env=None):
        self.name = name
        self.out_path = os.path.join(folder, name + ".out")
        self.err_path = os.path.join(folder, name + ".err")
        self.reading = threading.Event()
        self.reading.set()
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        full = (["ip", "netns", "exec", ns] if ns else []) + list(argv)
        with open(self.out_path, "wb") as out:
            self.popen = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=out, stderr=write_end,
                                          env=base_env(env), cwd=folder, start_new_session=True)
        os.close(write_end)
        self.pid = self.popen.pid
        open(self.err_path, "wb").close()
        threading.Thread(target=self.copy, args=(read_end,), daemon=True).start()

    def copy(self, read_end):
        with open(self.err_path, "ab") as err:
            while True:
                self.reading.wait()
                data = os.read(read_end, 65536)
                if not data:
                    break
                err.write(data)
                err.flush()
        os.close(read_end)


def start_zelko_unread(rig, name, seconds, tone, env):
    """rig.start_zelko, with the member's standard error an UnreadStderr pipe."""
    def start(proc_name, argv, ns=None, env=None):
        proc = UnreadStderr(proc_name, argv, rig.folder, ns=ns, env=env)
        rig.runner.procs.append(proc)
        return proc
    rig.runner.start = start
    try:
        return rig.start_zelko(name, seconds, tone=tone, extra=["--expect-peers", "1"], env=env)
    finally:
        del rig.runner.start


def received_between(reports, times, start, end):
    """Packets a friend's "report" lines counted from `start` to `end` (wall-clock seconds)."""
    def at(when):
        counts = [r["received"] for r, t in zip(reports, times) if t <= when and isinstance(r.get("received"), int)]
        return max(counts, default=0)
    return at(end) - at(start)


@case("stderr_unread", limit=UNREAD_CALL + 90)
def stderr_unread(folder, binary):
    """ann logs at trace into a 4 KiB pipe that nobody reads for 15 s of her call:
    her voice and bob's go on all the while (bob hears her, her WAV holds him), the
    lines her audio could not queue are dropped and told, and once the pipe is read
    again her call ends as it would have, PASS."""
    from harness.audio import tone_seconds
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        rig.prepare("ann", "bob")
        ann_m = start_zelko_unread(rig, "ann", UNREAD_CALL, TONES["ann"], {"ZELKO_LOG": "trace"})
        rig.wait_in_room(1)
        bob_m = rig.start_zelko("bob", UNREAD_CALL - 5, tone=TONES["bob"], extra=["--expect-peers", "1"])
        for member in (ann_m, bob_m):
            wait_for_log(member, "sending audio", 20)
        time.sleep(2)
        ann_m.proc.reading.clear()
        unread_from = time.time()
        time.sleep(UNREAD_FOR)
        unread_to = time.time()
        ann_m.proc.reading.set()
        bob = rig.zelko_result("bob", UNREAD_CALL + END_SLACK)
        ann = rig.zelko_result("ann", UNREAD_CALL + END_SLACK)
        for name, result in (("ann", ann), ("bob", bob)):
            check(result.status == 0 and result.verdict == "PASS", f"{name}:\n{result.describe()}")
        reports = bob.reports("ann")
        heard = received_between(reports, stamp(bob, "report"), unread_from + 1, unread_to)
        check(heard >= 50 * (UNREAD_FOR - 2),
              f"bob got {heard} packets from ann in the {UNREAD_FOR} s nobody read her log; his counts: "
              f"{[r.get('received') for r in reports]}")
        bob_in_ann = tone_seconds(ann_m.wav, [TONES["bob"]])[TONES["bob"]]
        ann_in_bob = tone_seconds(bob_m.wav, [TONES["ann"]])[TONES["ann"]]
        check(bob_in_ann >= UNREAD_FOR + 2 and ann_in_bob >= UNREAD_FOR + 2,
              f"ann's WAV holds bob for {bob_in_ann:.1f} s, bob's holds ann for {ann_in_bob:.1f} s")
        told = ann.events("log lines dropped; standard error was not keeping up", "WARN")
        check(told and all(int(t.get("count", 0)) > 0 for t in told),
              f"ann's log does not tell the lines it dropped: {told}")
        check(any(m.startswith("call summary:") for _, m in ann.lines), "ann's summary is missing")


# ---- server texts of hostile length ----
HOSTILE_CALL = 20
LONG_NAME_MEMBERS = 40  # after ann and bob in the room, each named once in a presence frame
LONG_NAME_BYTES = 4 << 20
LONG_ERRORS = 20  # error frames of each kind: a long message, then a long code
LONG_ERROR_BYTES = 1 << 20
HOSTILE_PEAK_MB = 64
HOSTILE_LOG_BYTES = 4 << 20
HOSTILE_LONGEST = 64 << 10
NAME_CHARS = 64


def check_bounded(name, done, proc, peak_mb=HOSTILE_PEAK_MB, max_lines=None):
    """name's peak resident memory, log size and longest line within bounds; its result."""
    check(done is not None, f"{name} did not end:\n{proc.tail()}")
    peak = done[1].ru_maxrss / 1024
    lines, size, longest = proc.log_figures()
    check(peak < peak_mb, f"{name}'s resident memory peaked at {peak:.0f} MB")
    check(size < HOSTILE_LOG_BYTES, f"{name} logged {size} bytes in {lines} lines")
    check(longest <= HOSTILE_LONGEST, f"{name}'s longest line is {longest} bytes")
    if max_lines is not None:
        check(lines < max_lines, f"{name} logged {lines} lines")
    return CallResult(done[0], proc.out() + proc.err())


@case("server_long_texts", limit=HOSTILE_CALL + 100)
def server_long_texts(folder, binary):
    """ann's server names 40 more members after her, each with a user name of 4 MiB,
    and sends her 20 error frames with a message of 1 MiB and 20 with a code of 1 MiB.
    Both PASS; her memory, her log and its longest line stay small; the names she
    prints are shortened to 64 characters, the errors' texts cut with their length."""
    with CallRig(folder, binary, users=("ann", "bob")) as rig:
        ann_m = ann_stays_while_bob_calls(rig, HOSTILE_CALL)
        control = lambda hook, body: rig.server.control(rig.layout, hook, dict(body, user="ann"))  # noqa: E731
        control("names", {"count": LONG_NAME_MEMBERS, "bytes": LONG_NAME_BYTES, "first": 600000})
        for field in ("message", "code"):
            control("errors", {"count": LONG_ERRORS, "bytes": LONG_ERROR_BYTES, "field": field})
        done = ann_m.proc.wait_with_usage(HOSTILE_CALL + LINGER + END_SLACK)
        state = rig.server.control(rig.layout, "state")
        ann = check_bounded("ann", done, ann_m.proc)
        bob = rig.zelko_result("bob", END_SLACK)
        check(state["named"] == LONG_NAME_MEMBERS and state["errored"] == 2 * LONG_ERRORS,
              f"the server named {state['named']} members and sent {state['errored']} errors during the call")
        check_pass(rig, bob, "bob", ["ann"])
        check(ann.status == 0 and ann.verdict == "PASS" and ann.verdict_fields.get("connected") == "1",
              f"ann, whose server named members with long names:\n{ann.describe()}")
        # "member600000-" and then ü: 63 characters kept, and the ellipsis.
        shortened = "member600000-" + "\u00fc" * (NAME_CHARS - 1 - len("member600000-")) + "\u2026"
        rosters = [r.get("roster", "") for r in ann.events("voice roster")]
        check(any(shortened in r for r in rosters), f"ann's rosters do not show the shortened name: {rosters[-1:]}")
        errors = ann.events("server error", "WARN")
        cut = [e for e in errors
               if any(re.search(r"\u2026 \((\d+) bytes\)$", e.get(key, "")) for key in ("message", "code"))]
        check(cut and all(len(e.get("message", "").encode()) + len(e.get("code", "").encode()) < 1024 for e in errors),
              f"ann's server error lines are not cut: {[{k: v[:80] for k, v in e.items()} for e in errors[:3]]}")


class UdpSent:
    """An nftables counter of the UDP datagrams a host sends (name lookups aside)."""

    def __init__(self, host):
        self.host = host
        self.reset()

    def reset(self):
        self.host.exec("nft", "delete", "table", "ip", "e2e_sent", check=False)
        rules = ("table ip e2e_sent {\n  chain output {\n    type filter hook output priority filter; policy accept;\n"
                 "    udp dport != 53 counter\n  }\n}\n")
        run("ip", "netns", "exec", self.host.ns, "nft", "-f", "-", input_text=rules)

    def packets(self):
        listed = self.host.exec("nft", "list", "table", "ip", "e2e_sent").stdout
        m = re.search(r"counter packets (\d+)", listed)
        return int(m.group(1)) if m else 0


ICE_CALL = 16  # past the 10.8 s a STUN request waits for its answer
NOWHERE_PORT = 40000  # STUN "servers" on the public address where nothing listens
MANY_ICE = 5000
ICE_LINES = 300
LEFT_OUT_ICE = "the server names more ICE servers than we use; the rest are left out"


def ice_call(rig, counters):
    """ann and bob in a call with the ICE servers of their server's ready (no --stun):
    each one's result and the datagrams each sent."""
    rig.members.clear()  # the members of a call before have ended
    for counter in counters.values():
        counter.reset()
    ann_m = rig.start_zelko("ann", ICE_CALL + LINGER, tone=TONES["ann"], extra=["--expect-peers", "1"], stun=False,
                            wav=False)
    rig.wait_in_room(1)
    bob_m = rig.start_zelko("bob", ICE_CALL, tone=TONES["bob"], extra=["--expect-peers", "1"], stun=False,
                            wav=False)
    done = {"bob": bob_m.proc.wait_with_usage(ICE_CALL + END_SLACK),
            "ann": ann_m.proc.wait_with_usage(ICE_CALL + LINGER + END_SLACK)}
    procs = {"ann": ann_m.proc, "bob": bob_m.proc}
    return done, procs, {name: counter.packets() for name, counter in counters.items()}


@case("server_many_ice", limit=2 * ICE_CALL + 120)
def server_many_ice(folder, binary):
    """A call whose server names 4 STUN servers, none of which answers, then one
    whose server names 5,000 of them (to ann as 5,000 entries, to bob as one entry
    of 5,000 URLs): in the second each sends fewer than 3 times the datagrams of
    the first, logs fewer than 300 lines, none over 64 KiB, and one warning says
    how many servers were left out."""
    with CallRig(folder, binary, users=("ann", "bob"), turn=False) as rig:
        counters = {name: UdpSent(rig.host(name)) for name in ("ann", "bob")}
        nowhere = {"host": rig.server.host, "port": NOWHERE_PORT}
        rig.server.control(rig.layout, "ice", dict(nowhere, count=4))
        done, procs, few = ice_call(rig, counters)
        for name in ("ann", "bob"):
            result = check_bounded(name, done[name], procs[name])
            check_pass(rig, result, f"{name} with 4 STUN servers", ["bob" if name == "ann" else "ann"])
        rig.server.control(rig.layout, "ice", dict(nowhere, count=MANY_ICE, user="ann", form="entries"))
        rig.server.control(rig.layout, "ice", dict(nowhere, count=MANY_ICE, user="bob", form="urls"))
        done, procs, many = ice_call(rig, counters)
        for name in ("ann", "bob"):
            check(many[name] < 3 * few[name],
                  f"{name} sent {many[name]} datagrams with {MANY_ICE} STUN servers, {few[name]} with 4")
            result = check_bounded(name, done[name], procs[name], max_lines=ICE_LINES)
            check_pass(rig, result, f"{name} with {MANY_ICE} STUN servers", ["bob" if name == "ann" else "ann"])
            told = result.events(LEFT_OUT_ICE, "WARN")
            check(len(told) == 1 and told[0].get("stun") == str(MANY_ICE - 8),
                  f"{name}'s warnings about the servers left out: {told}")
            used = result.events("ice")
            check(used and used[0].get("stun", "").count("stun:") == 8, f"{name}'s ice line: {used[:1]}")


def main():
    parser = argparse.ArgumentParser(description="zelko-call in calls on network namespaces")
    parser.add_argument("case", nargs="?", choices=sorted(CASES))
    parser.add_argument("--zelko-call", help="path of the zelko-call binary")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--limits", action="store_true", help="print each case with its time limit in seconds")
    args = parser.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    if args.limits:
        print("\n".join(f"{name} {limit}" for name, (_, limit, _) in CASES.items()))
        return 0
    if not args.case:
        parser.error("name a case (or --list)")
    body, limit, xfail = CASES[args.case]
    return run_case(lambda folder: body(folder, args.zelko_call), time_limit=limit, expected_failure=xfail)


if __name__ == "__main__":
    sys.exit(main())

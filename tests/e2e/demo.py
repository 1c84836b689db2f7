#!/usr/bin/python3
"""The demo call: two zelko-call processes, each in its own network namespace,
call each other through the local chat server, with coturn for STUN and a
private PulseAudio as their sound server; both summaries and verdicts are
printed. Exit 0 when both pass. Everything started is stopped and every
namespace deleted at the end, also on Ctrl-C or a failure.

Run as root: /usr/bin/python3 tests/e2e/demo.py --zelko-call BIN [--seconds 10]
"""

import argparse
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import CaseFailed  # noqa: E402
from harness.audio import wav_dominant_hz  # noqa: E402
from harness.call import CallRig  # noqa: E402
from harness.netns import unavailable_reason  # noqa: E402

MEMBERS = (("ann", 440.0), ("bob", 660.0))


def _interrupt(signum, _frame):
    raise KeyboardInterrupt(f"signal {signum}")


def show(rig, name, result, friend_tone):
    member = rig.members[name]
    print(f"\n== {name}: zelko-call at {member.host.addr}, exit status {result.status} ==")
    # The program's own lines, as it wrote them.
    for (level, message), entry in zip(result.lines, result.entries):
        if message.startswith(("signed in", "joining voice", "peer peer=", "sending audio", "audio devices open",
                               "voice link", "peer summary", "call summary:", "FAIL", "PASS")) \
                or level in ("WARN", "ERROR"):
            print(entry)
    if member.wav and os.path.exists(member.wav):
        heard, length = wav_dominant_hz(member.wav)
        shown = "nothing" if heard is None else f"{heard:.0f} Hz"
        print(f"its --wav-out: {length:.1f} s, strongest tone {shown} (the friend sends {friend_tone:.0f} Hz)")


def demo(binary, seconds, folder):
    with CallRig(folder, binary, users=[n for n, _ in MEMBERS]) as rig:
        print(f"chat server {rig.server.url}, STUN/TURN {rig.turn.stun_url}, PulseAudio {rig.pulse.socket}")
        (first, first_tone), (second, second_tone) = MEMBERS
        rig.prepare(first, second)
        rig.start_zelko(first, seconds, tone=first_tone, extra=["--expect-peers", "1"])
        rig.wait_in_room(1)
        rig.start_zelko(second, seconds, tone=second_tone, extra=["--expect-peers", "1"])
        print(f"{first} ({first_tone:.0f} Hz) and {second} ({second_tone:.0f} Hz) are in the call for {seconds} s ...",
              flush=True)
        results = {name: rig.zelko_result(name, seconds + 40) for name, _ in MEMBERS}
        tones = dict(MEMBERS)
        for name, result in results.items():
            friend = next(n for n in tones if n != name)
            show(rig, name, result, tones[friend])
        passed = all(r.status == 0 and r.verdict == "PASS" for r in results.values())
        print("\ndemo: both calls passed" if passed else "\ndemo: a call did not pass")
        return 0 if passed else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--zelko-call", required=True, help="path of the zelko-call binary")
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()
    reason = unavailable_reason()
    if reason:
        print(f"demo: cannot run here: {reason}", file=sys.stderr)
        return 1
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, _interrupt)
    folder = tempfile.mkdtemp(prefix="zelko-demo-")
    keep = False
    try:
        return demo(args.zelko_call, args.seconds, folder)
    except (CaseFailed, RuntimeError) as e:
        print(f"demo: {e}", file=sys.stderr)
        keep = True
        return 1
    except KeyboardInterrupt:
        print("demo: interrupted; everything stopped", file=sys.stderr)
        return 130
    finally:
        if keep or os.environ.get("ZELKO_E2E_KEEP"):
            print(f"demo: logs in {folder}", file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

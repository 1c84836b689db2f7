#!/usr/bin/python3
"""Checks that need no network: the aiortc friend's libopus decoder on 10 ms
and 20 ms packets (aiortc's own takes only 20 ms), the candidate split of its
trickle, the relay-only filter, the tone finder and the reading of
zelko-call's verdict and peer rows."""

import ctypes
import os
import sys
import types
import unittest

import av
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import aiortc_friend as friend  # noqa: E402
from harness.audio import dominant_hz  # noqa: E402
from harness.zelko import CallResult  # noqa: E402
import call_cases as cases  # noqa: E402

OPUS_APPLICATION_VOIP = 2048


def encode_tone(hz, frame_samples, frames):
    lib = friend._Opus.load()
    lib.opus_encoder_create.restype = ctypes.c_void_p
    lib.opus_encoder_create.argtypes = (ctypes.c_int32, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int))
    lib.opus_encode.restype = ctypes.c_int32
    lib.opus_encode.argtypes = (ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_int,
                                ctypes.c_char_p, ctypes.c_int32)
    lib.opus_encoder_destroy.argtypes = (ctypes.c_void_p,)
    error = ctypes.c_int(0)
    encoder = lib.opus_encoder_create(friend.RATE, 1, OPUS_APPLICATION_VOIP, ctypes.byref(error))
    assert error.value == 0
    packets, out = [], ctypes.create_string_buffer(1500)
    try:
        for i in range(frames):
            t = (np.arange(frame_samples) + i * frame_samples) / friend.RATE
            pcm = (0.3 * 32767 * np.sin(2 * np.pi * hz * t)).astype(np.int16)
            n = lib.opus_encode(encoder, pcm.ctypes.data_as(ctypes.POINTER(ctypes.c_int16)), frame_samples, out, 1500)
            assert n > 0
            packets.append(out.raw[:n])
    finally:
        lib.opus_encoder_destroy(encoder)
    return packets


OFFER = "\r\n".join([
    "v=0", "o=- 1 1 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=group:BUNDLE 0 1",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0",
    "a=candidate:1 1 udp 2130706431 203.0.113.11 50000 typ host",
    "a=candidate:2 1 udp 16777215 203.0.113.1 50001 typ relay raddr 0.0.0.0 rport 0",
    "a=end-of-candidates", "a=mid:0", "a=ice-ufrag:first",
    "m=audio 9 UDP/TLS/RTP/SAVPF 111", "a=mid:1", "a=ice-ufrag:second",
    "a=candidate:3 1 udp 1694498815 203.0.113.12 50002 typ srflx raddr 198.51.100.2 rport 50002",
    ""])


class DecoderTest(unittest.TestCase):
    def test_packets_of_10_and_20_ms_decode_to_the_tone(self):
        for frame_samples in (480, 960):
            with self.subTest(ms=frame_samples // 48):
                decoder = friend.CtypesOpusDecoder()
                decoded = []
                for i, packet in enumerate(encode_tone(700.0, frame_samples, 100)):
                    frames = decoder.decode(types.SimpleNamespace(data=packet, timestamp=i * frame_samples))
                    self.assertEqual(len(frames), 1)
                    self.assertEqual(frames[0].samples, frame_samples)
                    self.assertEqual(frames[0].pts, i * frame_samples)
                    decoded.append(frames[0].to_ndarray().reshape(-1))
                heard = dominant_hz(np.concatenate(decoded).astype(np.float64), friend.RATE)
                self.assertAlmostEqual(heard, 700.0, delta=2.0)

    def test_the_10_ms_encoder_makes_one_packet_per_frame(self):
        encoder, decoder = friend.CtypesOpusEncoder(), friend.CtypesOpusDecoder()
        decoded = []
        for i in range(100):
            t = (np.arange(480) + i * 480) / friend.RATE
            frame = av.AudioFrame.from_ndarray((0.3 * 32767 * np.sin(2 * np.pi * 700.0 * t)).astype(np.int16)
                                               .reshape(1, -1), format="s16", layout="mono")
            frame.sample_rate, frame.pts = friend.RATE, i * 480
            payloads, timestamp = encoder.encode(frame)
            self.assertEqual((len(payloads), timestamp), (1, i * 480))
            frames = decoder.decode(types.SimpleNamespace(data=payloads[0], timestamp=timestamp))
            self.assertEqual(frames[0].samples, 480)
            decoded.append(frames[0].to_ndarray().reshape(-1))
        heard = dominant_hz(np.concatenate(decoded).astype(np.float64), friend.RATE)
        self.assertAlmostEqual(heard, 700.0, delta=2.0)

    def test_a_broken_packet_gives_no_frame(self):
        decoder = friend.CtypesOpusDecoder()
        self.assertEqual(decoder.decode(types.SimpleNamespace(data=b"\xff\xff\xff", timestamp=0)), [])
        self.assertEqual(decoder.errors, 1)


class CandidateTest(unittest.TestCase):
    def test_split_takes_every_candidate_with_its_section(self):
        sdp, candidates = friend.split_candidates(OFFER)
        self.assertNotIn("a=candidate", sdp)
        self.assertNotIn("end-of-candidates", sdp)
        self.assertIn("a=mid:1", sdp)
        # mid and ufrag come after the candidates in the first section
        self.assertEqual([(mid, index, ufrag) for mid, index, ufrag, _ in candidates],
                         [("0", 0, "first"), ("0", 0, "first"), ("1", 1, "second")])
        self.assertTrue(all(text.startswith("candidate:") for *_, text in candidates))

    def test_relay_only_keeps_relay_lines_and_the_rest_of_the_sdp(self):
        kept = friend.keep_only_relay(OFFER)
        self.assertEqual([l for l in kept.splitlines() if l.startswith("a=candidate")],
                         ["a=candidate:2 1 udp 16777215 203.0.113.1 50001 typ relay raddr 0.0.0.0 rport 0"])
        self.assertIn("a=ice-ufrag:second", kept)

    def test_candidate_type(self):
        cases = [("candidate:1 1 udp 1 203.0.113.1 1 typ host", "host"),
                 ("1 1 udp 1 203.0.113.1 1 typ relay raddr 0.0.0.0 rport 0", "relay"),
                 ("1 1 udp 1 203.0.113.1 1 typ", None), ("", None)]
        for text, kind in cases:
            self.assertEqual(friend.candidate_type(text), kind, text)


class ToneFinderTest(unittest.TestCase):
    def test_finds_the_tone_under_noise_and_offset(self):
        rng = np.random.default_rng(7)
        t = np.arange(2 * 48000) / 48000
        x = 4000 * np.sin(2 * np.pi * 523.3 * t) + 1500 * rng.standard_normal(len(t)) + 3000
        self.assertAlmostEqual(dominant_hz(x, 48000), 523.3, delta=1.0)

    def test_silence_or_too_little_sound_has_no_tone(self):
        self.assertIsNone(dominant_hz(np.zeros(48000), 48000))
        self.assertIsNone(dominant_hz(np.ones(30000), 48000))


class CallResultTest(unittest.TestCase):
    LOG = "\n".join([
        "2026-12-16T04:43:26.793586Z INFO signed in user=zed id=1",
        "2026-12-16T04:43:27.000000Z INFO peer summary row=\"ann: connected, route host\"",
        "2026-12-16T04:43:27.000001Z INFO peer summary row=\"bob: never connected\"",
        "2026-12-16T04:43:27.100000Z DEBUG server message msg=\"PASS\"",
        "2026-12-16T04:43:28.000000Z ERROR FAIL: not enough peers connected with audio connected=1 expected=2",
        "not a log line: PASS"])

    def test_verdict_and_rows(self):
        result = CallResult(1, self.LOG)
        self.assertEqual(result.verdict, "FAIL: not enough peers connected with audio")
        self.assertEqual(len(result.peer_rows), 2)
        self.assertTrue(result.peer_rows[1].endswith("never connected\""))
        self.assertEqual(result.messages("signed in"), ["signed in user=zed id=1"])

    def test_each_verdict_line_is_read_and_other_text_is_not_one(self):
        cases = [("INFO PASS connected=1", "PASS"), ("INFO PASS", "PASS"),
                 ("ERROR FAIL: the session ended early", "FAIL: the session ended early"),
                 ("ERROR FAIL: --force-relay but a route was not relayed",
                  "FAIL: --force-relay but a route was not relayed"),
                 ("INFO PASSED connected=1", None), ("INFO server said FAIL: the session ended early", None)]
        for line, verdict in cases:
            self.assertEqual(CallResult(0, "2026-12-16T00:00:00Z " + line).verdict, verdict, line)


class SummaryReadingTest(unittest.TestCase):
    """The rows and report lines as zelko-call writes them: quoted values with
    escapes, a friend who left, routes with and without a round trip."""
    LOG = "\n".join([
        '2026-12-16T04:43:26.000000Z INFO report t=3 peer=bob route="host\u2192srflx 203.0.113.11:5000 -> '
        '203.0.113.12:6000 2 ms" kind=direct rtt_ms=2 why="" received=250 delivered=250 lost=3 dup=0',
        '2026-12-16T04:43:27.000000Z INFO report t=4 peer=bob route=? kind=? rtt_ms=0 why="" received=250 lost=3',
        '2026-12-16T04:43:28.000000Z INFO report t=5 peer=bob route=? kind=? rtt_ms=0 why="" received=340 lost=4',
        '2026-12-16T04:43:29.000000Z INFO peer summary row="bob: connected role=Caller route=host\u2192srflx '
        '203.0.113.11:5000 -> 203.0.113.12:6000 2 ms received=340 concealed=12 late=1 mean_level_db=-21.5"',
        '2026-12-16T04:43:29.000001Z INFO peer summary row="\\"q\\" =x: disconnected (left) role=? route=? '
        'received=0 concealed=0 late=0 mean_level_db=-90.0"',
        "2026-12-16T04:43:30.000000Z INFO PASS connected=1"])

    def test_rows_are_read_whole(self):
        rows = CallResult(0, self.LOG).rows
        self.assertEqual(sorted(rows), ['"q" =x', "bob"])
        bob = rows["bob"]
        self.assertEqual((bob["link"], bob["left"], bob["role"], bob["received"], bob["concealed"], bob["late"],
                          bob["level"]), ("connected", False, "Caller", 340, 12, 1, -21.5))
        self.assertEqual(bob["route"], {"local": "host", "remote": "srflx", "rtt_ms": 2,
                                        "text": "203.0.113.11:5000 -> 203.0.113.12:6000"})
        gone = rows['"q" =x']
        self.assertEqual((gone["link"], gone["left"], gone["role"], gone["route"]), ("disconnected", True, "?", None))

    def test_reports_verdict_fields_and_stalls(self):
        result = CallResult(0, self.LOG)
        reports = result.reports("bob")
        self.assertEqual([r["received"] for r in reports], [250, 250, 340])
        self.assertEqual(reports[0]["why"], "")
        self.assertEqual(result.verdict_fields, {"connected": "1"})
        self.assertEqual(cases.received_stalls(reports), (True, True))
        self.assertEqual(cases.received_stalls(reports[:2]), (True, False))
        self.assertEqual(cases.received_stalls([{"received": 0}, {"received": 0}, {"received": 9}]), (False, False))
        # a trickle of 3 packets in a second is a stall; 30 more in a second is not yet a recovery
        trickle = [{"received": n} for n in (0, 97, 100, 130, 230)]
        self.assertEqual(cases.received_stalls(trickle), (True, True))
        self.assertEqual(cases.received_stalls(trickle[:4]), (True, False))

    def test_a_multi_line_entry_is_one_message_and_the_next_entry_is_its_own(self):
        log = "\n".join([
            "2026-12-16T04:43:31.000000Z INFO call summary:",
            "    call 30 s, 1 friend",
            "      bob: received 3000, lost 0 (0.0 %)",
            "      detectors: nothing to say file=false",
            "2026-12-16T04:43:31.000001Z INFO PASS connected=1"])
        result = CallResult(0, log)
        self.assertEqual([lvl for lvl, _ in result.lines], ["INFO", "INFO"])
        summary = result.lines[0][1]
        self.assertEqual(summary.splitlines(), ["call summary:", "call 30 s, 1 friend",
                                                "  bob: received 3000, lost 0 (0.0 %)",
                                                "  detectors: nothing to say file=false"])
        self.assertEqual(result.verdict, "PASS")
        self.assertEqual(result.entries[0], "\n".join(log.splitlines()[:4]))

    def test_the_call_summary_friend_lines_are_read(self):
        log = "\n".join([
            "2026-12-16T04:43:31.000000Z INFO call summary:",
            "    call 30 s, 2 friends",
            "      bob: received 3552, lost 12 (0.3 %), concealed 40 (3 rebuilt from FEC), 5 from RED copies, "
            "7 missing in speech, late 2, buffer 60 ms, drops 1, not heard for 14 s, relay, 12 ms",
            "      user#9: received 0, lost 0 (0.0 %), concealed 0 (0 rebuilt from FEC), 0 from RED copies, "
            "0 missing in speech, late 0, buffer 0 ms, drops 0, no route",
            "      devices: microphone glitches 0, speaker glitches 0",
            "      detectors: nothing to say file=false"])
        friends = CallResult(0, log).summary_friends
        self.assertEqual(sorted(friends), ["bob", "user#9"])
        bob = friends["bob"]
        self.assertEqual((bob["received"], bob["lost"], bob["concealed"], bob["recovered"], bob["red"],
                          bob["missing_in_speech"], bob["late"], bob["buffer_ms"], bob["drops"], bob["route"]),
                         (3552, 12, 40, 3, 5, 7, 2, 60, 1, "relay, 12 ms"))
        self.assertEqual(bob["not_heard"], 14)
        self.assertEqual((friends["user#9"]["route"], friends["user#9"]["not_heard"]), ("no route", 0))
        self.assertEqual(CallResult(0, self.LOG).summary_friends, {})

    def test_route_classes(self):
        table = [(("host", "host"), "host"), (("host", "srflx"), "srflx"), (("prflx", "host"), "prflx"),
                 (("relay", "srflx"), "relay"), (("?", "host"), "?")]
        for (local, remote), kind in table:
            self.assertEqual(cases.route_class({"local": local, "remote": remote}), kind, (local, remote))
        self.assertIsNone(cases.route_class(None))

if __name__ == "__main__":
    unittest.main()

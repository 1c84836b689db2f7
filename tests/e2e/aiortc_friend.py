#!/usr/bin/python3
"""A call friend on aiortc: signs in to the local chat server, joins a voice
channel, calls or answers every other member by roster order (the member
listed later offers to the one listed earlier), trickles ICE through rtc_ice,
sends a sine tone, records what it hears, stays for a number of seconds,
leaves and prints a one-line JSON summary.

Received Opus is decoded with libopus through ctypes (aiortc's own decoder
only takes 20 ms packets). ICE servers are only the ones given: never a
default public host. Run it with /usr/bin/python3 (Debian's aiortc).
"""

import argparse
import asyncio
import ctypes
import ctypes.util
import fractions
import json
import math
import os
import sys
import time
import wave

import aiohttp
import av
import numpy as np
from aiortc import (MediaStreamTrack, RTCConfiguration, RTCIceServer, RTCPeerConnection,
                    RTCSessionDescription)
import aiortc.rtcdtlstransport as dtls_module
import aiortc.rtcrtpreceiver as receiver_module
import aiortc.rtcrtpsender as sender_module
from aiortc.sdp import candidate_from_sdp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.audio import dominant_hz as _dominant_hz  # noqa: E402

RATE = 48000
TONE_FRAME = 960  # aiortc's own encoder takes 20 ms frames; --ptime 10 halves them
TIME_BASE = fractions.Fraction(1, RATE)
JOIN_TIMEOUT = 15.0


# ---- libopus through ctypes ----
class _Opus:
    lib = None

    @classmethod
    def load(cls):
        if cls.lib is None:
            lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
            lib.opus_decoder_create.restype = ctypes.c_void_p
            lib.opus_decoder_create.argtypes = (ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int))
            lib.opus_decode.restype = ctypes.c_int
            lib.opus_decode.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                        ctypes.POINTER(ctypes.c_int16), ctypes.c_int, ctypes.c_int)
            lib.opus_decoder_destroy.argtypes = (ctypes.c_void_p,)
            cls.lib = lib
        return cls.lib


class CtypesOpusDecoder:
    """aiortc's decoder interface over libopus, for packets of any Opus duration."""

    MAX_SAMPLES = 5760  # 120 ms at 48 kHz

    def __init__(self):
        self.lib = _Opus.load()
        error = ctypes.c_int(0)
        self.handle = self.lib.opus_decoder_create(RATE, 1, ctypes.byref(error))
        if error.value != 0 or not self.handle:
            raise RuntimeError(f"opus_decoder_create failed ({error.value})")
        self.pcm = (ctypes.c_int16 * self.MAX_SAMPLES)()
        self.errors = 0

    def __del__(self):
        if getattr(self, "handle", None):
            self.lib.opus_decoder_destroy(self.handle)
            self.handle = None

    def decode(self, encoded_frame):
        data = bytes(encoded_frame.data)
        n = self.lib.opus_decode(self.handle, data, len(data), self.pcm, self.MAX_SAMPLES, 0)
        if n <= 0:
            self.errors += 1
            return []
        samples = np.frombuffer(self.pcm, dtype=np.int16, count=n).copy()
        frame = av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = encoded_frame.timestamp
        frame.time_base = TIME_BASE
        return [frame]


class CtypesOpusEncoder:
    """aiortc's encoder interface over libopus: one mono packet per frame as
    given, so 10 ms frames make 10 ms packets (aiortc's own makes 20 ms)."""

    OPUS_APPLICATION_VOIP = 2048

    def __init__(self):
        self.lib = _Opus.load()
        self.lib.opus_encoder_create.restype = ctypes.c_void_p
        self.lib.opus_encoder_create.argtypes = (ctypes.c_int32, ctypes.c_int, ctypes.c_int,
                                                 ctypes.POINTER(ctypes.c_int))
        self.lib.opus_encode.restype = ctypes.c_int32
        self.lib.opus_encode.argtypes = (ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_int,
                                         ctypes.c_char_p, ctypes.c_int32)
        self.lib.opus_encoder_destroy.argtypes = (ctypes.c_void_p,)
        error = ctypes.c_int(0)
        self.handle = self.lib.opus_encoder_create(RATE, 1, self.OPUS_APPLICATION_VOIP, ctypes.byref(error))
        if error.value != 0 or not self.handle:
            raise RuntimeError(f"opus_encoder_create failed ({error.value})")
        self.out = ctypes.create_string_buffer(1500)

    def __del__(self):
        if getattr(self, "handle", None):
            self.lib.opus_encoder_destroy(self.handle)
            self.handle = None

    def encode(self, frame, force_keyframe=False):
        pcm = np.ascontiguousarray(frame.to_ndarray().reshape(-1), dtype=np.int16)
        n = self.lib.opus_encode(self.handle, pcm.ctypes.data_as(ctypes.POINTER(ctypes.c_int16)), len(pcm),
                                 self.out, len(self.out))
        if n <= 0:
            raise RuntimeError(f"opus_encode failed ({n})")
        return [self.out.raw[:n]], frame.pts

    def pack(self, packet):
        raise NotImplementedError("the friend sends frames only")


def _install_hooks(ptime_ms=20):
    global TONE_FRAME
    TONE_FRAME = RATE * ptime_ms // 1000
    if ptime_ms != 20:
        original_get_encoder = sender_module.get_encoder

        def get_encoder(codec):
            if codec.name.lower() == "opus":
                return CtypesOpusEncoder()
            return original_get_encoder(codec)

        sender_module.get_encoder = get_encoder

    original_get_decoder = receiver_module.get_decoder

    def get_decoder(codec):
        if codec.name.lower() == "opus":
            return CtypesOpusDecoder()
        return original_get_decoder(codec)

    receiver_module.get_decoder = get_decoder

    # The first encrypted RTP packet out, per DTLS transport: "sending audio".
    original_send_rtp = dtls_module.RTCDtlsTransport._send_rtp

    async def send_rtp(self, data):
        await original_send_rtp(self, data)
        if not getattr(self, "_friend_first_rtp", None) and len(data) > 1 and 128 <= data[0] < 192 \
                and not 192 <= data[1] <= 223:
            self._friend_first_rtp = time.monotonic()

    dtls_module.RTCDtlsTransport._send_rtp = send_rtp


# ---- the tone ----
class ToneTrack(MediaStreamTrack):
    kind = "audio"

    def __init__(self, hz, level=0.3):
        super().__init__()
        self.hz = hz
        self.level = level
        self.sent = 0
        self.start = None

    async def recv(self):
        if self.start is None:
            self.start = time.monotonic()
        else:
            wait = self.start + self.sent * TONE_FRAME / RATE - time.monotonic()
            if wait > 0:
                await asyncio.sleep(wait)
        t = (np.arange(TONE_FRAME) + self.sent * TONE_FRAME) / RATE
        samples = (self.level * 32767 * np.sin(2 * math.pi * self.hz * t)).astype(np.int16)
        frame = av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = RATE
        frame.pts = self.sent * TONE_FRAME
        frame.time_base = TIME_BASE
        self.sent += 1
        return frame


def dominant_hz(samples):
    heard = _dominant_hz(samples.astype("float64"), RATE)
    return None if heard is None else round(heard, 1)


# ---- SDP and candidates ----
def split_candidates(sdp):
    """SDP without its candidate lines, and the candidates as (mid, m-line index, ufrag, line)."""
    kept, found, index = [], [], -1
    for line in sdp.splitlines():
        if line.startswith("m="):
            index += 1
        if line.startswith("a=candidate:"):
            found.append((index, line[2:]))
        elif line != "a=end-of-candidates":
            kept.append(line)
    # a section's mid and ufrag may come after its candidates
    sections = _section_attributes(sdp)
    result = [(sections[i][0], i, sections[i][1], text) for i, text in found if 0 <= i < len(sections)]
    return "\r\n".join(kept) + "\r\n", result


def _section_attributes(sdp):
    out, session_ufrag = [], None
    for line in sdp.splitlines():
        if line.startswith("m="):
            out.append([None, session_ufrag])
        elif line.startswith("a=mid:") and out:
            out[-1][0] = line[len("a=mid:"):]
        elif line.startswith("a=ice-ufrag:"):
            if out:
                out[-1][1] = line[len("a=ice-ufrag:"):]
            else:
                session_ufrag = line[len("a=ice-ufrag:"):]
    return out


def candidate_type(text):
    bits = text.split()
    return bits[bits.index("typ") + 1] if "typ" in bits and bits.index("typ") + 1 < len(bits) else None


def keep_only_relay(sdp):
    lines = [l for l in sdp.splitlines() if not l.startswith("a=candidate:") or candidate_type(l) == "relay"]
    return "\r\n".join(lines) + "\r\n"


# ---- one friend ----
class Peer:
    def __init__(self, friend, user_id):
        self.friend = friend
        self.user_id = user_id
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=friend.ice_servers))
        self.tone = ToneTrack(friend.args.tone)
        self.samples = []
        self.pending_ice = []
        self.remote_set = False
        self.connected_at = None
        self.tasks = []

        @self.pc.on("track")
        def on_track(track):
            if track.kind == "audio":
                self.tasks.append(asyncio.ensure_future(self.record(track)))

        @self.pc.on("connectionstatechange")
        async def on_state():
            state = self.pc.connectionState
            friend.log(f"link to {user_id}: {state}")
            if state == "connected" and self.connected_at is None:
                self.connected_at = time.monotonic()

    async def record(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            self.samples.append(frame.to_ndarray().reshape(-1).astype(np.int16))

    async def offer(self):
        self.pc.addTrack(self.tone)
        await self.pc.setLocalDescription(await self.pc.createOffer())
        await self.send_local("rtc_offer")

    async def answer(self, sdp):
        await self.set_remote(RTCSessionDescription(sdp=sdp, type="offer"))
        self.pc.addTrack(self.tone)
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        await self.send_local("rtc_answer")

    async def set_remote(self, description):
        if self.friend.args.relay_only:
            description = RTCSessionDescription(sdp=keep_only_relay(description.sdp), type=description.type)
        await self.pc.setRemoteDescription(description)
        self.remote_set = True
        for candidate in self.pending_ice:
            await self.add_ice(candidate)
        self.pending_ice = []

    async def send_local(self, tag):
        sdp, candidates = split_candidates(self.pc.localDescription.sdp)
        await self.friend.send(tag, {"to": self.user_id, "sdp": sdp})
        for mid, index, ufrag, text in candidates:
            if self.friend.args.relay_only and candidate_type(text) != "relay":
                continue
            if self.friend.args.empty_mid:  # the form zelko-call writes
                init = {"candidate": text, "sdpMid": "", "sdpMLineIndex": index, "usernameFragment": None}
            else:
                init = {"candidate": text, "sdpMid": mid, "sdpMLineIndex": index, "usernameFragment": ufrag}
            await self.friend.send("rtc_ice", {"to": self.user_id,
                                               "candidate": json.dumps(init, separators=(",", ":"))})

    async def on_remote_ice(self, text):
        try:
            init = json.loads(text)
            line = init["candidate"]
        except (ValueError, KeyError, TypeError):
            self.friend.log(f"unreadable candidate from {self.user_id}: {text!r}")
            return
        if not line:
            return  # end of candidates
        if not self.remote_set:
            self.pending_ice.append(init)
        else:
            await self.add_ice(init)

    async def add_ice(self, init):
        line = init["candidate"]
        if line.startswith("candidate:"):
            line = line[len("candidate:"):]
        if self.friend.args.relay_only and candidate_type(line) != "relay":
            return
        try:
            candidate = candidate_from_sdp(line)
        except (AssertionError, ValueError, IndexError):
            self.friend.log(f"bad candidate from {self.user_id}: {line!r}")
            return
        mid = init.get("sdpMid")
        index = init.get("sdpMLineIndex")
        transceivers = self.pc.getTransceivers()
        if not mid and isinstance(index, int) and 0 <= index < len(transceivers):
            mid = transceivers[index].mid  # aiortc matches by mid only
        candidate.sdpMid = mid
        candidate.sdpMLineIndex = index
        await self.pc.addIceCandidate(candidate)

    def route(self):
        try:
            connection = self.pc.getTransceivers()[0].sender.transport.transport.iceGatherer._connection
            pair = connection._nominated.get(1)
        except (IndexError, AttributeError):
            return None
        if pair is None:
            return None
        local, remote = pair.local_candidate.type, pair.remote_candidate.type
        for kind in ("relay", "srflx", "prflx"):
            if kind in (local, remote):
                return {"route": kind, "local": local, "remote": remote}
        return {"route": "host", "local": local, "remote": remote}

    def first_rtp_sent(self):
        try:
            return getattr(self.pc.getTransceivers()[0].sender.transport, "_friend_first_rtp", None)
        except IndexError:
            return None

    async def summary(self):
        received = 0
        stats = await self.pc.getStats()
        for report in stats.values():
            if getattr(report, "type", "") == "inbound-rtp":
                received += report.packetsReceived
        audio = np.concatenate(self.samples) if self.samples else np.zeros(0, dtype=np.int16)
        route = self.route() or {}
        return {"user": self.user_id, "connected": self.connected_at is not None,
                "route": route.get("route"), "local": route.get("local"), "remote": route.get("remote"),
                "packets_received": received, "decoded_seconds": round(len(audio) / RATE, 2),
                "dominant_hz": dominant_hz(audio)}, audio

    async def close(self):
        await self.pc.close()
        for task in self.tasks:
            task.cancel()


class Friend:
    def __init__(self, args):
        self.args = args
        self.ws = None
        self.me = None
        self.peers = {}
        self.retired = []  # (summary, audio, first RTP sent) of every closed link
        self.roster_at = None
        self.ice_servers = []
        if args.stun:
            self.ice_servers.append(RTCIceServer(urls=args.stun))
        if args.turn:
            self.ice_servers.append(RTCIceServer(urls=args.turn, username=args.turn_user,
                                                 credential=args.turn_pass))

    def log(self, text):
        print(f"[{self.args.username}] {text}", file=sys.stderr, flush=True)

    async def send(self, tag, content=None):
        frame = {"t": tag} if content is None else {"t": tag, "d": content}
        await self.ws.send_str(json.dumps(frame, separators=(",", ":")))

    async def sign_in(self, http):
        if self.args.invite:
            path, body = "/register", {"invite_code": self.args.invite, "username": self.args.username,
                                       "password": self.args.password}
        else:
            path, body = "/login", {"username": self.args.username, "password": self.args.password}
        async with http.post(self.args.server + path, json=body) as reply:
            answer = await reply.json(content_type=None)
            if reply.status != 200:
                raise SystemExit(f"sign-in failed: {reply.status} {answer.get('error')}")
            return answer["token"]

    async def run(self):
        timeout = aiohttp.ClientTimeout(total=None, connect=10)
        async with aiohttp.ClientSession(timeout=timeout) as http:
            token = await self.sign_in(http)
            ws_url = "ws" + self.args.server[len("http"):] + "/ws"
            self.ws = await http.ws_connect(ws_url, headers={"authorization": f"Bearer {token}"},
                                            heartbeat=None, autoping=True)
            # Bounded even when the server never lets us join.
            end, joined_at = time.monotonic() + JOIN_TIMEOUT + self.args.seconds, None
            while True:
                try:
                    msg = await asyncio.wait_for(self.ws.receive(), timeout=max(0.0, end - time.monotonic()))
                except asyncio.TimeoutError:
                    if joined_at is None:
                        self.log("never joined a voice channel")
                    break
                if msg.type != aiohttp.WSMsgType.TEXT:
                    self.log(f"session ended: {msg.type}")
                    break
                frame = json.loads(msg.data)
                joined = await self.on_message(frame.get("t"), frame.get("d") or {})
                if joined and joined_at is None:
                    joined_at = time.monotonic()
                    end = joined_at + self.args.seconds
            if not self.ws.closed:
                await self.send("voice_leave")
            result = await self.finish()
            await self.ws.close()
            return result

    async def on_message(self, tag, d):
        if tag == "ready":
            self.me = d["me"]["id"]
            voice = [c for c in d["channels"] if c["kind"] == "voice"]
            if self.args.channel:
                voice = [c for c in voice if c["name"].lower() == self.args.channel.lower()]
            if not voice:
                raise SystemExit("no voice channel")
            await self.send("voice_join", {"channel_id": voice[0]["id"]})
            return True
        if tag == "voice_roster":
            await self.on_roster(d["members"])
        elif tag == "rtc_offer":
            peer = self.peers.get(d["from"])
            if peer is None:
                peer = self.peers[d["from"]] = Peer(self, d["from"])
            await peer.answer(d["sdp"])
        elif tag == "rtc_answer":
            peer = self.peers.get(d["from"])
            if peer is not None:
                await peer.set_remote(RTCSessionDescription(sdp=d["sdp"], type="answer"))
        elif tag == "rtc_ice":
            peer = self.peers.get(d["from"])
            if peer is None:  # candidates may come ahead of the offer
                peer = self.peers[d["from"]] = Peer(self, d["from"])
            await peer.on_remote_ice(d["candidate"])
        elif tag == "error":
            self.log(f"server error {d.get('code')}: {d.get('message')}")
        return False

    async def on_roster(self, members):
        if self.me not in members:
            return
        if self.roster_at is None and len(members) > 1:
            self.roster_at = time.monotonic()
        mine = members.index(self.me)
        for uid in list(self.peers):
            if uid not in members:  # the friend left: its link's figures still count
                await self.retire(self.peers.pop(uid))
        for position, uid in enumerate(members):
            if uid == self.me or uid in self.peers:
                continue
            if mine > position:  # listed later: we offer
                peer = self.peers[uid] = Peer(self, uid)
                await peer.offer()

    async def retire(self, peer):
        summary, audio = await peer.summary()
        self.retired.append((summary, audio, peer.first_rtp_sent()))
        await peer.close()

    async def finish(self):
        for uid in sorted(self.peers):
            await self.retire(self.peers[uid])
        self.peers = {}
        peers, mix = [], np.zeros(0, dtype=np.int32)
        first_sent = None
        for summary, audio, sent in sorted(self.retired, key=lambda r: r[0]["user"]):
            peers.append(summary)
            if sent is not None and (first_sent is None or sent < first_sent):
                first_sent = sent
            if len(audio) > len(mix):
                mix = np.pad(mix, (0, len(audio) - len(mix)))
            mix[:len(audio)] += audio
        mix = np.clip(mix, -32768, 32767).astype(np.int16)
        if self.args.wav_out:
            with wave.open(self.args.wav_out, "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(RATE)
                w.writeframes(mix.tobytes())
        roster_to_audio = None
        if first_sent is not None and self.roster_at is not None:
            roster_to_audio = round((first_sent - self.roster_at) * 1000, 1)
        return {"user": self.args.username, "id": self.me,
                "connected": bool(peers) and all(p["connected"] for p in peers),
                "packets_received": sum(p["packets_received"] for p in peers),
                "decoded_seconds": round(len(mix) / RATE, 2), "dominant_hz": dominant_hz(mix),
                "roster_to_first_audio_ms": roster_to_audio, "peers": peers}


def main():
    parser = argparse.ArgumentParser(prog="aiortc_friend.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True, help="chat server URL, e.g. http://203.0.113.1:8080")
    parser.add_argument("--username", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--invite", help="register with this invite code instead of signing in")
    parser.add_argument("--channel", help="voice channel name (default: the first voice channel)")
    parser.add_argument("--stun", help="STUN URL (only the local server)")
    parser.add_argument("--turn", help="TURN URL, e.g. turn:203.0.113.1:3478?transport=udp")
    parser.add_argument("--turn-user")
    parser.add_argument("--turn-pass")
    parser.add_argument("--relay-only", action="store_true",
                        help="offer and accept relayed candidates only")
    parser.add_argument("--empty-mid", action="store_true",
                        help="send candidates as zelko-call does: empty sdpMid, only the m-line index")
    parser.add_argument("--tone", type=float, default=440.0, help="tone frequency in Hz (default 440)")
    parser.add_argument("--seconds", type=float, default=6.0, help="seconds to stay after joining")
    parser.add_argument("--wav-out", help="write what was heard (16-bit mono 48 kHz)")
    parser.add_argument("--ptime", type=int, choices=(10, 20), default=20,
                        help="ms of sound per packet sent: 20 (aiortc's own encoder) or 10 (libopus, mono)")
    parser.add_argument("--start-when", metavar="FILE",
                        help="load, say \"loaded\" on stderr, and sign in only once FILE exists (at most 120 s)")
    args = parser.parse_args()
    if not args.stun and not args.turn:
        parser.error("give --stun or --turn: there is no default ICE server")
    if args.turn and not (args.turn_user and args.turn_pass):
        parser.error("--turn needs --turn-user and --turn-pass")
    _install_hooks(args.ptime)
    if args.start_when:
        # Loading aiortc takes seconds on a loaded machine: the harness starts us early.
        print("loaded", file=sys.stderr, flush=True)
        deadline = time.monotonic() + 120
        while not os.path.exists(args.start_when):
            if time.monotonic() > deadline:
                raise SystemExit(f"{args.start_when} never appeared")
            time.sleep(0.02)
    result = asyncio.run(Friend(args).run())
    print(json.dumps(result, separators=(",", ":")), flush=True)
    return 0 if result["connected"] else 1


if __name__ == "__main__":
    sys.exit(main())

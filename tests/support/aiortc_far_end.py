"""What the aiortc far ends of the interop tests share: aiortc on 127.0.0.1
with Opus as payload type 111, a 440 Hz tone track, and the description
exchange over stdin/stdout (SDP text ended by a line ".")."""
import asyncio
import fractions
import math
import sys

import aioice.ice
import aiortc.codecs
import av
from aiortc import MediaStreamTrack, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
for codec in aiortc.codecs.CODECS["audio"]:
    if codec.mimeType == "audio/opus":
        codec.payloadType = 111


class Tone(MediaStreamTrack):
    """20 ms frames of a 440 Hz sine, mono at 48 kHz."""

    kind = "audio"

    def __init__(self, amplitude):
        super().__init__()
        self.amplitude = amplitude
        self.t = 0

    async def recv(self):
        await asyncio.sleep(0.02)
        frame = av.AudioFrame(format="s16", layout="mono", samples=960)
        values = [int(self.amplitude * math.sin(2 * math.pi * 440 * (self.t + i) / 48000)) for i in range(960)]
        frame.planes[0].update(b"".join(v.to_bytes(2, "little", signed=True) for v in values))
        frame.sample_rate = 48000
        frame.pts = self.t
        frame.time_base = fractions.Fraction(1, 48000)
        self.t += 960
        return frame


async def read_sdp(loop):
    lines = []
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line or line.rstrip("\r\n") == ".":
            return "".join(lines)
        lines.append(line.rstrip("\r\n") + "\r\n")


def write_sdp(sdp):
    sys.stdout.write(sdp.replace("\r\n", "\n") + ".\n")
    sys.stdout.flush()


async def exchange_descriptions(pc, role, loop):
    """Our offer out and the answer in, or the offer in and our answer out."""
    if role == "offer":
        await pc.setLocalDescription(await pc.createOffer())
        write_sdp(pc.localDescription.sdp)
        await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(loop), "answer"))
    else:
        await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(loop), "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        write_sdp(pc.localDescription.sdp)

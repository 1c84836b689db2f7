#!/usr/bin/python3
# The far end of the peer-connection interop test: aiortc on 127.0.0.1 with
# one audio track sending a tone, counting the RTP packets that reach it.
# Descriptions travel over stdin/stdout as SDP text ended by a line ".";
# an empty line on stdin ends the run after a "STATS packets=N" line.
# With --channels it also opens the data channel "from-aiortc", sends a text
# and a binary message on it once open, counts what comes back on it (the
# STATS line then ends with " channel_messages=M") and echoes every message
# of a channel the other side opens.
import argparse
import asyncio
import fractions
import math
import sys

import aioice.ice
import aiortc.codecs
import aiortc.rtcrtpreceiver
import av
from aiortc import MediaStreamTrack, RTCConfiguration, RTCPeerConnection, RTCSessionDescription

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
for codec in aiortc.codecs.CODECS["audio"]:
    if codec.mimeType == "audio/opus":
        codec.payloadType = 111

received = {"packets": 0, "channel_messages": 0}


class CountingDecoder:
    # aiortc's own decoder takes 20 ms frames only; counting is all this test needs.
    def decode(self, encoded_frame):
        received["packets"] += 1
        return []


aiortc.rtcrtpreceiver.get_decoder = lambda codec: CountingDecoder()


class Tone(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.t = 0

    async def recv(self):
        await asyncio.sleep(0.02)
        frame = av.AudioFrame(format="s16", layout="mono", samples=960)
        values = [int(8000 * math.sin(2 * math.pi * 440 * (self.t + i) / 48000)) for i in range(960)]
        frame.planes[0].update(b"".join(v.to_bytes(2, "little", signed=True) for v in values))
        frame.sample_rate = 48000
        frame.pts = self.t
        frame.time_base = fractions.Fraction(1, 48000)
        self.t += 960
        return frame


def open_channels(pc):
    mine = pc.createDataChannel("from-aiortc")

    @mine.on("open")
    def on_open():
        mine.send("hello")
        mine.send(b"\x00\x01\x02")

    @mine.on("message")
    def on_reply(message):
        received["channel_messages"] += 1

    @pc.on("datachannel")
    def on_datachannel(channel):
        @channel.on("message")
        def on_message(message):
            channel.send(message)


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


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["offer", "answer"], required=True)
    parser.add_argument("--channels", action="store_true")
    args = parser.parse_args()
    role = args.role
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTrack(Tone())
    if args.channels:
        open_channels(pc)
    if role == "offer":
        await pc.setLocalDescription(await pc.createOffer())
        write_sdp(pc.localDescription.sdp)
        await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(loop), "answer"))
    else:
        await pc.setRemoteDescription(RTCSessionDescription(await read_sdp(loop), "offer"))
        await pc.setLocalDescription(await pc.createAnswer())
        write_sdp(pc.localDescription.sdp)
    await loop.run_in_executor(None, sys.stdin.readline)
    stats = f"STATS packets={received['packets']}"
    if args.channels:
        stats += f" channel_messages={received['channel_messages']}"
    print(stats, flush=True)
    await pc.close()


asyncio.run(main())

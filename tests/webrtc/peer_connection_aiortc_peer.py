#!/usr/bin/python3
# The far end of the peer-connection interop test: aiortc on 127.0.0.1 with
# one audio track sending a tone, counting the RTP packets that reach it.
# Descriptions travel over stdin/stdout as SDP text ended by a line ".";
# an empty line on stdin ends the run after a "STATS packets=N" line.
# With --channels it also opens the data channel "from-aiortc", sends a text
# and a binary message on it once open, counts what comes back on it (the
# STATS line, given once two have come or 5 s have passed, then ends with
# " channel_messages=M") and echoes every message
# of a channel the other side opens.
import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import aiortc.rtcrtpreceiver  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection  # noqa: E402
from aiortc_far_end import Tone, exchange_descriptions  # noqa: E402

received = {"packets": 0, "channel_messages": 0}


class CountingDecoder:
    # aiortc's own decoder takes 20 ms frames only; counting is all this test needs.
    def decode(self, encoded_frame):
        received["packets"] += 1
        return []


aiortc.rtcrtpreceiver.get_decoder = lambda codec: CountingDecoder()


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


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["offer", "answer"], required=True)
    parser.add_argument("--channels", action="store_true")
    args = parser.parse_args()
    role = args.role
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    pc.addTrack(Tone(8000))
    if args.channels:
        open_channels(pc)
    await exchange_descriptions(pc, role, loop)
    await loop.run_in_executor(None, sys.stdin.readline)
    if args.channels:
        # The two replies, sent just before the end, may still be on their way.
        deadline = loop.time() + 5
        while received["channel_messages"] < 2 and loop.time() < deadline:
            await asyncio.sleep(0.01)
    stats = f"STATS packets={received['packets']}"
    if args.channels:
        stats += f" channel_messages={received['channel_messages']}"
    print(stats, flush=True)
    await pc.close()


asyncio.run(main())

#!/usr/bin/python3
# The far end of the stack's interop test: aiortc with one audio transceiver
# on 127.0.0.1, sending a 440 Hz tone and counting and decoding what arrives.
# Descriptions travel over stdin/stdout as SDP text ended by a line ".".
# With --data it also opens the channel "from-aiortc" (sending a text and a
# binary message once open), answers every message on a channel the test
# opened with "echo:" + text (or the bytes reversed), and reports the
# channels' messages and closes in its STATS line.
# aiortc's own Opus decoder takes 20 ms frames only; ours sends 10 ms, so the
# received packets go to libopus directly.
import argparse
import asyncio
import ctypes
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import aiortc.rtcrtpreceiver  # noqa: E402
from aiortc import RTCConfiguration, RTCPeerConnection  # noqa: E402
from aiortc_far_end import Tone, exchange_descriptions  # noqa: E402

libopus = ctypes.CDLL("libopus.so.0")
libopus.opus_decoder_create.restype = ctypes.c_void_p
libopus.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                ctypes.POINTER(ctypes.c_int16), ctypes.c_int, ctypes.c_int]
received = {"packets": 0, "samples": 0, "energy": 0.0, "bad": 0}


class CountingDecoder:
    def __init__(self):
        err = ctypes.c_int()
        self.decoder = libopus.opus_decoder_create(48000, 1, ctypes.byref(err))
        self.pcm = (ctypes.c_int16 * 5760)()

    def decode(self, encoded_frame):
        data = bytes(encoded_frame.data)
        n = libopus.opus_decode(self.decoder, data, len(data), self.pcm, 5760, 0)
        received["packets"] += 1
        if n <= 0:
            received["bad"] += 1
            return []
        received["samples"] += n
        received["energy"] += sum(float(s) * s for s in self.pcm[:n])
        return []


aiortc.rtcrtpreceiver.get_decoder = lambda codec: CountingDecoder()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["offer", "answer"], required=True)
    parser.add_argument("--data", action="store_true")
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    state = {"connected": False}

    @pc.on("connectionstatechange")
    def on_state():
        if pc.connectionState == "connected":
            state["connected"] = True

    pc.addTrack(Tone(9000))
    data = {"received": 0, "closed": 0, "texts": []}

    def watch(channel, echo):
        @channel.on("message")
        def on_message(message):
            data["received"] += 1
            if isinstance(message, str):
                data["texts"].append(message)
            if echo:
                channel.send("echo:" + message if isinstance(message, str) else bytes(reversed(message)))

        @channel.on("close")
        def on_close():
            data["closed"] += 1

    def open_ours():
        ours = pc.createDataChannel("from-aiortc")
        watch(ours, False)

        @ours.on("open")
        def on_open():
            ours.send("hello from aiortc")
            ours.send(b"\x00\x01\x02")

        if ours.readyState == "open":
            on_open()

    if args.data:
        @pc.on("datachannel")
        def on_datachannel(channel):
            watch(channel, True)

        if args.role == "offer":
            open_ours()
    await exchange_descriptions(pc, args.role, loop)
    if args.data and args.role == "answer":
        open_ours()
    # Runs until told to stop.
    await loop.run_in_executor(None, sys.stdin.readline)
    rms = math.sqrt(received["energy"] / received["samples"]) if received["samples"] else 0.0
    print(f"STATS connected={int(state['connected'])} packets={received['packets']} "
          f"samples={received['samples']} bad={received['bad']} rms={rms:.1f} "
          f"dc_received={data['received']} dc_closed={data['closed']} "
          f"dc_texts={'|'.join(data['texts']) or '-'}", flush=True)
    await pc.close()


asyncio.run(main())

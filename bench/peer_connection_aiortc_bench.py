#!/usr/bin/python3
# The comparator of bench/peer_connection_bench.cpp: two aiortc peer
# connections in one process on loopback, each sending 50 audio packets a
# second to the other, for the given seconds; then a second pair beside the
# first for the second given seconds, for what an added connection costs.
# Prints one "aiortc ..." line.
import asyncio
import fractions
import resource
import sys
import time

import aioice.ice
import av
from aiortc import MediaStreamTrack, RTCPeerConnection

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


class Silence(MediaStreamTrack):
    kind = "audio"

    def __init__(self):
        super().__init__()
        self.t = 0

    async def recv(self):
        await asyncio.sleep(0.02)  # 50 packets a second
        frame = av.AudioFrame(format="s16", layout="mono", samples=960)
        frame.planes[0].update(bytes(1920))
        frame.sample_rate = 48000
        frame.pts = self.t
        frame.time_base = fractions.Fraction(1, 48000)
        self.t += 960
        return frame


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def connected_pair():
    a, b = RTCPeerConnection(), RTCPeerConnection()
    connected = asyncio.Event()

    def check():
        if a.connectionState == "connected" and b.connectionState == "connected":
            connected.set()

    a.on("connectionstatechange", check)
    b.on("connectionstatechange", check)
    a.addTrack(Silence())
    b.addTrack(Silence())
    start = time.monotonic()
    await a.setLocalDescription(await a.createOffer())
    await b.setRemoteDescription(a.localDescription)
    await b.setLocalDescription(await b.createAnswer())
    await a.setRemoteDescription(b.localDescription)
    await connected.wait()
    return a, b, (time.monotonic() - start) * 1000


async def main(seconds, added_seconds):
    before_rss = rss_kb()
    a, b, connect_ms = await connected_pair()
    usage0 = resource.getrusage(resource.RUSAGE_SELF)
    await asyncio.sleep(seconds)
    usage1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (usage1.ru_utime - usage0.ru_utime) + (usage1.ru_stime - usage0.ru_stime)
    first_rss = rss_kb()
    c, d, _ = await connected_pair()
    await asyncio.sleep(added_seconds)
    added_rss = (rss_kb() - first_rss) / 2
    print(f"aiortc cpu_ms_per_connection_second={cpu * 1000 / (2 * seconds):.3f} "
          f"rss_kb_per_connection={(first_rss - before_rss) / 2:.0f} "
          f"rss_kb_per_added_connection={added_rss:.0f} connect_ms={connect_ms:.1f}", flush=True)
    for pc in (a, b, c, d):
        await pc.close()


asyncio.run(main(float(sys.argv[1]) if len(sys.argv) > 1 else 20.0,
                 float(sys.argv[2]) if len(sys.argv) > 2 else 5.0))

"""Far end for the data-channel interop test: aiortc's SCTP transport and data
channels over a stand-in for DTLS that carries each SCTP packet as one UDP
datagram on 127.0.0.1 (the test speaks no DTLS yet).

stdout, one line each: "port N" first; then "open LABEL", "message LABEL KIND HEX"
(KIND text or binary, HEX the payload, "-" when empty), "close LABEL", "state S".
stdin: "quit" (or end of input) stops the peer.
It opens the channel "from-aiortc" and sends "hello" on it once open, and echoes
every message of a channel opened by the test back on that channel.
"""
import argparse
import asyncio
import sys

from aiortc import RTCDataChannel
from aiortc.rtcdatachannel import RTCDataChannelParameters
from aiortc.rtcsctptransport import RTCSctpCapabilities, RTCSctpTransport


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class UdpLink(asyncio.DatagramProtocol):
    def __init__(self):
        self.receiver = None
        self.peer = None
        self.transport = None
        self.waiting = []  # packets written before the test's first one told us where it is

    def connection_made(self, transport):
        self.transport = transport

    def send(self, data):
        if self.peer is None:
            self.waiting.append(data)
        else:
            self.transport.sendto(data, self.peer)

    def datagram_received(self, data, addr):
        if self.peer is None:
            self.peer = addr
            for packet in self.waiting:
                self.transport.sendto(packet, addr)
            self.waiting = []
        if self.receiver is not None:
            asyncio.ensure_future(self.receiver._handle_data(data))


class StandInDtls:
    """What the SCTP transport asks of its DTLS transport, and no more."""

    class Ice:
        def __init__(self, role):
            self.role = role

    def __init__(self, link, role):
        self.state = "connected"
        self.transport = StandInDtls.Ice(role)
        self._link = link

    def _register_data_receiver(self, receiver):
        self._link.receiver = receiver

    def _unregister_data_receiver(self, receiver):
        self._link.receiver = None

    async def _send_data(self, data):
        self._link.send(data)


def hexed(data):
    return data.hex() if data else "-"


def watch(channel, echo):
    @channel.on("message")
    def on_message(message):
        kind = "text" if isinstance(message, str) else "binary"
        raw = message.encode() if isinstance(message, str) else message
        say("message %s %s %s" % (channel.label, kind, hexed(raw)))
        if echo:
            channel.send(message)

    @channel.on("close")
    def on_close():
        say("close " + channel.label)


async def main(args):
    loop = asyncio.get_running_loop()
    udp, link = await loop.create_datagram_endpoint(UdpLink, local_addr=("127.0.0.1", 0))
    say("port %d" % udp.get_extra_info("sockname")[1])
    # aiortc's server waits for the INIT; its client sends one.
    dtls = StandInDtls(link, "controlled" if args.server else "controlling")
    sctp = RTCSctpTransport(dtls)

    @sctp.on("datachannel")
    def on_datachannel(channel):
        say("open " + channel.label)
        watch(channel, echo=True)

    await sctp.start(RTCSctpCapabilities(maxMessageSize=65536), 5000)

    mine = RTCDataChannel(sctp, RTCDataChannelParameters(label="from-aiortc"))
    watch(mine, echo=False)

    @mine.on("open")
    def on_open():
        mine.send("hello")

    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line or line.strip() == b"quit":
            break
    await sctp.stop()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", type=int, default=1)
    asyncio.run(main(parser.parse_args()))

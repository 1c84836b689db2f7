#!/usr/bin/python3
"""One end of a GStreamer webrtcbin call, the call benchmark's comparator: the
microphone through GStreamer's echo canceller, noise suppression and gain
control into Opus at 10 ms, and the friend's Opus decoded into the speakers
past the canceller's probe, on the sound server named by PULSE_SERVER. The two
ends trade their descriptions and candidates as JSON lines over a Unix socket
(which reaches across network namespaces): the offering end listens on it.

At the end prints one JSON line: {"connected", "signalling_to_connected_ms",
"received_buffers", "sent_buffers"}.

Usage: call_gst_peer.py --role offer|answer --socket PATH --stun stun://HOST:PORT --seconds N
"""

import argparse
import json
import os
import socket
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

SEND = ("pulsesrc device={mic} ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1 ! "
        "webrtcdsp echo-cancel=true noise-suppression=true gain-control=true probe=probe ! audioconvert ! "
        "opusenc frame-size=10 bitrate=64000 ! rtpopuspay pt=96 name=pay ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=96,clock-rate=48000 ! w. "
        "webrtcbin name=w bundle-policy=max-bundle stun-server={stun}")
RECEIVE = ("rtpopusdepay name=depay ! opusdec ! audioconvert ! audioresample ! "
           "audio/x-raw,format=S16LE,layout=interleaved,rate=48000,channels=1 ! webrtcechoprobe name=probe ! "
           "audioconvert ! pulsesink device={speaker}")


class Peer:
    def __init__(self, args, conn):
        self.args = args
        self.conn = conn
        self.write_lock = threading.Lock()
        self.loop = GLib.MainLoop()
        self.signalling_at = time.monotonic()
        self.connected_at = None
        self.received = 0
        self.sent = 0
        # The probe must exist before webrtcdsp looks it up, so the receiving
        # branch is built first and linked when the friend's track arrives.
        self.receive = Gst.parse_bin_from_description(RECEIVE.format(speaker=args.speaker), True)
        self.pipe = Gst.parse_launch(SEND.format(mic=args.mic, stun=args.stun))
        self.pipe.add(self.receive)
        self.webrtc = self.pipe.get_by_name("w")
        self.webrtc.connect("on-ice-candidate", self.on_candidate)
        self.webrtc.connect("pad-added", self.on_pad)
        self.webrtc.connect("notify::connection-state", self.on_state)
        if args.role == "offer":
            self.webrtc.connect("on-negotiation-needed", self.on_negotiation_needed)
        self.count(self.pipe.get_by_name("pay").get_static_pad("src"), "sent")
        self.count(self.receive.get_by_name("depay").get_static_pad("sink"), "received")

    def count(self, pad, field):
        def probe(_pad, _info):
            setattr(self, field, getattr(self, field) + 1)
            return Gst.PadProbeReturn.OK
        pad.add_probe(Gst.PadProbeType.BUFFER, probe)

    def send(self, message):
        with self.write_lock:
            self.conn.sendall((json.dumps(message) + "\n").encode())

    def on_state(self, webrtc, _spec):
        if (webrtc.get_property("connection-state") == GstWebRTC.WebRTCPeerConnectionState.CONNECTED
                and self.connected_at is None):
            self.connected_at = time.monotonic()

    def on_candidate(self, _webrtc, mline, candidate):
        self.send({"ice": {"candidate": candidate, "sdpMLineIndex": mline}})

    def on_pad(self, _webrtc, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        pad.link(self.receive.get_static_pad("sink"))

    def on_negotiation_needed(self, webrtc):
        webrtc.emit("create-offer", None, Gst.Promise.new_with_change_func(self.on_described, "offer"))

    def on_described(self, promise, kind):
        promise.wait()
        reply = promise.get_reply()  # owns the description: keep it while the description is used
        description = reply.get_value(kind)
        text = description.sdp.as_text()
        self.webrtc.emit("set-local-description", description, Gst.Promise.new())
        self.send({"sdp": {"type": kind, "sdp": text}})

    def on_message(self, message):
        if "sdp" in message:
            _, sdp = GstSdp.SDPMessage.new_from_text(message["sdp"]["sdp"])
            kind = (GstWebRTC.WebRTCSDPType.OFFER if message["sdp"]["type"] == "offer"
                    else GstWebRTC.WebRTCSDPType.ANSWER)
            remote = GstWebRTC.WebRTCSessionDescription.new(kind, sdp)
            if kind == GstWebRTC.WebRTCSDPType.OFFER:
                def answer(_promise):
                    self.webrtc.emit("create-answer", None,
                                     Gst.Promise.new_with_change_func(self.on_described, "answer"))
                self.webrtc.emit("set-remote-description", remote, Gst.Promise.new_with_change_func(answer))
            else:
                self.webrtc.emit("set-remote-description", remote, Gst.Promise.new())
        elif "ice" in message:
            self.webrtc.emit("add-ice-candidate", message["ice"]["sdpMLineIndex"], message["ice"]["candidate"])
        return False

    def read_loop(self):
        for line in self.conn.makefile("r"):
            if line.strip():
                GLib.idle_add(self.on_message, json.loads(line))

    def run(self):
        threading.Thread(target=self.read_loop, daemon=True).start()
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_error)
        self.pipe.set_state(Gst.State.PLAYING)
        GLib.timeout_add(int(self.args.seconds * 1000), self.loop.quit)
        self.loop.run()
        self.pipe.set_state(Gst.State.NULL)
        return {"connected": self.connected_at is not None,
                "signalling_to_connected_ms": None if self.connected_at is None
                else (self.connected_at - self.signalling_at) * 1000.0,
                "received_buffers": self.received, "sent_buffers": self.sent}

    def on_error(self, _bus, message):
        err, debug = message.parse_error()
        print(f"error: {err.message} ({debug})", file=sys.stderr)
        self.loop.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=("offer", "answer"), required=True)
    parser.add_argument("--socket", required=True)
    parser.add_argument("--stun", required=True)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--mic", default="zelko_mic")
    parser.add_argument("--speaker", default="zelko_null")
    args = parser.parse_args()
    Gst.init(None)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if args.role == "offer":
        sock.bind(args.socket + ".tmp")
        sock.listen(1)
        os.rename(args.socket + ".tmp", args.socket)  # appears only once it listens
        sock.settimeout(30)
        conn, _ = sock.accept()
        conn.settimeout(None)
    else:
        sock.connect(args.socket)
        conn = sock
    summary = Peer(args, conn).run()
    print(json.dumps(summary), flush=True)
    return 0 if summary["connected"] and summary["received_buffers"] > 0 else 1


if __name__ == "__main__":
    sys.exit(main())

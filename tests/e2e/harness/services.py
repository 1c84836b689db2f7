"""The local servers of a call: the chat server, coturn and a private PulseAudio."""

import json
import os
import re
import signal
import subprocess
import time
import urllib.error
import urllib.request

from .netns import PUBLIC_ADDR, run
from .procs import base_env

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SERVER_SCRIPT = os.path.join(REPO, "tests", "server", "zelko_server.py")
PYTHON = "/usr/bin/python3"

TURN_REALM = "zelko.test"
TURN_USER = "test"
TURN_PASS = "turn-pw-e2e-7f3"


class ChatServer:
    def __init__(self, proc, host, port):
        self.proc = proc
        self.url = f"http://{host}:{port}"
        self.host = host
        self.port = port

    def control(self, layout, hook, body=None):
        """POST a test hook from inside the public namespace; returns the JSON reply.
        The wait is long: on a loaded machine a server busy with a hook answers late."""
        data = json.dumps(body or {}).encode()
        url = f"{self.url}/_control/{hook}"

        def post():
            request = urllib.request.Request(url, data=data, method="POST")
            try:
                with urllib.request.urlopen(request, timeout=30) as reply:
                    return reply.read().decode()
            except urllib.error.HTTPError as e:
                raise RuntimeError(f"{url}: {e.code} {e.read().decode(errors='replace')}") from None

        return json.loads(layout.call_in(layout.public.ns, post))


def start_chat_server(runner, layout, users, invite=None, ice=(), port=8080):
    argv = [PYTHON, SERVER_SCRIPT, "--host", PUBLIC_ADDR, "--port", str(port)]
    for name, password in users:
        argv += ["--user", f"{name}:{password}"]
    if invite:
        argv += ["--invite", invite]
    for entry in ice:
        argv += ["--ice", entry]
    proc = runner.start("chat-server", argv, ns=layout.public.ns)
    if not proc.wait_for_output("listening on", 15):
        raise RuntimeError("chat server did not start:\n" + proc.tail())
    return ChatServer(proc, PUBLIC_ADDR, port)


class Turn:
    def __init__(self, proc, host, port):
        self.proc = proc
        self.host = host
        self.port = port
        self.stun_url = f"stun:{host}:{port}"
        self.turn_url = f"turn:{host}:{port}?transport=udp"
        self.user = TURN_USER
        self.password = TURN_PASS


def _udp_listening(ns, port):
    done = run("ip", "netns", "exec", ns, "ss", "-Hlun", f"sport = :{port}", check=False)
    return bool(done.stdout.strip())


def start_coturn(runner, layout, port=3478, relay_ip=PUBLIC_ADDR):
    """coturn on the public address. relay_ip: where its relays are; a loopback
    address of the public namespace keeps relayed traffic between its own
    relays (peers on loopback are then allowed)."""
    folder = runner.folder
    argv = ["turnserver", "-n", "--verbose",
            f"--listening-ip={PUBLIC_ADDR}", f"--relay-ip={relay_ip}", f"--listening-port={port}",
            "--lt-cred-mech", f"--realm={TURN_REALM}", f"--user={TURN_USER}:{TURN_PASS}",
            "--no-tls", "--no-dtls", "--no-tcp", "--no-cli", "--no-stdout-log", "--simple-log",
            "--userdb=" + os.path.join(folder, "turndb"),
            "--pidfile=" + os.path.join(folder, "turnserver.pid"),
            "--log-file=" + os.path.join(folder, "turnserver.log")]
    if relay_ip.startswith("127."):
        argv.append("--allow-loopback-peers")
    proc = runner.start("coturn", argv, ns=layout.public.ns)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if not proc.running():
            raise RuntimeError("turnserver exited at start:\n" + proc.tail())
        if _udp_listening(layout.public.ns, port):
            return Turn(proc, PUBLIC_ADDR, port)
        time.sleep(0.05)
    raise RuntimeError("turnserver did not listen within 10 s")


class Pulse:
    SINK = "zelko_null"
    SOURCE = "zelko_mic"
    ROOM = "zelko_room"  # what the microphone hears, when the devices follow the latency asked
    S24 = "zelko_s24"

    def play_tone(self, runner, hz, seconds, amplitude=0.3, sink=None):
        """Plays a tone into the room sink (the microphone hears it), or into `sink`."""
        import math
        import struct
        path = os.path.join(self.folder, f"tone-{hz:g}.f32")
        with open(path, "wb") as out:
            out.write(struct.pack(f"<{seconds * 48000}f", *(amplitude * math.sin(2 * math.pi * hz * i / 48000)
                                                            for i in range(seconds * 48000))))
        return runner.start(f"pulse-tone-{hz:g}", ["/usr/bin/pacat", "--playback", "--raw", "--format=float32le",
                                                   "--rate=48000", "--channels=1", "--latency-msec=250",
                                                   "-d", sink or self.ROOM, path], env=self.env)

    def __init__(self, folder, name="pulse", follows_latency=False):
        self.folder = folder
        self.name = name  # the prefix of its processes
        self.follows_latency = follows_latency
        self.socket = os.path.join(folder, "native")
        self.script = os.path.join(folder, "script.pa")
        self.env = {"PULSE_SERVER": "unix:" + self.socket, "HOME": folder, "XDG_RUNTIME_DIR": folder}
        self.launches = 0
        self.proc = None

    def kill(self):
        """Kills the sound server at once, as a crash would; its streams end with it."""
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait(10)

    def restart(self, runner):
        """The sound server again on the same socket, with its devices and keepers."""
        _launch(runner, self)

    def pactl(self, *argv):
        done = subprocess.run(["/usr/bin/pactl", *argv], capture_output=True, text=True,
                              env=base_env(self.env))
        return done.stdout if done.returncode == 0 else None

    def configured_latency_ms(self, what, name):
        """The latency device `name` ("sinks" or "sources") is set to run at, in ms:
        on devices that follow the latency asked, what the streams on it asked,
        whatever the scheduler makes of it. None when the server does not say."""
        for block in (self.pactl("list", what) or "").split("\n\n"):
            if re.search(rf"^\s*Name: {re.escape(name)}$", block, re.M):
                found = re.search(r"configured (\d+) usec", block)
                return int(found.group(1)) / 1000 if found else None
        return None

    def streams_on(self, what, name):
        """How many streams record from (what="sources") or play to ("sinks") device `name`."""
        index = next((line.split("\t")[0] for line in (self.pactl("list", "short", what) or "").splitlines()
                      if line.split("\t")[1:2] == [name]), None)
        kind = "source-outputs" if what == "sources" else "sink-inputs"
        return sum(1 for line in (self.pactl("list", "short", kind) or "").splitlines()
                   if index is not None and line.split("\t")[1:2] == [index])


def _running(pulse, what, name):
    """Whether the device `name` ("sinks" or "sources") is RUNNING."""
    for line in (pulse.pactl("list", "short", what) or "").splitlines():
        fields = line.split("\t")
        if len(fields) >= 5 and fields[1] == name and fields[4] == "RUNNING":
            return True
    return False


def start_pulse(runner, follows_latency=False, name="pulse"):
    """A private PulseAudio with a null sink and a virtual source on its monitor,
    kept steady by a playing and a recording stream. Unix sockets reach across
    network namespaces, so every client can use it. name: its folder and the
    prefix of its processes, so that a case can give a member a server of its own.

    follows_latency: the devices behave as hardware does instead. The virtual
    microphone hears a room sink of its own (24-bit, as is the extra speaker
    sink Zelko_S24), and only slow playing streams keep the sinks from idling,
    so each device runs at the latency our own stream on it asks."""
    folder = os.path.join(runner.folder, name)
    os.makedirs(folder, exist_ok=True)
    pulse = Pulse(folder, name, follows_latency)
    master = Pulse.ROOM if follows_latency else Pulse.SINK
    with open(pulse.script, "w") as pa:
        pa.write(f"load-module module-native-protocol-unix auth-anonymous=1 socket={pulse.socket}\n"
                 f"load-module module-null-sink sink_name={Pulse.SINK} rate=48000 "
                 "sink_properties=device.description=Zelko_Null\n")
        if follows_latency:
            pa.write(f"load-module module-null-sink sink_name={Pulse.ROOM} rate=48000 format=s24le\n"
                     f"load-module module-null-sink sink_name={Pulse.S24} rate=48000 format=s24le "
                     "sink_properties=device.description=Zelko_S24\n")
        pa.write(f"load-module module-virtual-source source_name={Pulse.SOURCE} master={master}.monitor "
                 f"{'format=s24le ' if follows_latency else ''}"
                 "source_properties=device.description=Zelko_Mic\n"
                 f"set-default-sink {Pulse.SINK}\n"
                 f"set-default-source {Pulse.SOURCE}\n")
    _launch(runner, pulse)
    return pulse


def _launch(runner, pulse):
    pulse.launches += 1
    suffix = "" if pulse.launches == 1 else f"-{pulse.launches}"

    def start(role, argv):
        return runner.start(f"{pulse.name}{role}{suffix}", argv, env=pulse.env)

    proc = start("-daemon", ["/usr/bin/pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F",
                             pulse.script])
    deadline = time.monotonic() + 10
    while True:
        if not proc.running():
            raise RuntimeError("pulseaudio exited at start:\n" + proc.tail())
        listed = pulse.pactl("list", "short", "sinks") if os.path.exists(pulse.socket) else None
        if listed and Pulse.SINK in listed:
            break
        if time.monotonic() > deadline:
            raise RuntimeError("pulseaudio did not come up within 10 s")
        time.sleep(0.05)
    # An idle null sink renders 2 s blocks, so a stream's first sound waits up
    # to 2 s: the server is ready once every playing keeper has been heard
    # (pacat --verbose says "Stream started." then).
    if pulse.follows_latency:
        # A stream asking 250 ms keeps each sink from idling without holding
        # it below what our streams ask.
        keepers = [start("-idle-" + sink, ["/usr/bin/pacat", "--verbose", "--playback", "--latency-msec=250",
                                            "-d", sink, "/dev/zero"])
                   for sink in (Pulse.SINK, Pulse.ROOM, Pulse.S24)]
    else:
        # Virtual devices stall and then burst unless streams keep them running.
        keepers = [start("-keep-play", ["/usr/bin/pacat", "--verbose", "--playback", "--latency-msec=10",
                                        "-d", Pulse.SINK, "/dev/zero"])]
        start("-keep-rec", ["/usr/bin/parec", "--latency-msec=10", "-d", Pulse.SOURCE, "/dev/null"])
    for keeper in keepers:
        if not keeper.wait_for_output("Stream started.", 15, stream="err"):
            raise RuntimeError(f"{keeper.name} was never played:\n" + keeper.tail())
    if not pulse.follows_latency:
        deadline = time.monotonic() + 10
        while not _running(pulse, "sources", Pulse.SOURCE):
            if time.monotonic() > deadline:
                raise RuntimeError("the recording keeper never ran the microphone")
            time.sleep(0.05)
    pulse.proc = proc

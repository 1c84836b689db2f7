"""One call in namespaces: the chat server, coturn and a private PulseAudio on
the public side, zelko-call processes and aiortc friends as members, each in
its own namespace (on the public segment or behind its own NAT)."""

import json
import os
import secrets
import time

from . import CaseFailed, check
from .netns import Layout
from .procs import Runner
from .services import PYTHON, start_chat_server, start_coturn, start_pulse
from .zelko import CallResult

E2E_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
FRIEND = os.path.join(E2E_DIR, "aiortc_friend.py")


class Member:
    def __init__(self, name, kind, proc, host, wav, password):
        self.name = name
        self.kind = kind  # "zelko" or "aiortc"
        self.proc = proc
        self.host = host
        self.wav = wav
        self.password = password


class CallRig:
    """Context manager owning the layout, the servers and every member.

    users: the names that may sign in. Each gets a password of its own with a
    random part, so a case can look for it in the logs. Members join in the
    order they are started when `start_*` is followed by `wait_in_room`."""

    def __init__(self, folder, binary=None, users=(), pulse=True, turn=True, server_ice=None, relay_ip=None,
                 server_turn=False, pulse_follows_latency=False):
        self.folder = folder
        self.binary = os.path.abspath(binary) if binary else None
        self.passwords = {name: f"pw-{name}-{secrets.token_hex(4)}" for name in users}
        self.want_pulse = pulse
        self.pulse_follows_latency = pulse_follows_latency
        self.want_turn = turn
        self.server_ice = server_ice
        self.relay_ip = relay_ip
        self.server_turn = server_turn  # the server's "ready" lists coturn with its credentials too
        self.members = {}
        self.hosts = {}  # (name, behind NAT) -> Host
        self.pulse = None
        self.turn = None

    def __enter__(self):
        self.layout = Layout().__enter__()
        try:
            self.runner = Runner(self.folder).__enter__()
            if self.want_turn:
                self.turn = (start_coturn(self.runner, self.layout, relay_ip=self.relay_ip) if self.relay_ip
                             else start_coturn(self.runner, self.layout))
            ice = self.server_ice if self.server_ice is not None else (
                [self.turn.stun_url] if self.turn else [])
            if self.server_turn:
                ice = list(ice) + [f"{self.turn.turn_url},{self.turn.user},{self.turn.password}"]
            self.server = start_chat_server(self.runner, self.layout, list(self.passwords.items()), ice=ice)
            if self.want_pulse:
                self.pulse = start_pulse(self.runner, follows_latency=self.pulse_follows_latency)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        try:
            if hasattr(self, "runner"):
                self.runner.close()
        finally:
            self.layout.close()
        return False

    def host(self, name, nat=False):
        """The host `name` runs on, made the first time it is asked for."""
        if (name, nat) not in self.hosts:
            self.hosts[(name, nat)] = self.layout.add_behind_nat(name) if nat else self.layout.add_direct(name)
        return self.hosts[(name, nat)]

    def prepare(self, *names, nat=False):
        """Makes the hosts of `names` now, in that order: a member who joins later
        then starts at once, while the first one's call runs (on a loaded machine
        a host behind NAT took seconds to make)."""
        for name in names:
            self.host(name, nat=nat)

    def zelko_env(self, extra=None):
        # The engine's DEBUG lines hold "sending audio" (when a friend's sender is ready).
        env = {"ZELKO_LOG": os.environ.get("ZELKO_LOG", "info,zelko_client::voice::engine=debug")}
        env.update(self.pulse.env if self.pulse else {})
        env.update(extra or {})
        return env

    def start_zelko(self, name, seconds, tone=None, nat=False, host=None, extra=(), env=None, wav=True,
                    relay=False, stun=True):
        """zelko-call as `name`. relay: the coturn server as TURN with
        --force-relay; stun=False gives no --stun (the server's list is used)."""
        check(self.binary and os.access(self.binary, os.X_OK), f"zelko-call not found at {self.binary!r}")
        host = host or self.host(name, nat=nat)
        wav_path = os.path.join(self.folder, name + ".wav") if wav else None
        argv = [self.binary, "--server", self.server.url, "--username", name,
                "--password", self.passwords[name], "--seconds", str(seconds)]
        if stun:
            argv += ["--stun", self.turn.stun_url]
        if relay:
            argv += ["--turn", f"turn:{self.turn.host}:{self.turn.port}", "--turn-user", self.turn.user,
                     "--turn-pass", self.turn.password, "--force-relay"]
        if tone is not None:
            argv += ["--tone", str(tone)]
        if wav_path:
            argv += ["--wav-out", wav_path]
        argv += list(extra)
        proc = self.runner.start("zelko-" + name, argv, ns=host.ns, env=self.zelko_env(env))
        self.members[name] = Member(name, "zelko", proc, host, wav_path, self.passwords[name])
        return self.members[name]

    def start_friend(self, name, seconds, tone, nat=False, host=None, relay_only=False, extra=(), held=False):
        """The aiortc friend as `name`. held: it loads now and joins at release(name), so a
        case can have it join second without waiting for Python to load aiortc."""
        host = host or self.host(name, nat=nat)
        wav_path = os.path.join(self.folder, name + ".wav")
        argv = [PYTHON, FRIEND, "--server", self.server.url, "--username", name,
                "--password", self.passwords[name], "--tone", str(tone), "--seconds", str(seconds),
                "--wav-out", wav_path]
        if relay_only:
            argv += ["--turn", self.turn.turn_url, "--turn-user", self.turn.user, "--turn-pass",
                     self.turn.password, "--relay-only"]
        else:
            argv += ["--stun", self.turn.stun_url]
        if held:
            argv += ["--start-when", os.path.join(self.folder, name + ".go")]
        argv += list(extra)
        proc = self.runner.start("friend-" + name, argv, ns=host.ns)
        self.members[name] = Member(name, "aiortc", proc, host, wav_path, self.passwords[name])
        if held:
            check(proc.wait_for_output("loaded", 60, stream="err"), f"{proc.name} did not load:\n{proc.tail()}")
        return self.members[name]

    def release(self, name):
        """Lets a friend started held sign in and join."""
        with open(os.path.join(self.folder, name + ".go"), "w"):
            pass

    def room(self):
        """The user ids in the voice rooms, in join order."""
        state = self.server.control(self.layout, "state")
        return [uid for members in state.get("rooms", {}).values() for uid in members]

    def wait_in_room(self, count, timeout=15):
        """Wait until the voice room holds `count` members (so the next one to
        start joins after them and calls them)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.room()) >= count:
                return
            for member in self.members.values():
                check(member.proc.running(), f"{member.proc.name} ended before joining:\n{member.proc.tail()}")
            time.sleep(0.1)
        raise CaseFailed(f"the voice room did not reach {count} members within {timeout} s")

    def zelko_result(self, name, timeout):
        proc = self.members[name].proc
        status = proc.wait(timeout)
        check(status is not None, f"{proc.name} did not end within {timeout} s:\n{proc.tail()}")
        return CallResult(status, proc.out() + proc.err())

    def friend_result(self, name, timeout):
        proc = self.members[name].proc
        status = proc.wait(timeout)
        check(status is not None, f"{proc.name} did not end within {timeout} s:\n{proc.tail()}")
        lines = [line for line in proc.out().splitlines() if line.startswith("{")]
        check(lines, f"{proc.name} printed no summary (exit {status}):\n{proc.tail()}")
        return status, json.loads(lines[-1])

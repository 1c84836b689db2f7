"""Running zelko-call in a namespace and reading its log: verdict, peer rows."""

import re

VERDICTS = ("PASS", "FAIL: the session ended early", "FAIL: not enough peers connected with audio",
            "FAIL: --force-relay but a route was not relayed")
_LINE = re.compile(r"^\S+ (TRACE|DEBUG|INFO|WARN|ERROR) (.*)$")


def start_zelko_call(runner, binary, host, server, username, password, seconds, stun=None, turn=None,
                     extra=(), env=None, name=None):
    """zelko-call for one user; STUN is always given (never the built-in public host).
    turn is a harness Turn; extra are further options."""
    if stun is None and turn is None:
        raise ValueError("give stun or turn: a run never uses the built-in STUN host")
    argv = [binary, "--server", server.url, "--username", username, "--password", password,
            "--seconds", str(seconds), "--stun", stun or turn.stun_url]
    if turn is not None:
        argv += ["--turn", f"turn:{turn.host}:{turn.port}", "--turn-user", turn.user, "--turn-pass", turn.password]
    argv += list(extra)
    return runner.start(name or "zelko-" + username, argv, ns=host.ns, env=env)


class CallResult:
    def __init__(self, status, text):
        self.status = status
        self.text = text
        self.lines = []  # (level, message with fields)
        for raw in text.splitlines():
            m = _LINE.match(raw)
            if m:
                self.lines.append((m.group(1), m.group(2)))

    def messages(self, prefix):
        return [msg for _, msg in self.lines if msg == prefix or msg.startswith(prefix + " ")]

    @property
    def verdict(self):
        """The verdict line's message (without its fields), or None."""
        for level, msg in reversed(self.lines):
            for verdict in VERDICTS:
                if msg == verdict or msg.startswith(verdict + " "):
                    return verdict
        return None

    @property
    def peer_rows(self):
        return self.messages("peer summary")


def zelko_result(proc, timeout):
    """The finished run's CallResult, or None when it is still running after timeout seconds."""
    status = proc.wait(timeout)
    if status is None:
        return None
    return CallResult(status, proc.out() + proc.err())

"""Running zelko-call in a namespace and reading its log: verdict, peer rows,
the once-a-second "report" lines and the fields of any line."""

import re

VERDICTS = ("PASS", "FAIL: the session ended early", "FAIL: not enough peers connected with audio",
            "FAIL: --force-relay but a route was not relayed", "FAIL: our audio devices never opened",
            "FAIL: the voice engine did not stop in time")
_LINE = re.compile(r"^\S+ (TRACE|DEBUG|INFO|WARN|ERROR) (.*)$")
# Every further line of an entry (the call summary, a link report) starts with it.
CONTINUATION = "    "
# name=value, the value bare or quoted with \" and \\ escaped inside.
_FIELD = re.compile(r' (\w+)=("(?:[^"\\]|\\.)*"|\S*)')
# "{peer}: {link}{ (left)} role={} route={} received={} concealed={} late={} mean_level_db={:.1}"
_ROW = re.compile(r"^(?P<peer>.*): (?P<link>\S+)(?P<left> \(left\))? role=(?P<role>\S+) route=(?P<route>.*) "
                  r"received=(?P<received>\d+) concealed=(?P<concealed>\d+) late=(?P<late>\d+) "
                  r"mean_level_db=(?P<level>-?\d+\.\d)$")
# A friend's line of the call summary: "  {peer}: received {}, lost {} ({:.1} %), concealed {} ({} rebuilt
# from FEC), {} from RED copies, {} missing in speech, late {}, buffer {} ms, drops {}[, not heard for {} s],
# {route}"
_SUMMARY_FRIEND = re.compile(r"^  (?P<peer>.*): received (?P<received>\d+), lost (?P<lost>\d+) \([\d.]+ %\), "
                             r"concealed (?P<concealed>\d+) \((?P<recovered>\d+) rebuilt from FEC\), "
                             r"(?P<red>\d+) from RED copies, (?P<missing_in_speech>\d+) missing in speech, "
                             r"late (?P<late>\d+), buffer (?P<buffer_ms>\d+) ms, drops (?P<drops>\d+), "
                             r"(?:not heard for (?P<not_heard>\d+) s, )?(?P<route>.*)$")
# "{local kind}→{remote kind} {text}[ {rtt} ms]"
_ROUTE = re.compile(r"^(?P<local>\w+|\?)→(?P<remote>\w+|\?) (?P<text>.*?)(?: (?P<rtt>\d+) ms)?$")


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


def unquote(value):
    if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
        return re.sub(r"\\(.)", lambda m: {"n": "\n", "r": "\r", "t": "\t"}.get(m.group(1), m.group(1)), value[1:-1])
    return value


def parse_fields(text):
    """The fields of what follows a line's message: {name: value text}."""
    return {m.group(1): unquote(m.group(2)) for m in _FIELD.finditer(text)}


def parse_route(text):
    """{"local", "remote", "text", "rtt_ms"} of a route text, or None for "?"."""
    m = _ROUTE.match(text)
    if not m:
        return None
    return {"local": m.group("local"), "remote": m.group("remote"), "text": m.group("text"),
            "rtt_ms": int(m.group("rtt")) if m.group("rtt") else None}


def parse_row(text):
    """A "peer summary" row as a dict (numbers as ints and floats), or None."""
    m = _ROW.match(text)
    if not m:
        return None
    row = m.groupdict()
    row["left"] = bool(row["left"])
    for key in ("received", "concealed", "late"):
        row[key] = int(row[key])
    row["level"] = float(row["level"])
    row["route"] = parse_route(row["route"])
    return row


class CallResult:
    def __init__(self, status, text):
        self.status = status
        self.text = text
        self.lines = []  # (level, message with fields; a multi-line message joined by "\n")
        self.entries = []  # each line's text as written, its further lines included
        for raw in text.splitlines():
            m = _LINE.match(raw)
            if m:
                self.lines.append((m.group(1), m.group(2)))
                self.entries.append(raw)
            elif raw.startswith(CONTINUATION) and self.lines:
                level, msg = self.lines[-1]
                self.lines[-1] = (level, msg + "\n" + raw[len(CONTINUATION):])
                self.entries[-1] += "\n" + raw

    def messages(self, prefix):
        return [msg for _, msg in self.lines if msg == prefix or msg.startswith(prefix + " ")]

    def events(self, message, level=None):
        """The fields of every line whose message is exactly `message`."""
        return [parse_fields(msg[len(message):]) for lvl, msg in self.lines
                if (msg == message or msg.startswith(message + " ")) and (level is None or lvl == level)]

    def has(self, message, level=None):
        return bool(self.events(message, level))

    @property
    def verdict(self):
        """The verdict line's message (without its fields), or None."""
        for level, msg in reversed(self.lines):
            for verdict in VERDICTS:
                if msg == verdict or msg.startswith(verdict + " "):
                    return verdict
        return None

    @property
    def verdict_fields(self):
        verdict = self.verdict
        return self.events(verdict)[-1] if verdict else {}

    @property
    def peer_rows(self):
        return self.messages("peer summary")

    @property
    def rows(self):
        """The parsed "peer summary" rows by peer name; a row the reader cannot
        parse is kept under its raw text with the value None."""
        parsed = {}
        for fields in self.events("peer summary"):
            row = parse_row(fields.get("row", ""))
            parsed[row["peer"] if row else fields.get("row", "")] = row
        return parsed

    @property
    def summary_friends(self):
        """The friends' lines of the last call summary by peer name, numbers as ints
        (not_heard 0 when the line has no such figure)."""
        summaries = [msg for _, msg in self.lines if msg.startswith("call summary:")]
        friends = {}
        for line in summaries[-1].splitlines() if summaries else []:
            m = _SUMMARY_FRIEND.match(line)
            if m:
                friend = {k: v if k in ("peer", "route") else int(v or 0) for k, v in m.groupdict().items()}
                friends[friend["peer"]] = friend
        return friends

    def reports(self, peer):
        """The once-a-second "report" lines about one friend, numbers as ints where they are."""
        out = []
        for fields in self.events("report"):
            if fields.get("peer") != peer:
                continue
            for key, value in fields.items():
                if re.fullmatch(r"-?\d+", value):
                    fields[key] = int(value)
            out.append(fields)
        return out

    def last_report(self, peer):
        reports = self.reports(peer)
        return reports[-1] if reports else {}

    def describe(self, tail=25):
        rows = "\n".join(f"  {r}" for r in self.peer_rows) or "  (no peer summary)"
        lines = "\n".join(self.text.splitlines()[-tail:])
        return f"exit {self.status}, verdict {self.verdict!r}\n{rows}\nlast lines:\n{lines}"


def zelko_result(proc, timeout):
    """The finished run's CallResult, or None when it is still running after timeout seconds."""
    status = proc.wait(timeout)
    if status is None:
        return None
    return CallResult(status, proc.out() + proc.err())

#!/usr/bin/python3
"""Local chat server for zelko-call: HTTP sign-in, the WebSocket session and
test hooks. Run it with /usr/bin/python3 (Debian's aiohttp).

Sign-in:   POST /login {"username","password"}; POST /register
           {"invite_code","username","password"} -> {"token","user":{"id","username"}}
Session:   GET /ws with "authorization: Bearer TOKEN"; one JSON object per
           text frame, {"t": tag, "d": content}. A user's new session closes the
           older one with 4000 "replaced by a new session".
Hooks:     POST /_control/<hook> with a JSON body (enabled unless --no-control):
  state                                  what the server saw (frames, handshakes, rooms, tokens) and the
                                         paths whose scripted reply is still to come
  drop     {"user"}                      cut the user's socket without a close frame
  close    {"user","code","reason"}      close the user's socket with a close frame
  raw      {"user","text"|"binary","repeat"}  send a raw frame to the user (its text repeated N times)
  mute     {"user","on"}                 stop (or resume) answering that user's pings and sending to it
  hold     {"user","close","code","reason"}  stop reading the user's socket, so that nothing it sends
                                         (a close among it) is answered; with "close" first send a close
                                         frame by hand and keep the TCP connection open
  ws       {"refuse":N,"status":S,"stall":bool}  refuse the next N handshakes (401 or S), or stall them
  http     {"path","status","body","delay","content_type"}  script the next reply on that path
  restart  {"down":SECONDS}              close every session, stop listening for a while, come back
  forge    {"user","on","how"}           give that user every offer and answer with a wrong
                                         certificate fingerprint ("how": "wrong", the default), so its
                                         DTLS handshakes fail, or with none ("strip")
  withhold {"user","tags"}               deliver none of the signalling messages with these tags
                                         ("rtc_offer", "rtc_answer", "rtc_ice") to that user; [] ends it
                                         (forge and withhold hold for the user's later sessions too)
  flood    {"user","count","bytes","burst","pause","tag","senders"}  send the user `count` frames
                                         (rtc_offer unless `tag` is rtc_answer or rtc_ice) of about
                                         `bytes` bytes each "from" the `senders` in turn (default ids
                                         no user has), `burst` at a time with `pause` seconds between
                                         bursts; answers at once, and "state" counts what went out
  phantoms {"user","count","first","ahead"}  from now on every voice_roster that user gets also names
                                         `count` members no user is (ids `first` and up), ahead of the
                                         room's own members (or after them); it gets one at once;
                                         "count": 0 ends it
  flap     {"user","count","first","ahead"}  send that user `count` voice_rosters of its room, as
                                         fast as it takes them, each naming one new id (`first` and
                                         up) ahead of (or after) the members and followed at once by
                                         the roster it gets otherwise; answers at once, and "state"
                                         counts them ("flapped")
  names    {"user","count","bytes","first","ahead"}  from now on that user's rosters also name `count`
                                         members no user is (ids `first` and up, after the room's own
                                         members unless "ahead"), each told to it first in a presence
                                         frame with a user name of about `bytes` bytes (UTF-8, not all
                                         ASCII); answers at once, and "state" counts them ("named")
  errors   {"user","count","bytes","field"}  send that user `count` error frames whose "message" (or
                                         "code", as `field` says) is about `bytes` bytes long; answers
                                         at once, and "state" counts them ("errored")
  ice      {"user","count","form","host","port"}  the readies that user gets from now on (every user's
                                         without "user") name `count` STUN servers, stun:HOST:PORT and
                                         the ports after it, as that many entries (form "entries") or
                                         as one entry with every URL (form "urls"); "count": 0 goes back
                                         to the --ice list
"""

import argparse
import asyncio
import json
import re
import secrets
import signal
import struct
import sys
import time

from aiohttp import WSMsgType, web

# A session still open when the server stops (one the hold hook left hanging) gets this long.
kShutdownSeconds = 0.5


_FINGERPRINT = re.compile(r"(a=fingerprint:\S+ )([0-9A-Fa-f:]+)")


def forged_fingerprint(sdp):
    """The description with every fingerprint digit moved on by one: a certificate that is not the peer's."""
    def bump(m):
        return m.group(1) + "".join(c if c == ":" else "0123456789ABCDEF"[(int(c, 16) + 1) % 16] for c in m.group(2))
    return _FINGERPRINT.sub(bump, sdp)


_FINGERPRINT_LINE = re.compile(r"^a=fingerprint:[^\r\n]*\r?\n", re.M)


def stripped_fingerprint(sdp):
    """The description without a certificate fingerprint: one whose DTLS nobody can check."""
    return _FINGERPRINT_LINE.sub("", sdp)


FORGERIES = {"wrong": forged_fingerprint, "strip": stripped_fingerprint}


def flood_frames(tag, size, senders):
    """One text frame of `size` bytes per sender, its description or candidate a
    long run of SDP lines (line ends written as JSON escapes, as peers write them)."""
    key = {"rtc_offer": "sdp", "rtc_answer": "sdp", "rtc_ice": "candidate"}.get(tag)
    if key is None:
        return None
    line = "a=x-padding:" + "p" * 64 + "\\r\\n"
    frames = []
    for sender in senders:
        head = f'{{"t":"{tag}","d":{{"from":{int(sender)},"{key}":"v=0\\r\\n'
        tail = '"}}'
        pad = max(0, size - len(head) - len(tail))
        # One join: each copy of a large text costs the server's loop time the call's members share.
        frames.append("".join((head, line * (pad // len(line)), "p" * (pad % len(line)), tail)))
    return frames


class Member:
    def __init__(self, user, ws, transport):
        self.user = user
        self.ws = ws
        self.transport = transport
        self.muted_pings = False
        self.pending_close = None  # (code, reason) asked for by the close hook
        self.phantoms = None  # (ids, ahead): members its rosters name that no user is
        self.voice_channel = None
        self.muted = False
        self.deafened = False


class Server:
    def __init__(self, args):
        self.args = args
        self.users = {}  # name -> {"id", "username", "password"}
        self.next_user_id = 1
        self.tokens = {}  # token -> name
        self.invites = set(args.invite or [])
        self.channels = []
        self.rooms = {}  # channel id -> [user ids in join order]
        self.members = {}  # user id -> Member (one live session per user)
        self.next_message_id = 1
        self.received = []  # {"user", "frame"}
        self.handshakes = []  # {"path", "version", "bearer"}
        self.refuse = 0
        self.refuse_status = 401
        self.stall = False
        self.forged = {}  # user id -> how the offers and answers to that user are forged
        self.withheld = {}  # user id -> signalling tags not delivered to that user
        self.scripted = {}  # path -> reply script
        self.flooded = 0  # frames the flood hook has sent
        self.flapped = 0  # rosters with a passing id the flap hook has sent
        self.named = 0  # members the names hook has told with a long name
        self.errored = 0  # error frames the errors hook has sent
        self.ice_for = {}  # user name (None: everyone) -> the ICE list its readies carry
        self.ice = []
        for given in args.ice or []:
            parts = given.split(",")
            entry = {"urls": [parts[0]]}
            if len(parts) > 1:
                entry["username"] = parts[1]
            if len(parts) > 2:
                entry["credential"] = parts[2]
            self.ice.append(entry)
        channel_specs = args.channel or ["text:general", "voice:Lounge"]
        for position, given in enumerate(channel_specs):
            kind, _, name = given.partition(":")
            if kind not in ("text", "voice") or not name:
                raise SystemExit(f"--channel wants KIND:NAME with KIND text or voice, got {given!r}")
            cid = 100 + position
            self.channels.append({"id": cid, "name": name, "kind": kind, "position": position})
            if kind == "voice":
                self.rooms[cid] = []
        for given in args.user or []:
            name, sep, password = given.partition(":")
            if not sep:
                raise SystemExit(f"--user wants NAME:PASSWORD, got {given!r}")
            self.add_user(name, password)
        self.runner = None
        self.site = None

    # ---- users and sign-in ----
    def add_user(self, name, password):
        user = {"id": self.next_user_id, "username": name, "password": password}
        self.next_user_id += 1
        self.users[name] = user
        return user

    @staticmethod
    def public(user):
        return {"id": user["id"], "username": user["username"]}

    def issue(self, user):
        token = secrets.token_urlsafe(24)
        self.tokens[token] = user["username"]
        return web.json_response({"token": token, "user": self.public(user)})

    @staticmethod
    def error(status, code, message):
        return web.json_response({"error": code, "message": message}, status=status)

    async def scripted_reply(self, path):
        script = self.scripted.pop(path, None)
        if script is None:
            return None
        if script.get("delay"):
            await asyncio.sleep(float(script["delay"]))
        if "status" not in script:
            return None
        return web.Response(status=int(script["status"]), body=script.get("body", "").encode(),
                            content_type=script.get("content_type", "text/plain"))

    async def read_body(self, request, keys):
        try:
            body = json.loads(await request.text())
        except ValueError:
            return None
        if not isinstance(body, dict) or any(not isinstance(body.get(k), str) for k in keys):
            return None
        return body

    async def login(self, request):
        scripted = await self.scripted_reply("/login")
        if scripted is not None:
            return scripted
        body = await self.read_body(request, ("username", "password"))
        if body is None:
            return self.error(400, "bad_request", "expected username and password")
        user = self.users.get(body["username"])
        if user is None or user["password"] != body["password"]:
            return self.error(401, "invalid_credentials", "wrong username or password")
        return self.issue(user)

    async def register(self, request):
        scripted = await self.scripted_reply("/register")
        if scripted is not None:
            return scripted
        body = await self.read_body(request, ("invite_code", "username", "password"))
        if body is None:
            return self.error(400, "bad_request", "expected invite_code, username and password")
        if body["invite_code"] not in self.invites:
            return self.error(403, "invalid_invite", "that invite code is not valid")
        if not body["username"] or body["username"] in self.users:
            return self.error(409, "username_taken", "that user name is taken")
        return self.issue(self.add_user(body["username"], body["password"]))

    # ---- the session ----
    async def send(self, member, tag, content=None):
        if member.muted_pings or member.ws.closed:
            return
        if tag == "voice_roster":
            content = self.roster_for(member, content)
        frame = {"t": tag} if content is None else {"t": tag, "d": content}
        try:
            await member.ws.send_str(json.dumps(frame, separators=(",", ":")))
        except (ConnectionError, RuntimeError):
            pass

    async def broadcast(self, tag, content, user_ids=None, skip=None):
        for uid, member in list(self.members.items()):
            if (user_ids is None or uid in user_ids) and uid != skip:
                await self.send(member, tag, content)

    def room_content(self, cid):
        states = []
        for uid in self.rooms[cid]:
            m = self.members.get(uid)
            states.append({"user": uid, "muted": bool(m and m.muted), "deafened": bool(m and m.deafened)})
        return {"channel_id": cid, "members": list(self.rooms[cid]), "states": states}

    @staticmethod
    def with_members(content, ids, ahead):
        """A roster that also names `ids`, ahead of its own members or after them."""
        states = [{"user": uid, "muted": False, "deafened": False} for uid in ids]
        if ahead:
            return dict(content, members=list(ids) + content["members"], states=states + content["states"])
        return dict(content, members=content["members"] + list(ids), states=content["states"] + states)

    def roster_for(self, member, content):
        """The roster as this member gets it: with its phantoms when the hook gave it some."""
        return self.with_members(content, *member.phantoms) if member.phantoms else content

    def ready_content(self, user):
        online = [self.public(m.user) for m in self.members.values()]
        return {
            "proto_version": self.args.proto_version,
            "me": self.public(user),
            "channels": self.channels,
            "online": online,
            "users": [self.public(u) for u in self.users.values()],
            "voice": [self.room_content(cid) for cid in self.rooms],
            "ice": self.ice_for.get(user["username"], self.ice_for.get(None, self.ice)),
            "voice_resume": False,
            "debug_audio": False,
        }

    async def leave_voice(self, member):
        cid = member.voice_channel
        if cid is None:
            return False
        member.voice_channel = None
        if member.user["id"] in self.rooms[cid]:
            self.rooms[cid].remove(member.user["id"])
        content = self.room_content(cid)
        await self.broadcast("voice_roster", content, set(self.rooms[cid]) | {member.user["id"]})
        return True

    async def ws_handler(self, request):
        header = request.headers.get("authorization", "")
        self.handshakes.append({"path": request.path, "version": request.headers.get("x-zelko-version"),
                                "bearer": header.startswith("Bearer ")})
        if self.stall:
            await asyncio.sleep(3600)
        if self.refuse > 0:
            self.refuse -= 1
            return self.error(self.refuse_status, "unauthorized", "refused by the test hook")
        name = self.tokens.get(header[len("Bearer "):]) if header.startswith("Bearer ") else None
        if name is None:
            return self.error(401, "unauthorized", "missing or unknown token")
        user = self.users[name]
        ws = web.WebSocketResponse(autoping=False, heartbeat=None, max_msg_size=16 << 20)
        await ws.prepare(request)
        uid = user["id"]
        old = self.members.get(uid)
        if old is not None:
            # The account signed in elsewhere: the older session is closed for good, with
            # the code and reason on the wire (its own handler sends them, as for the close hook).
            old.pending_close = (4000, "replaced by a new session")
            await old.ws.close(code=4000, message=b"replaced by a new session")
        member = Member(user, ws, request.transport)
        self.members[uid] = member
        await self.send(member, "ready", self.ready_content(user))
        await self.broadcast("presence", {"user": self.public(user), "online": True}, skip=uid)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    if not member.muted_pings:
                        await ws.pong(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    self.received.append({"user": name, "frame": msg.data})
                    await self.on_frame(member, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    self.received.append({"user": name, "binary": len(msg.data)})
            # A close asked for from another task is sent from here, so that
            # its code and reason are the ones on the wire.
            if member.pending_close is not None and not ws.closed:
                code, reason = member.pending_close
                await ws.close(code=code, message=reason.encode())
        finally:
            if self.members.get(uid) is member:
                del self.members[uid]
                await self.leave_voice(member)
                await self.broadcast("presence", {"user": self.public(user), "online": False})
        return ws

    async def on_frame(self, member, text):
        uid = member.user["id"]
        try:
            frame = json.loads(text)
            tag = frame["t"]
            d = frame.get("d", {})
            if not isinstance(d, dict):
                raise ValueError("content is not an object")
        except (ValueError, KeyError, TypeError) as e:
            await self.send(member, "error", {"code": "bad_message", "message": f"cannot read the frame: {e}"})
            return
        channels = {c["id"]: c for c in self.channels}
        try:
            if tag == "voice_join":
                cid = d["channel_id"]
                if cid not in channels:
                    await self.send(member, "error", {"code": "channel_not_found", "message": "no such channel"})
                elif channels[cid]["kind"] != "voice":
                    await self.send(member, "error", {"code": "not_voice_channel", "message": "not a voice channel"})
                else:
                    if member.voice_channel != cid:
                        await self.leave_voice(member)
                        member.voice_channel = cid
                        self.rooms[cid].append(uid)
                    await self.broadcast("voice_roster", self.room_content(cid), set(self.rooms[cid]))
            elif tag == "voice_leave":
                if not await self.leave_voice(member):
                    await self.send(member, "error", {"code": "not_in_voice", "message": "not in a voice channel"})
            elif tag == "voice_state":
                member.muted, member.deafened = bool(d["muted"]), bool(d["deafened"])
                if member.voice_channel is not None:
                    await self.broadcast("voice_state", {"user": uid, "muted": member.muted,
                                                         "deafened": member.deafened},
                                         set(self.rooms[member.voice_channel]))
            elif tag in ("rtc_offer", "rtc_answer", "rtc_ice"):
                to = self.members.get(d["to"])
                if to is None:
                    await self.send(member, "error", {"code": "user_offline", "message": "that user is not online"})
                elif tag not in self.withheld.get(d["to"], ()):
                    key = "candidate" if tag == "rtc_ice" else "sdp"
                    value = d[key]
                    if key == "sdp" and d["to"] in self.forged:
                        value = self.forged[d["to"]](value)
                    await self.send(to, tag, {"from": uid, key: value})
            elif tag == "msg_send":
                cid = d["channel_id"]
                if cid not in channels:
                    await self.send(member, "error", {"code": "channel_not_found", "message": "no such channel"})
                    return
                message = {"id": self.next_message_id, "channel_id": cid, "author_id": uid,
                           "author": member.user["username"], "content": d["content"],
                           "created_at": int(time.time()), "attachments": []}
                self.next_message_id += 1
                await self.broadcast("msg_new", message)
            elif tag == "activity":
                await self.broadcast("activity", {"user": uid, "name": d.get("name")})
            elif tag == "echo_heard":
                if member.voice_channel is not None:
                    await self.broadcast("debug_audio_request", {"by": uid}, set(self.rooms[member.voice_channel]),
                                         skip=uid)
            elif tag == "echo_blame":
                to = self.members.get(d["user"])
                if to is not None:
                    await self.send(to, "echo_blamed", {"by": uid})
            else:
                await self.send(member, "error", {"code": "unknown_message", "message": f"unknown tag {tag}"})
        except (KeyError, TypeError) as e:
            await self.send(member, "error", {"code": "bad_message", "message": f"missing or wrong field: {e}"})

    # ---- test hooks ----
    def member_named(self, name):
        user = self.users.get(name)
        return self.members.get(user["id"]) if user else None

    async def control(self, request):
        hook = request.match_info["hook"]
        try:
            body = json.loads(await request.text() or "{}")
        except ValueError:
            return self.error(400, "bad_request", "control body must be JSON")
        if hook == "state":
            return web.json_response({
                "received": self.received, "handshakes": self.handshakes, "scripted": list(self.scripted),
                "online": [m.user["username"] for m in self.members.values()],
                "tokens": list(self.tokens), "flooded": self.flooded, "flapped": self.flapped,
                "named": self.named, "errored": self.errored,
                "rooms": {str(k): v for k, v in self.rooms.items()}})
        if hook == "ws":
            self.refuse = int(body.get("refuse", 0))
            self.refuse_status = int(body.get("status", 401))
            self.stall = bool(body.get("stall", False))
            return web.json_response({})
        if hook == "http":
            self.scripted[body["path"]] = body
            return web.json_response({})
        if hook == "restart":
            # The reply is out before the sessions close and the port goes.
            reply = web.json_response({})
            await reply.prepare(request)
            await reply.write_eof()
            asyncio.get_running_loop().create_task(self.restart(float(body.get("down", 1))))
            return reply
        if hook in ("forge", "withhold"):
            return self.signalling_hook(hook, body)
        if hook == "ice":
            return self.ice_hook(body)
        member = self.member_named(body.get("user", ""))
        if member is None:
            return self.error(404, "no_session", "that user has no session")
        if hook == "drop":
            member.transport.abort()
        elif hook == "close":
            member.pending_close = (int(body.get("code", 1000)), body.get("reason", ""))
            await member.ws.close(code=member.pending_close[0], message=member.pending_close[1].encode())
        elif hook == "raw":
            if "binary" in body:
                await member.ws.send_bytes(body["binary"].encode())
            else:
                await member.ws.send_str(body["text"] * int(body.get("repeat", 1)))
        elif hook == "mute":
            member.muted_pings = bool(body.get("on", True))
        elif hook == "flood":
            frames = flood_frames(body.get("tag", "rtc_offer"), int(body.get("bytes", 1 << 20)),
                                  body.get("senders") or [90001, 90002, 90003])
            if frames is None:
                return self.error(400, "bad_request", "flood sends rtc_offer, rtc_answer or rtc_ice")
            asyncio.get_running_loop().create_task(
                self.flood(member, frames, int(body.get("count", 1)), max(1, int(body.get("burst", 1))),
                           float(body.get("pause", 0))))
        elif hook == "phantoms":
            count = int(body.get("count", 0))
            first = int(body.get("first", 500000))
            member.phantoms = (range(first, first + count), bool(body.get("ahead", True))) if count else None
            if member.voice_channel is not None:
                await self.send(member, "voice_roster", self.room_content(member.voice_channel))
        elif hook == "flap":
            if member.voice_channel is None:
                return self.error(409, "not_in_voice", "that user is in no voice room")
            asyncio.get_running_loop().create_task(
                self.flap(member, int(body.get("count", 1)), int(body.get("first", 500000)),
                          bool(body.get("ahead", True))))
        elif hook == "names":
            count = int(body.get("count", 0))
            first = int(body.get("first", 600000))
            ids = range(first, first + count)
            member.phantoms = (ids, bool(body.get("ahead", False))) if count else None
            asyncio.get_running_loop().create_task(self.name_members(member, ids, int(body.get("bytes", 1 << 20))))
        elif hook == "errors":
            field = body.get("field", "message")
            if field not in ("message", "code"):
                return self.error(400, "bad_request", "errors field: message or code")
            asyncio.get_running_loop().create_task(
                self.send_errors(member, int(body.get("count", 1)), int(body.get("bytes", 1 << 20)), field))
        elif hook == "hold":
            if body.get("close"):
                payload = struct.pack("!H", int(body.get("code", 1000))) + body.get("reason", "").encode()
                if len(payload) > 125:
                    return self.error(400, "bad_request", "a close reason fits in 123 bytes")
                member.transport.write(bytes([0x88, len(payload)]) + payload)
            member.transport.pause_reading()
        else:
            return self.error(404, "unknown_hook", hook)
        return web.json_response({})

    def signalling_hook(self, hook, body):
        user = self.users.get(body.get("user", ""))
        if user is None:
            return self.error(404, "no_user", "no such user")
        uid = user["id"]
        if hook == "withhold":
            self.withheld[uid] = set(body.get("tags", []))
            return web.json_response({})
        how = body.get("how", "wrong")
        if how not in FORGERIES:
            return self.error(400, "bad_request", f"forge how: one of {sorted(FORGERIES)}")
        if body.get("on", True):
            self.forged[uid] = FORGERIES[how]
        else:
            self.forged.pop(uid, None)
        return web.json_response({})

    def ice_hook(self, body):
        count = int(body.get("count", 0))
        who = body.get("user")
        if count == 0:
            self.ice_for.pop(who, None)
            return web.json_response({})
        host, port = body.get("host", "203.0.113.1"), int(body.get("port", 40000))
        urls = [f"stun:{host}:{port + i}" for i in range(count)]
        form = body.get("form", "entries")
        if form not in ("entries", "urls"):
            return self.error(400, "bad_request", "ice form: entries or urls")
        self.ice_for[who] = [{"urls": [url]} for url in urls] if form == "entries" else [{"urls": urls}]
        return web.json_response({})

    @staticmethod
    def long_text(prefix, size):
        """About `size` bytes of UTF-8 after `prefix`, two bytes a character after the first few."""
        return prefix + "\u00fc" * max(0, (size - len(prefix)) // 2)

    async def name_members(self, member, ids, size):
        for uid in ids:
            user = {"id": uid, "username": self.long_text(f"member{uid}-", size)}
            try:
                await member.ws.send_str(json.dumps({"t": "presence", "d": {"user": user, "online": True}},
                                                    separators=(",", ":"), ensure_ascii=False))
            except (ConnectionError, RuntimeError):
                return
            self.named += 1
        if member.voice_channel is not None:
            await self.send(member, "voice_roster", self.room_content(member.voice_channel))

    async def send_errors(self, member, count, size, field):
        for _ in range(count):
            content = {"code": "hostile", "message": "hostile"}
            content[field] = self.long_text(f"{field}-", size)
            try:
                await member.ws.send_str(json.dumps({"t": "error", "d": content}, separators=(",", ":"),
                                                    ensure_ascii=False))
            except (ConnectionError, RuntimeError):
                return
            self.errored += 1

    async def flood(self, member, frames, count, burst, pause):
        for i in range(count):
            if i and i % burst == 0 and pause > 0:
                await asyncio.sleep(pause)
            if member.ws.closed:
                return
            try:
                await member.ws.send_str(frames[i % len(frames)])
            except (ConnectionError, RuntimeError):
                return
            self.flooded += 1

    async def flap(self, member, count, first, ahead):
        for i in range(count):
            cid = member.voice_channel
            if member.ws.closed or cid is None:
                return
            true = self.roster_for(member, self.room_content(cid))
            passing = self.with_members(true, [first + i], ahead)
            try:
                for content in (passing, true):
                    await member.ws.send_str(json.dumps({"t": "voice_roster", "d": content}, separators=(",", ":")))
            except (ConnectionError, RuntimeError):
                return
            self.flapped += 1
            # A send that need not wait does not yield; the control requests must still be answered.
            await asyncio.sleep(0)

    async def restart(self, down):
        for member in list(self.members.values()):
            member.pending_close = (1012, "restarting")
            await member.ws.close(code=1012, message=b"restarting")
        await self.site.stop()
        await asyncio.sleep(down)
        self.site = web.TCPSite(self.runner, self.args.host, self.port, ssl_context=self.ssl,
                                   shutdown_timeout=kShutdownSeconds)
        await self.site.start()

    async def start(self):
        app = web.Application()
        app.router.add_post("/login", self.login)
        app.router.add_post("/register", self.register)
        app.router.add_get("/ws", self.ws_handler)
        if not self.args.no_control:
            app.router.add_post("/_control/{hook}", self.control)
        self.ssl = None
        if self.args.tls_cert:
            import ssl
            self.ssl = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            self.ssl.load_cert_chain(self.args.tls_cert, self.args.tls_key)
        self.runner = web.AppRunner(app, handle_signals=False, access_log=None)
        await self.runner.setup()
        self.site = web.TCPSite(self.runner, self.args.host, self.args.port, ssl_context=self.ssl,
                                   shutdown_timeout=kShutdownSeconds)
        await self.site.start()
        self.port = self.site._server.sockets[0].getsockname()[1]
        scheme = "https" if self.ssl else "http"
        print(f"listening on {scheme}://{self.args.host}:{self.port}", flush=True)


def main():
    parser = argparse.ArgumentParser(
        prog="zelko_server.py",
        description="Local chat server for zelko-call: sign-in, the WebSocket session and test hooks.",
        epilog="Example: /usr/bin/python3 tests/server/zelko_server.py --port 8080 --user ann:pw --invite abc")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8080, help="port to listen on; 0 picks a free one (default 8080)")
    parser.add_argument("--user", action="append", metavar="NAME:PASSWORD", help="a user that exists at start")
    parser.add_argument("--invite", action="append", metavar="CODE", help="an invite code that /register accepts")
    parser.add_argument("--channel", action="append", metavar="KIND:NAME",
                        help="a channel (text or voice), in order; default text:general and voice:Lounge")
    parser.add_argument("--ice", action="append", metavar="URL[,USERNAME,CREDENTIAL]",
                        help="an ICE server to advertise in ready")
    parser.add_argument("--proto-version", type=int, default=2, help="protocol version sent in ready (default 2)")
    parser.add_argument("--tls-cert", metavar="PEM", help="serve https/wss with this certificate chain")
    parser.add_argument("--tls-key", metavar="PEM", help="the certificate's private key")
    parser.add_argument("--no-control", action="store_true", help="do not serve the /_control test hooks")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    async def run():
        server = Server(args)
        await server.start()
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        await stop.wait()
        await server.runner.cleanup()

    asyncio.run(run())
    return 0


if __name__ == "__main__":
    sys.exit(main())

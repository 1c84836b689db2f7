"""Far end for the ICE interoperability test: one aioice connection on 127.0.0.1.

Talks to the test over stdin/stdout, one line each:
  out: "ufrag U", "pwd P", "candidate SDP", "end", then "connected R" (R: 1 when it ended controlling), then
       "alive" or "lost" after the hold time; "error TEXT" on failure.
  in:  "ufrag U", "pwd P", "candidate SDP", "end".
"""
import argparse
import asyncio
import sys

import aioice
import aioice.ice


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def read_line(reader):
    line = await reader.readline()
    if not line:
        raise EOFError("test closed the pipe")
    return line.decode().strip()


async def main(args):
    # aioice leaves loopback out of its host addresses; the test runs on loopback only.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    conn = aioice.Connection(ice_controlling=args.controlling, use_ipv6=False)
    if args.tiebreaker is not None:
        conn._tie_breaker = args.tiebreaker
    await conn.gather_candidates()
    say("ufrag " + conn.local_username)
    say("pwd " + conn.local_password)
    for c in conn.local_candidates:
        say("candidate " + c.to_sdp())
    say("end")

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await read_line(reader)
        if line.startswith("ufrag "):
            conn.remote_username = line[6:]
        elif line.startswith("pwd "):
            conn.remote_password = line[4:]
        elif line.startswith("candidate "):
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(line[10:]))
        elif line == "end":
            await conn.add_remote_candidate(None)
            break

    await asyncio.wait_for(conn.connect(), timeout=args.connect_timeout)
    say("connected %d" % int(conn.ice_controlling))
    await asyncio.sleep(args.hold)
    try:
        await conn.send(b"still here")
        say("alive")
    except Exception as e:  # a failed consent check closes the connection
        say("lost " + str(e))
    await conn.close()


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--controlling", type=int, default=0)
    p.add_argument("--tiebreaker", type=int)
    p.add_argument("--hold", type=float, default=10.0)
    p.add_argument("--connect-timeout", type=float, default=10.0)
    a = p.parse_args()
    a.controlling = bool(a.controlling)
    try:
        asyncio.run(main(a))
    except Exception as e:
        say("error " + repr(e))
        sys.exit(1)

"""The kernel's connection tracking over netlink (ctnetlink), with no tool: read
the UDP entries of the namespace the calling thread is in, and delete them, as a
NAT that reboots or a mobile network forgets its mappings. Run it in a router
namespace through `Layout.call_in`."""

import errno
import socket
import struct

NETLINK_NETFILTER = 12
NFNL_SUBSYS_CTNETLINK = 1
IPCTNL_MSG_CT_GET = 1
IPCTNL_MSG_CT_DELETE = 2
NLM_F_REQUEST, NLM_F_ACK, NLM_F_DUMP = 0x1, 0x4, 0x300
NLMSG_ERROR, NLMSG_DONE = 2, 3
NLA_F_NESTED = 0x8000
NLA_TYPE_MASK = 0x3FFF
CTA_TUPLE_ORIG, CTA_TUPLE_REPLY = 1, 2
CTA_TUPLE_IP, CTA_TUPLE_PROTO = 1, 2
CTA_IP_V4_SRC, CTA_IP_V4_DST = 1, 2
CTA_PROTO_NUM, CTA_PROTO_SRC_PORT, CTA_PROTO_DST_PORT = 1, 2, 3
IPPROTO_UDP = 17


def _attr(kind, payload, nested=False):
    header = struct.pack("=HH", 4 + len(payload), kind | (NLA_F_NESTED if nested else 0))
    return header + payload + b"\0" * (-len(payload) % 4)


def _attrs(data):
    """{type: payload} of a run of attributes."""
    out, offset = {}, 0
    while offset + 4 <= len(data):
        length, kind = struct.unpack_from("=HH", data, offset)
        if length < 4:
            break
        out[kind & NLA_TYPE_MASK] = data[offset + 4:offset + length]
        offset += (length + 3) & ~3
    return out


def _tuple(data):
    """(protocol, (source ip, port), (destination ip, port)) of a CTA_TUPLE_* attribute."""
    parts = _attrs(data)
    ip, proto = _attrs(parts.get(CTA_TUPLE_IP, b"")), _attrs(parts.get(CTA_TUPLE_PROTO, b""))
    number = proto.get(CTA_PROTO_NUM, b"\0")[0]
    port = lambda kind: struct.unpack("!H", proto[kind])[0] if kind in proto else 0  # noqa: E731
    addr = lambda kind: socket.inet_ntoa(ip[kind]) if kind in ip else None  # noqa: E731
    return number, (addr(CTA_IP_V4_SRC), port(CTA_PROTO_SRC_PORT)), (addr(CTA_IP_V4_DST), port(CTA_PROTO_DST_PORT))


def _tuple_attr(kind, source, destination):
    ip = (_attr(CTA_IP_V4_SRC, socket.inet_aton(source[0])) + _attr(CTA_IP_V4_DST, socket.inet_aton(destination[0])))
    proto = (_attr(CTA_PROTO_NUM, bytes([IPPROTO_UDP])) + _attr(CTA_PROTO_SRC_PORT, struct.pack("!H", source[1]))
             + _attr(CTA_PROTO_DST_PORT, struct.pack("!H", destination[1])))
    return _attr(kind, _attr(CTA_TUPLE_IP, ip, True) + _attr(CTA_TUPLE_PROTO, proto, True), True)


class _Netlink:
    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_NETFILTER)
        self.sock.bind((0, 0))
        self.seq = 0

    def close(self):
        self.sock.close()

    def request(self, message, flags, body):
        """Sends one request; gives the payloads of the answers, raising on an error
        other than ENOENT (an entry that went meanwhile)."""
        self.seq += 1
        payload = struct.pack("=BBH", socket.AF_INET, 0, 0) + body
        kind = (NFNL_SUBSYS_CTNETLINK << 8) | message
        self.sock.send(struct.pack("=IHHII", 16 + len(payload), kind, NLM_F_REQUEST | flags, self.seq, 0) + payload)
        answers = []
        while True:
            data = self.sock.recv(1 << 16)
            offset = 0
            while offset + 16 <= len(data):
                length, kind, _, seq, _ = struct.unpack_from("=IHHII", data, offset)
                body = data[offset + 16:offset + length]
                offset += (length + 3) & ~3
                if seq != self.seq:
                    continue
                if kind == NLMSG_DONE:
                    return answers
                if kind == NLMSG_ERROR:
                    code = -struct.unpack_from("=i", body)[0]
                    if code in (0, errno.ENOENT):
                        return answers
                    raise OSError(code, f"ctnetlink: {errno.errorcode.get(code, code)}")
                answers.append(body[4:])  # past the nfgenmsg header


def udp_entries():
    """The UDP entries: one dict each with "orig" and "reply", each a (source,
    destination) pair of (ip, port). A masquerading router's mapping of a flow is
    the reply's destination."""
    link = _Netlink()
    try:
        answers = link.request(IPCTNL_MSG_CT_GET, NLM_F_DUMP, b"")
    finally:
        link.close()
    out = []
    for body in answers:
        parts = _attrs(body)
        if CTA_TUPLE_ORIG not in parts or CTA_TUPLE_REPLY not in parts:
            continue
        number, source, destination = _tuple(parts[CTA_TUPLE_ORIG])
        if number != IPPROTO_UDP:
            continue
        _, reply_source, reply_destination = _tuple(parts[CTA_TUPLE_REPLY])
        out.append({"orig": (source, destination), "reply": (reply_source, reply_destination)})
    return out


def flush_udp():
    """Deletes every UDP entry (TCP ones stay, so a WebSocket keeps its mapping);
    gives how many there were."""
    entries = udp_entries()
    link = _Netlink()
    try:
        for entry in entries:
            link.request(IPCTNL_MSG_CT_DELETE, NLM_F_ACK, _tuple_attr(CTA_TUPLE_ORIG, *entry["orig"]))
    finally:
        link.close()
    return len(entries)

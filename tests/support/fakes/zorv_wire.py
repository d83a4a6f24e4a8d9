"""The ZorvRpc wire format, as the broker router speaks it: message images, their parsing and the status codes.

Every message is a 16-byte little-endian header (size, type, offset, flags, srcId, dstId; size counts the whole
message), then its payload. Call messages (Verify, HTTP) carry a 32-bit callId at offset 16 and their payload, one
HTTP/1.1 message, from offset 20. Names are a length byte (0..127), the text and a NUL; identities are kind,
length, 16-bit flags, the text and a NUL.
"""
import struct

HEADER = struct.Struct("<IBBHII")
HEADER_SIZE = 16
CALL_HEADER_SIZE = 20
HANDSHAKE_SIZE = 28
HANDSHAKE_TAIL = bytes([0x01, 0x00, 0x01, 0x00] + [0] * 8)

ERROR, HANDSHAKE, TERMINATE, REGISTER, IDENTIFY, VERIFY, RESOLVE = 0, 1, 9, 11, 13, 14, 15
BIND, UNBIND, CALL, RESULT, HTTP = 16, 17, 21, 22, 23
TYPE_NAMES = {ERROR: "Error", HANDSHAKE: "Handshake", TERMINATE: "Terminate", REGISTER: "Register",
              IDENTIFY: "Identify", VERIFY: "Verify", RESOLVE: "Resolve", BIND: "Bind", UNBIND: "Unbind",
              CALL: "Call", RESULT: "Result", HTTP: "HTTP"}

FLAG_FAILURE = 0x8000
FLAG_RESPONSE = 0x4000
FLAG_CALL = 0x0200
FLAG_ROLE = 0x0100
IFACE_FLAG_NAME = 0x1000
IFACE_FLAG_NO_PROCS = 0x2000

STATUS_NAMES = ["SUCCESS", "INTERNAL", "VERSION", "ROLE", "ARCH", "CAPABILITIES", "UNRESOLVED", "UNREACHABLE",
                "TRANSPORT", "MEMORY", "STATE", "PROTO", "HEADER", "PAYLOAD", "SIZE", "TYPE", "OFFSET", "FLAGS",
                "ROUTING", "SRC_ID", "DST_ID", "REALM_ID", "CALL_ID", "IFACE_ID", "PROC_ID", "ARGUMENT", "TIMEOUT",
                "BAD_REQUEST", "UNAUTHORIZED", "FORBIDDEN", "NOT_FOUND", "NOT_IMPLEMENTED", "NOT_BOUND",
                "UNAVAILABLE", "CANCELLED", "ALREADY_BOUND", "CONTINUE"]
STATUS = {name: -i for i, name in enumerate(STATUS_NAMES)}


def type_name(msg_type):
    return TYPE_NAMES.get(msg_type, "Unknown")


def status_name(status):
    return STATUS_NAMES[-status] if -len(STATUS_NAMES) < status <= 0 else "UNKNOWN"


def failure_flags(status, extra=0):
    """Flags of a failure response carrying a negative status."""
    return FLAG_FAILURE | FLAG_RESPONSE | extra | ((-status) & 0xFF)


class WireError(Exception):
    """A message that does not follow the format; status is the code a router would answer with."""

    def __init__(self, text, status=STATUS["PAYLOAD"]):
        super().__init__(text)
        self.status = status


class Header:
    __slots__ = ("size", "type", "offset", "flags", "src_id", "dst_id")

    def __init__(self, size, msg_type, offset, flags, src_id, dst_id):
        self.size, self.type, self.offset, self.flags, self.src_id, self.dst_id = (
            size, msg_type, offset, flags, src_id, dst_id)

    @property
    def response(self):
        return bool(self.flags & FLAG_RESPONSE)

    @property
    def failed(self):
        return bool(self.flags & FLAG_FAILURE)

    @property
    def status(self):
        return -(self.flags & 0xFF) if self.failed else 0

    def as_dict(self):
        return {"size": self.size, "type": self.type, "type_name": type_name(self.type), "offset": self.offset,
                "flags": self.flags, "src_id": self.src_id, "dst_id": self.dst_id}


def parse_header(data):
    if len(data) < HEADER_SIZE:
        raise WireError("message of %d bytes is shorter than the header" % len(data), STATUS["HEADER"])
    return Header(*HEADER.unpack_from(data, 0))


def pack_header(size, msg_type, offset, flags, src_id, dst_id):
    return HEADER.pack(size, msg_type, offset, flags & 0xFFFF, src_id & 0xFFFFFFFF, dst_id & 0xFFFFFFFF)


def build_handshake(flags, src_id=0, dst_id=0):
    return pack_header(HANDSHAKE_SIZE, HANDSHAKE, HANDSHAKE_SIZE, flags, src_id, dst_id) + HANDSHAKE_TAIL


def build_plain(msg_type, flags, src_id, dst_id, payload=b""):
    return pack_header(HEADER_SIZE + len(payload), msg_type, HEADER_SIZE, flags, src_id, dst_id) + payload


def build_call(msg_type, flags, src_id, dst_id, call_id, payload=b""):
    return (pack_header(CALL_HEADER_SIZE + len(payload), msg_type, CALL_HEADER_SIZE, flags, src_id, dst_id)
            + struct.pack("<I", call_id & 0xFFFFFFFF) + payload)


def encode_name(text):
    text = text[:127]
    return bytes([len(text)]) + text + b"\0"


def encode_identity(text, kind=1, flags=0):
    text = text[:127]
    return struct.pack("<BBH", kind, len(text), flags) + text + b"\0"


def build_register(flags, src_id, dst_id, interfaces=()):
    """interfaces: (id, flags, name or None, [(proc id, proc flags, name or None), ...]) tuples."""
    payload = struct.pack("<H", len(interfaces))
    for iface_id, iface_flags, name, procs in interfaces:
        payload += struct.pack("<HH", iface_id, iface_flags)
        if iface_flags & IFACE_FLAG_NAME:
            payload += encode_name(name or b"")
        if not iface_flags & IFACE_FLAG_NO_PROCS:
            payload += struct.pack("<H", len(procs))
            for proc_id, proc_flags, proc_name in procs:
                payload += struct.pack("<HH", proc_id, proc_flags)
                if proc_flags & IFACE_FLAG_NAME:
                    payload += encode_name(proc_name or b"")
    return build_plain(REGISTER, flags, src_id, dst_id, payload)


def build_resolve(flags, src_id, dst_id, routing_id, name):
    return build_plain(RESOLVE, flags, src_id, dst_id, struct.pack("<I", routing_id) + encode_identity(name))


def build_identify(flags, src_id, dst_id, identity, second_name=None):
    payload = encode_identity(identity)
    if second_name is not None:
        payload += encode_name(second_name)
    return build_plain(IDENTIFY, flags, src_id, dst_id, payload)


class Reader:
    """Checked reads over one message."""

    def __init__(self, data, pos):
        self.data, self.pos = data, pos

    def take(self, n, what):
        if self.pos + n > len(self.data):
            raise WireError("%s: %d bytes wanted at %d, the message has %d" % (what, n, self.pos, len(self.data)))
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u16(self, what):
        return struct.unpack("<H", self.take(2, what))[0]

    def u32(self, what):
        return struct.unpack("<I", self.take(4, what))[0]

    def text(self, length, what):
        if length > 127:
            raise WireError("%s: length %d above 127" % (what, length))
        raw = self.take(length + 1, what)
        if raw[-1] != 0:
            raise WireError("%s: text not followed by NUL" % what)
        return raw[:-1]

    def name(self, what):
        return self.text(self.take(1, what)[0], what)

    def identity(self, what):
        kind, length, flags = struct.unpack("<BBH", self.take(4, what))
        return kind, flags, self.text(length, what)

    def rest(self):
        chunk = self.data[self.pos:]
        self.pos = len(self.data)
        return chunk


def require_offset(header, *allowed):
    if header.offset not in allowed:
        raise WireError("%s with offset %d (wanted %s)" % (type_name(header.type), header.offset,
                                                          " or ".join(map(str, allowed))), STATUS["OFFSET"])


def parse_call(data):
    """(header, callId, payload) of a Verify or HTTP message."""
    header = parse_header(data)
    require_offset(header, CALL_HEADER_SIZE)
    reader = Reader(data, HEADER_SIZE)
    call_id = reader.u32("callId")
    return header, call_id, reader.rest()


def parse_register(data):
    """(header, [interfaces]) with each interface a dict of id, flags, name, procedures."""
    header = parse_header(data)
    require_offset(header, 8, HEADER_SIZE)
    reader = Reader(data, header.offset)
    interfaces = []
    for _ in range(reader.u16("interface count")):
        iface = {"id": reader.u16("interface id"), "flags": reader.u16("interface flags"), "name": None,
                 "procedures": []}
        if iface["flags"] & IFACE_FLAG_NAME:
            iface["name"] = reader.name("interface name")
        if not iface["flags"] & IFACE_FLAG_NO_PROCS:
            for _ in range(reader.u16("procedure count")):
                proc = {"id": reader.u16("procedure id"), "flags": reader.u16("procedure flags"), "name": None}
                if proc["flags"] & IFACE_FLAG_NAME:
                    proc["name"] = reader.name("procedure name")
                iface["procedures"].append(proc)
        interfaces.append(iface)
    return header, interfaces, reader.pos


def parse_resolve(data):
    """(header, routing id, (kind, flags, name), end position)."""
    header = parse_header(data)
    require_offset(header, HEADER_SIZE)
    reader = Reader(data, HEADER_SIZE)
    routing_id = reader.u32("routing id")
    identity = reader.identity("identity")
    return header, routing_id, identity, reader.pos


def parse_identify(data):
    header = parse_header(data)
    require_offset(header, HEADER_SIZE)
    reader = Reader(data, HEADER_SIZE)
    identity = reader.identity("identity")
    second = None
    if header.flags & FLAG_RESPONSE and header.flags & FLAG_ROLE:
        second = reader.name("second name")
    return header, identity, second, reader.pos


class MessageBuffer:
    """Collects received bytes and cuts them into whole messages, whatever the framing they came in."""

    def __init__(self, limit):
        self.data = bytearray()
        self.limit = limit

    def feed(self, chunk):
        self.data += chunk

    def next(self):
        """The next whole message, None while it is incomplete; WireError for a size no message can have."""
        if len(self.data) < 8:
            return None
        size = struct.unpack_from("<I", self.data, 0)[0]
        if size < HEADER_SIZE:
            raise WireError("message size %d is smaller than the header" % size, STATUS["SIZE"])
        if size > self.limit:
            raise WireError("message size %d above the limit %d" % (size, self.limit), STATUS["SIZE"])
        if len(self.data) < size:
            return None
        message = bytes(self.data[:size])
        del self.data[:size]
        return message

"""A loopback broker router: ZorvRpc over tcp, tls, ws and wss, with the broker "vaz" behind it.

The router gives each connection a routing id in its handshake answer (dstId = the new id, srcId = the router's
own id), answers Register with an empty interface list, resolves names ("vaz" -> the broker's id; unknown names
get a failure response with UNRESOLVED), answers Verify itself with a scriptable HTTP response, and answers or
sends Terminate. HTTP messages addressed to the broker's id are answered by a scriptable broker; those addressed to
another connection's id are relayed to it with srcId set to the sender's id and callId kept, so two clients talk
through the router. The broker can also send requests to a connection (the control route below).

The router accepts a message split over several WebSocket frames or messages, and several messages in one; it
sends each message as one binary WebSocket message. It checks what the client sends against the format and lists
every departure under /router/violations rather than failing silently.

Control routes (JSON; ids are numbers; "since" query parameters take a sequence number and list later entries):

  GET    /router/peers                  {"router_id", "broker_id", "peers": [{"id", "transport", "role",
                                          "registered", "remote", "terminated"}]}
  POST   /router/peers/{id}/terminate   send a Terminate request; body {"wait_ms": 2000}; {"answered": bool}
  POST   /router/peers/{id}/close       drop the connection at once (no Terminate)
  POST   /router/peers/{id}/send        send raw bytes: {"hex": "..."} or {"message": {"type", "flags", "src_id",
                                          "dst_id", "call_id" (call messages), "payload" | "payload_hex"}}
  POST   /router/broker/send            the broker sends an HTTP request to a connection: {"peer": id,
                                          "request": text | "request_b64": ..., "timeout_ms": 10000};
                                          answer {"call_id", "rpc_status", "response", "response_b64"}
                                          (504 on time-out, 404 for an unknown peer); with "wait": false
                                          it answers {"peer", "call_id"} at once and the answer is listed,
                                          with "peer" and "timeout": true when none came, under
  GET    /router/broker/results         {"results": [answer]} (DELETE clears)
  GET    /router/broker/requests        {"requests": [record]}: what reached the broker (DELETE clears)
  GET    /router/verify/requests        {"requests": [record]}: the Verify requests (DELETE clears)
  POST   /router/broker/responses       script a broker answer (below); GET lists them, DELETE clears them
  POST   /router/verify/responses       the same for Verify
  GET    /router/messages               {"messages": [{"seq", "peer", "transport", header fields, "call_id"?}]}
                                          every message received (DELETE clears)
  GET    /router/violations             {"violations": [{"seq", "peer", "text"}]} (DELETE clears)
  POST   /router/names                  {"name": "x", "id": n}: Resolve of x answers n; {"name", "id": null}
                                          removes it; GET lists them
  GET    /router/faults                 the fault switches; POST merges the body into them; DELETE resets them
  POST   /router/restart                drop every connection and forget every id; {"down_ms": n} also closes
                                          the listening ports for n ms and listens again on the same ports
  GET    /router/state                  peers, faults, names and counts in one object

A record of a received HTTP or Verify request: {"seq", "peer", "transport", "src_id", "dst_id", "call_id",
"flags", "method", "target", "path", "query", "version", "headers": [[name, value]], "body", "body_b64",
"text"} (texts decoded as UTF-8 with replacement; body_b64 is exact).

A scripted answer: {"method": "GET" | "*", "path": "/exact" | "/prefix*" (with "?" it matches the whole target),
"status": 200, "reason": ..., "headers": {name: value} | [[name, value]], "body": text | "body_b64": ... |
"json": value, "raw": whole response text, "delay_ms": 0, "rpc_status": negative status for a failure response,
"no_answer": true to never answer, "times": n to answer only n requests}. Per method and path, answers with
"times" are used first, in the order they came, then the one permanent answer (a new one replaces it), then the
default. Without a match the broker answers 404 and Verify answers 200, both with a JSON body.

Fault switches (POST /router/faults; every key optional):
  "silent": true                      accept and read, never answer anything
  "no_register_answer": true          leave Register unanswered
  "close_mid_message": "<kind>"       write half of the next answer of that kind, then close the connection
  "refused_type": 16                  after answering Register, send a request of this type (e.g. Bind)
  "failure": {"<kind>": status}       answer that kind with the failure bit and -status
  "delay_ms": {"<kind>": ms}          wait before answering that kind
where <kind> is one of handshake, register, resolve, verify, http (the broker's answers), terminate, or "any".

Python hooks for the broker's real API: router.broker.add_hook(fn) and router.verify.add_hook(fn), where
fn(record) returns None (not handled: the next hook, then the scripted table answers), a scripted answer dict or
the bytes of an HTTP response; fn may be a coroutine function. router.on_http_response(fn) observes broker-bound
HTTP responses.
"""
import asyncio
import base64
import http
import itertools
import json

import websockets
from aiohttp import web

from fakes import zorv_wire as w
from fakes.stack import json_response, read_json

ROUTER_ID = 0x0001
BROKER_ID = 0x0002
FIRST_PEER_ID = 0x0100
MESSAGE_LIMIT = 64 * 1024 * 1024
RECORD_LIMIT = 10000
KINDS = ("handshake", "register", "resolve", "verify", "http", "terminate", "any")
TRANSPORTS = ("tcp", "tls", "ws", "wss")


def _text(data):
    return data.decode("utf-8", "replace")


def parse_http(data):
    """(start line words, headers [[name, value]], body) of an HTTP/1 message text; None without a header end."""
    end = data.find(b"\r\n\r\n")
    if end < 0:
        return None
    lines = data[:end].decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers.append([name.strip(), value.strip()])
    return lines[0].split(" ", 2), headers, data[end + 4:]


def request_record(payload):
    record = {"method": None, "target": None, "path": None, "query": None, "version": None, "headers": [],
              "body": "", "body_b64": "", "text": _text(payload)}
    parsed = parse_http(payload)
    if parsed:
        start, headers, body = parsed
        if len(start) == 3:
            record["method"], record["target"], record["version"] = start
            path, _, query = record["target"].partition("?")
            record["path"], record["query"] = path, query
        record["headers"] = headers
        record["body"] = _text(body)
        record["body_b64"] = base64.b64encode(body).decode()
    return record


def build_http_response(scripted):
    """The bytes of an HTTP/1.1 response from a scripted answer."""
    if "raw" in scripted:
        raw = scripted["raw"]
        return raw.encode() if isinstance(raw, str) else bytes(raw)
    status = int(scripted.get("status", 200))
    reason = scripted.get("reason")
    if reason is None:
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
    headers = scripted.get("headers") or []
    if isinstance(headers, dict):
        headers = list(headers.items())
    if "json" in scripted:
        body = json.dumps(scripted["json"]).encode()
        if not any(n.lower() == "content-type" for n, _ in headers):
            headers = headers + [("Content-Type", "application/json")]
    elif "body_b64" in scripted:
        body = base64.b64decode(scripted["body_b64"])
    else:
        body = str(scripted.get("body", "")).encode()
    if not any(n.lower() in ("content-length", "transfer-encoding") for n, _ in headers):
        headers = headers + [("Content-Length", str(len(body)))]
    head = "HTTP/1.1 %d %s\r\n" % (status, reason) + "".join("%s: %s\r\n" % (n, v) for n, v in headers)
    return head.encode("latin-1") + b"\r\n" + body


class Responder:
    """Answers HTTP requests (the broker's or Verify's): Python hooks first, then the scripted table, else a
    default; records every request."""

    def __init__(self, default):
        self.default = default
        self.table = {}  # (METHOD, path) -> [answers]
        self.hooks = []
        self.records = []

    def add_hook(self, fn):
        self.hooks.append(fn)

    def remove_hook(self, fn):
        self.hooks.remove(fn)

    def script(self, scripted):
        method = str(scripted.get("method", "*")).upper()
        path = str(scripted.get("path", "*"))
        entries = self.table.setdefault((method, path), [])
        if scripted.get("times") is not None:
            if int(scripted["times"]) <= 0:
                raise ValueError("times must be positive")
            entry = dict(scripted, times=int(scripted["times"]))
            permanent = [i for i, e in enumerate(entries) if e.get("times") is None]
            entries.insert(permanent[0] if permanent else len(entries), entry)
        else:  # replaces the permanent answer; answers counted by "times" go first
            entries[:] = [e for e in entries if e.get("times") is not None] + [dict(scripted)]

    def listing(self):
        return [e for entries in self.table.values() for e in entries]

    def _match(self, record):
        best, best_score = None, None
        for (method, path), entries in self.table.items():
            if not entries or method not in ("*", record["method"] or ""):
                continue
            subject = (record["target"] if "?" in path else record["path"]) or ""
            if path == "*" or (path.endswith("*") and subject.startswith(path[:-1])):
                score = (0, len(path), method != "*")
            elif path == subject:
                score = (1, len(path), method != "*")
            else:
                continue
            if best_score is None or score > best_score:
                best, best_score = (method, path), score
        if best is None:
            return None
        entries = self.table[best]
        entry = entries[0]
        if entry.get("times") is not None:
            entry["times"] -= 1
            if entry["times"] <= 0:
                entries.pop(0)
                if not entries:
                    del self.table[best]
        return entry

    async def answer(self, record):
        for hook in list(self.hooks):
            result = hook(record)
            if asyncio.iscoroutine(result):
                result = await result
            if result is not None:
                return result if isinstance(result, dict) else {"raw": bytes(result)}
        entry = self._match(record)
        if entry is not None:
            return entry
        return self.default(record)


class Connection:
    """One client connection, whatever its transport."""

    def __init__(self, router, transport, remote):
        self.router = router
        self.transport = transport
        self.remote = remote
        self.id = None
        self.role = 0
        self.registered = False
        self.terminated = False
        self.closed = False
        self.buffer = w.MessageBuffer(MESSAGE_LIMIT)
        self.terminate_answer = None  # future while a Terminate request of ours waits

    def as_dict(self):
        return {"id": self.id, "transport": self.transport, "role": self.role, "registered": self.registered,
                "remote": self.remote, "terminated": self.terminated}

    @property
    def label(self):
        return "%s#%s" % (self.transport, "%04X" % self.id if self.id is not None else "-")

    async def write(self, data):
        raise NotImplementedError

    async def close(self):
        raise NotImplementedError


class StreamConnection(Connection):
    def __init__(self, router, transport, reader, writer):
        peer = writer.get_extra_info("peername")
        super().__init__(router, transport, "%s:%d" % peer[:2] if peer else "")
        self.reader, self.writer = reader, writer

    async def write(self, data):
        self.writer.write(data)
        await self.writer.drain()

    async def close(self):
        if not self.closed:
            self.closed = True
            self.writer.close()

    async def run(self):
        while not self.closed:
            chunk = await self.reader.read(65536)
            if not chunk:
                return
            if not await self.router.feed(self, chunk):
                return


class WebSocketConnection(Connection):
    def __init__(self, router, transport, ws):
        peer = ws.remote_address
        super().__init__(router, transport, "%s:%d" % peer[:2] if peer else "")
        self.ws = ws

    async def write(self, data):
        await self.ws.send(bytes(data))

    async def close(self):
        if not self.closed:
            self.closed = True
            self.ws.transport.close()

    async def run(self):
        async for frame in self.ws:
            if isinstance(frame, str):
                self.router.violation(self, "text WebSocket message (%d characters): messages are binary"
                                      % len(frame))
                frame = frame.encode()
            if not await self.router.feed(self, frame):
                return


class Router:
    def __init__(self, stack):
        self.stack = stack
        self.log = stack.logger("router")
        self.ports = {}
        self.servers = {}
        self.peers = {}
        self.connections = set()
        self.ids = itertools.count(FIRST_PEER_ID)
        self.seq = itertools.count(1)
        self.broker_calls = itertools.count(1)
        self.broker_pending = {}  # (peer id, call id) -> future
        self.broker_results = []  # answers to the broker's requests sent without waiting
        self.messages = []
        self.violations = []
        self.names = {"vaz": BROKER_ID}
        self.faults = {}
        self.response_observers = []
        self.tasks = set()
        self.broker = Responder(lambda r: {"status": 404, "json": {
            "error": "no answer scripted for %s %s" % (r["method"], r["target"])}})
        self.verify = Responder(lambda r: {"status": 200, "json": {"verified": True}})

    # ---- listening ----

    async def _listen(self, transport, port):
        secure = transport in ("tls", "wss")
        context = self.stack.server_ssl_context() if secure else None
        host = self.stack.host
        if transport in ("tcp", "tls"):
            async def on_stream(reader, writer, transport=transport):
                await self._serve(StreamConnection(self, transport, reader, writer))
            server = await asyncio.start_server(on_stream, host, port, ssl=context)
            bound = server.sockets[0].getsockname()[1]
        else:
            async def on_ws(ws, transport=transport):
                await self._serve(WebSocketConnection(self, transport, ws))
            server = await websockets.serve(on_ws, host, port, ssl=context, max_size=MESSAGE_LIMIT,
                                            compression=None, ping_interval=None, close_timeout=1)
            bound = next(iter(server.sockets)).getsockname()[1]
        self.servers[transport] = server
        self.ports[transport] = bound

    async def start(self):
        for transport in TRANSPORTS:
            await self._listen(transport, 0)
        return self.port_entries()

    def port_entries(self):
        return dict(self.ports, id=ROUTER_ID, broker_id=BROKER_ID)

    async def _close_servers(self):
        for server in self.servers.values():
            server.close()
        for server in self.servers.values():
            await server.wait_closed()
        self.servers = {}

    async def drop_all(self):
        for connection in list(self.connections):
            await connection.close()
        for future in self.broker_pending.values():
            if not future.done():
                future.cancel()
        self.broker_pending = {}
        self.peers = {}

    async def restart(self, options):
        down_ms = int(options.get("down_ms", 0))
        self.log.info("restart (down %d ms)", down_ms)
        if down_ms > 0:
            await self._close_servers()
        await self.drop_all()
        if down_ms > 0:
            await asyncio.sleep(down_ms / 1000)
            ports = dict(self.ports)
            for transport in TRANSPORTS:
                await self._listen(transport, ports[transport])
        return self.port_entries()

    async def stop(self):
        await self._close_servers()
        await self.drop_all()
        for task in list(self.tasks):
            task.cancel()

    async def _serve(self, connection):
        self.connections.add(connection)
        self.log.info("%s connected from %s", connection.transport, connection.remote)
        try:
            await connection.run()
        except (ConnectionError, websockets.ConnectionClosed, asyncio.IncompleteReadError, OSError) as error:
            self.log.info("%s: connection ended: %s", connection.label, error)
        finally:
            await connection.close()
            self.connections.discard(connection)
            if connection.id is not None and self.peers.get(connection.id) is connection:
                del self.peers[connection.id]
            self.log.info("%s disconnected", connection.label)

    def _spawn(self, coroutine):
        task = asyncio.get_running_loop().create_task(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    # ---- records ----

    def _append(self, records, entry):
        entry["seq"] = next(self.seq)
        records.append(entry)
        if len(records) > RECORD_LIMIT:
            del records[:len(records) - RECORD_LIMIT]
        return entry

    def violation(self, connection, text):
        self.log.warning("%s: %s", connection.label, text)
        self._append(self.violations, {"peer": connection.id, "transport": connection.transport, "text": text})

    # ---- sending ----

    def _fault(self, name, kind):
        table = self.faults.get(name) or {}
        if not isinstance(table, dict):
            return None
        return table.get(kind, table.get("any"))

    def _src(self, connection, src_id=ROUTER_ID):
        # A connection in role 1 takes only messages whose srcId is 0.
        return 0 if connection.role == 1 else src_id

    async def send(self, connection, data, kind=None):
        if connection.closed:
            return False
        close_kind = self.faults.get("close_mid_message")
        if kind is not None and close_kind in (kind, "any"):
            self.faults.pop("close_mid_message", None)
            self.log.info("%s: fault: writing %d of %d bytes of the %s answer, then closing", connection.label,
                          len(data) // 2, len(data), kind)
            try:
                await connection.write(data[:max(1, len(data) // 2)])
            finally:
                await connection.close()
            return False
        try:
            await connection.write(data)
            return True
        except (ConnectionError, websockets.ConnectionClosed, OSError) as error:
            self.log.info("%s: send failed: %s", connection.label, error)
            await connection.close()
            return False

    async def answer(self, connection, kind, build):
        """Sends the answer of one kind, built by build(failure status or 0), after the fault switches."""
        if self.faults.get("silent"):
            return
        status = self._fault("failure", kind) or 0
        delay = self._fault("delay_ms", kind) or 0

        async def go():
            if delay:
                await asyncio.sleep(delay / 1000)
            await self.send(connection, build(-abs(int(status))), kind)

        if delay:
            self._spawn(go())
        else:
            await go()

    # ---- receiving ----

    async def feed(self, connection, chunk):
        connection.buffer.feed(chunk)
        while not connection.closed:
            try:
                message = connection.buffer.next()
            except w.WireError as error:
                self.violation(connection, "%s; closing" % error)
                return False
            if message is None:
                return True
            try:
                await self.on_message(connection, message)
            except w.WireError as error:
                self.violation(connection, str(error))
        return False

    async def on_message(self, connection, data):
        header = w.parse_header(data)
        entry = dict(header.as_dict(), peer=connection.id, transport=connection.transport)
        if header.type in (w.VERIFY, w.HTTP) and len(data) >= w.CALL_HEADER_SIZE:
            entry["call_id"] = int.from_bytes(data[16:20], "little")
        self._append(self.messages, entry)
        self.log.debug("%s << %s %s flags 0x%04X src 0x%X dst 0x%X size %d", connection.label,
                       w.type_name(header.type), "Response" if header.response else "Request", header.flags,
                       header.src_id, header.dst_id, header.size)
        if self.faults.get("silent"):
            return
        if header.type == w.HANDSHAKE:
            return await self.on_handshake(connection, header, data)
        if connection.id is None:
            self.violation(connection, "%s before the handshake" % w.type_name(header.type))
            return
        expected_src = 0 if connection.role == 1 else connection.id
        if header.src_id != expected_src:
            self.violation(connection, "%s with srcId 0x%X, its routing id is 0x%X"
                           % (w.type_name(header.type), header.src_id, connection.id))
        handler = {w.TERMINATE: self.on_terminate, w.REGISTER: self.on_register, w.RESOLVE: self.on_resolve,
                   w.VERIFY: self.on_verify, w.HTTP: self.on_http}.get(header.type)
        if handler is None:
            if header.type != w.ERROR:
                self.violation(connection, "message of type %d (%s), which the client never sends"
                               % (header.type, w.type_name(header.type)))
            return
        await handler(connection, header, data)

    async def on_handshake(self, connection, header, data):
        if header.response:
            self.violation(connection, "Handshake response: the router sends no Handshake request")
            return
        if len(data) != w.HANDSHAKE_SIZE or header.offset != w.HANDSHAKE_SIZE:
            self.violation(connection, "Handshake of size %d, offset %d (wanted 28, 28)" % (len(data), header.offset))
        elif data[16:] != w.HANDSHAKE_TAIL:
            self.violation(connection, "Handshake tail %s" % data[16:].hex())
        if header.flags & ~w.FLAG_ROLE or header.src_id or header.dst_id:
            self.violation(connection, "Handshake request with flags 0x%04X, srcId 0x%X, dstId 0x%X"
                           % (header.flags, header.src_id, header.dst_id))
        if connection.id is not None:
            self.violation(connection, "second Handshake on one connection")
            return
        connection.id = next(self.ids)
        connection.role = 1 if header.flags & w.FLAG_ROLE else 0
        self.peers[connection.id] = connection
        self.log.info("%s: handshake, role %d, routing id 0x%04X", connection.transport, connection.role,
                      connection.id)

        def build(status):
            flags = w.failure_flags(status) if status else w.FLAG_RESPONSE
            dst = 0 if connection.role == 1 else connection.id
            return w.build_handshake(flags, self._src(connection), dst)
        await self.answer(connection, "handshake", build)

    async def on_terminate(self, connection, header, data):
        if header.offset != w.HEADER_SIZE or len(data) != w.HEADER_SIZE:
            self.violation(connection, "Terminate of size %d, offset %d (wanted 16, 16)" % (len(data), header.offset))
        connection.terminated = True
        if header.response:
            if header.flags != w.FLAG_RESPONSE or header.dst_id != ROUTER_ID:
                self.violation(connection, "Terminate response with flags 0x%04X, dstId 0x%X"
                               % (header.flags, header.dst_id))
            if connection.terminate_answer and not connection.terminate_answer.done():
                connection.terminate_answer.set_result(True)
            else:
                self.violation(connection, "Terminate response without a Terminate request")
            await connection.close()
            return
        if header.flags != 0 or header.dst_id != ROUTER_ID:
            self.violation(connection, "Terminate request with flags 0x%04X, dstId 0x%X"
                           % (header.flags, header.dst_id))
        await self.answer(connection, "terminate", lambda status: w.build_plain(
            w.TERMINATE, w.failure_flags(status) if status else w.FLAG_RESPONSE, self._src(connection),
            connection.id))
        await connection.close()

    async def on_register(self, connection, header, data):
        _, interfaces, end = w.parse_register(data)
        if end != len(data):
            self.violation(connection, "Register with %d bytes after its interface list" % (len(data) - end))
        if header.response:
            self.violation(connection, "Register response: the router sends no Register request")
            return
        if header.flags != 0 or header.dst_id != ROUTER_ID or interfaces:
            self.violation(connection, "Register request with flags 0x%04X, dstId 0x%X, %d interfaces"
                           % (header.flags, header.dst_id, len(interfaces)))
        if connection.registered:
            self.violation(connection, "second Register")
        if self.faults.get("no_register_answer"):
            self.log.info("%s: fault: Register left unanswered", connection.label)
            return
        connection.registered = True

        def build(status):
            flags = w.failure_flags(status) if status else w.FLAG_RESPONSE
            return w.build_register(flags, self._src(connection), connection.id)
        await self.answer(connection, "register", build)
        refused = self.faults.get("refused_type")
        if refused is not None and not self.faults.get("silent"):
            self.log.info("%s: fault: sending a message of type %d", connection.label, int(refused))
            await self.send(connection, w.build_plain(int(refused), 0, self._src(connection), connection.id))

    async def on_resolve(self, connection, header, data):
        _, routing_id, (kind, flags, name), end = w.parse_resolve(data)
        if header.response:
            self.violation(connection, "Resolve response: the router sends no Resolve request")
            return
        if end != len(data) or header.flags != 0 or header.dst_id != ROUTER_ID or routing_id or kind != 1 or flags:
            self.violation(connection, "Resolve request with flags 0x%04X, dstId 0x%X, id %d, identity kind %d "
                           "flags %d, %d trailing bytes" % (header.flags, header.dst_id, routing_id, kind, flags,
                                                            len(data) - end))
        text = name.decode("utf-8", "replace")
        target = self.names.get(text)
        self.log.info("%s: resolve \"%s\" -> %s", connection.label, text,
                      "0x%04X" % target if target is not None else "unresolved")

        def build(status):
            if status or target is None:
                return w.build_resolve(w.failure_flags(status or w.STATUS["UNRESOLVED"]), self._src(connection),
                                       connection.id, 0, name)
            return w.build_resolve(w.FLAG_RESPONSE, self._src(connection), connection.id, target, name)
        await self.answer(connection, "resolve", build)

    def _call_record(self, connection, header, call_id, payload):
        return dict(request_record(payload), peer=connection.id, transport=connection.transport,
                    src_id=header.src_id, dst_id=header.dst_id, call_id=call_id, flags=header.flags)

    def _check_call_flags(self, connection, header, response):
        wanted = (w.FLAG_RESPONSE | w.FLAG_CALL) if response else w.FLAG_CALL
        if not header.failed and header.flags != wanted:
            self.violation(connection, "%s %s with flags 0x%04X (wanted 0x%04X)" % (
                w.type_name(header.type), "response" if response else "request", header.flags, wanted))

    async def _respond(self, connection, kind, responder, record, src_id):
        """Answers a recorded HTTP-text request through a responder, after its delay and the fault switches."""
        scripted = await responder.answer(record)
        if scripted.get("no_answer"):
            return
        if scripted.get("delay_ms"):
            await asyncio.sleep(int(scripted["delay_ms"]) / 1000)
        msg_type = w.VERIFY if kind == "verify" else w.HTTP
        rpc_status = int(scripted.get("rpc_status", 0))

        def build(status):
            status = status or rpc_status
            if status:
                return w.build_call(msg_type, w.failure_flags(-abs(status), w.FLAG_CALL), self._src(connection, src_id),
                                    connection.id, record["call_id"])
            return w.build_call(msg_type, w.FLAG_RESPONSE | w.FLAG_CALL, self._src(connection, src_id),
                                connection.id, record["call_id"], build_http_response(scripted))
        await self.answer(connection, kind, build)

    async def on_verify(self, connection, header, data):
        _, call_id, payload = w.parse_call(data)
        if header.response:
            self.violation(connection, "Verify response: the router sends no Verify request")
            return
        self._check_call_flags(connection, header, False)
        if header.dst_id != ROUTER_ID:
            self.violation(connection, "Verify request to 0x%X, not the router" % header.dst_id)
        record = self._append(self.verify.records, self._call_record(connection, header, call_id, payload))
        self._spawn(self._respond(connection, "verify", self.verify, record, ROUTER_ID))

    async def on_http(self, connection, header, data):
        _, call_id, payload = w.parse_call(data)
        self._check_call_flags(connection, header, header.response)
        if header.dst_id == BROKER_ID:
            if header.response:
                return self._broker_response(connection, header, call_id, payload)
            record = self._append(self.broker.records, self._call_record(connection, header, call_id, payload))
            self.log.info("%s: broker request %s %s (callId %d)", connection.label, record["method"],
                          record["target"], call_id)
            self._spawn(self._respond(connection, "http", self.broker, record, BROKER_ID))
            return
        target = self.peers.get(header.dst_id)
        if target is None or header.dst_id == ROUTER_ID:
            self.log.info("%s: HTTP %s for unknown id 0x%X", connection.label,
                          "response" if header.response else "request", header.dst_id)
            if not header.response:
                await self.answer(connection, "http", lambda status: w.build_call(
                    w.HTTP, w.failure_flags(status or w.STATUS["DST_ID"], w.FLAG_CALL), self._src(connection),
                    connection.id, call_id))
            return
        # Relay to the other connection, with the sender's routing id as srcId.
        relayed = bytearray(data)
        relayed[8:12] = (0 if target.role == 1 else connection.id).to_bytes(4, "little")
        self.log.info("%s: relaying HTTP %s (callId %d) to %s", connection.label,
                      "response" if header.response else "request", call_id, target.label)
        await self.send(target, bytes(relayed))

    def _broker_response(self, connection, header, call_id, payload):
        for observer in list(self.response_observers):
            observer(connection, header, call_id, payload)
        future = self.broker_pending.pop((connection.id, call_id), None)
        if future is None:
            self.violation(connection, "HTTP response to the broker with callId %d, which it did not send" % call_id)
        elif not future.done():
            future.set_result((header, payload))

    def on_http_response(self, fn):
        self.response_observers.append(fn)

    # ---- what the broker and the router start ----

    async def broker_start(self, peer_id, request):
        """Sends an HTTP request of the broker to a connection: (call id, future of its answer), None without it."""
        connection = self.peers.get(peer_id)
        if connection is None:
            return None
        call_id = next(self.broker_calls)
        future = asyncio.get_running_loop().create_future()
        self.broker_pending[(peer_id, call_id)] = future
        message = w.build_call(w.HTTP, w.FLAG_CALL, self._src(connection, BROKER_ID), peer_id, call_id, request)
        self.log.info("broker: request to 0x%04X (callId %d)", peer_id, call_id)
        await self.send(connection, message)
        return call_id, future

    async def broker_wait(self, peer_id, call_id, future, timeout_ms):
        result = {"peer": peer_id, "call_id": call_id}
        try:
            header, payload = await asyncio.wait_for(future, timeout_ms / 1000)
        except asyncio.TimeoutError:
            self.broker_pending.pop((peer_id, call_id), None)
            return dict(result, timeout=True)
        except asyncio.CancelledError:
            return dict(result, dropped=True)
        return dict(result, rpc_status=header.status, flags=header.flags, src_id=header.src_id,
                    response="" if header.failed else _text(payload),
                    response_b64="" if header.failed else base64.b64encode(payload).decode())

    async def broker_send(self, peer_id, request, timeout_ms):
        started = await self.broker_start(peer_id, request)
        if started is None:
            return None
        return await self.broker_wait(peer_id, *started, timeout_ms)

    async def terminate(self, peer_id, wait_ms):
        connection = self.peers.get(peer_id)
        if connection is None:
            return None
        connection.terminate_answer = asyncio.get_running_loop().create_future()
        await self.send(connection, w.build_plain(w.TERMINATE, 0, self._src(connection), peer_id))
        try:
            await asyncio.wait_for(asyncio.shield(connection.terminate_answer), wait_ms / 1000)
            answered = True
        except asyncio.TimeoutError:
            answered = False
        await connection.close()
        return answered

    def state(self):
        return {"router_id": ROUTER_ID, "broker_id": BROKER_ID, "ports": self.ports,
                "peers": [c.as_dict() for c in sorted(self.peers.values(), key=lambda c: c.id)],
                "faults": self.faults, "names": self.names, "connections": len(self.connections),
                "messages": len(self.messages), "violations": len(self.violations)}

    # ---- control routes ----

    def add_routes(self, routes, prefix):
        def since(request, records):
            after = int(request.query.get("since", 0))
            return [r for r in records if r["seq"] > after]

        def peer_id(request):
            try:
                return int(request.match_info["id"], 0)
            except ValueError:
                raise web.HTTPBadRequest(text='{"error": "bad peer id"}', content_type="application/json")

        async def peers(_request):
            state = self.state()
            return json_response({k: state[k] for k in ("router_id", "broker_id", "peers")})

        async def state(_request):
            return json_response(self.state())

        async def terminate(request):
            body = await read_json(request)
            answered = await self.terminate(peer_id(request), int(body.get("wait_ms", 2000)))
            if answered is None:
                return json_response({"error": "no such peer"}, 404)
            return json_response({"answered": answered})

        async def close(request):
            connection = self.peers.get(peer_id(request))
            if connection is None:
                return json_response({"error": "no such peer"}, 404)
            await connection.close()
            return json_response({"closed": True})

        async def send_raw(request):
            body = await read_json(request)
            connection = self.peers.get(peer_id(request))
            if connection is None:
                return json_response({"error": "no such peer"}, 404)
            try:
                if "hex" in body:
                    data = bytes.fromhex(body["hex"])
                else:
                    m = body["message"]
                    payload = bytes.fromhex(m["payload_hex"]) if "payload_hex" in m else \
                        str(m.get("payload", "")).encode()
                    src = int(m.get("src_id", self._src(connection)))
                    dst = int(m.get("dst_id", connection.id))
                    if "call_id" in m:
                        data = w.build_call(int(m["type"]), int(m.get("flags", 0)), src, dst, int(m["call_id"]),
                                            payload)
                    else:
                        data = w.build_plain(int(m["type"]), int(m.get("flags", 0)), src, dst, payload)
            except (KeyError, ValueError, TypeError) as error:
                return json_response({"error": "bad message: %s" % error}, 400)
            sent = await self.send(connection, data)
            return json_response({"sent": sent, "size": len(data)})

        async def broker_send(request):
            body = await read_json(request)
            try:
                peer = int(body["peer"])
                data = base64.b64decode(body["request_b64"]) if "request_b64" in body else \
                    str(body["request"]).encode()
            except (KeyError, ValueError, TypeError) as error:
                return json_response({"error": "bad request: %s" % error}, 400)
            timeout_ms = int(body.get("timeout_ms", 10000))
            if body.get("wait", True) is False:
                started = await self.broker_start(peer, data)
                if started is None:
                    return json_response({"error": "no such peer"}, 404)

                async def keep(call_id=started[0], future=started[1]):
                    self._append(self.broker_results, await self.broker_wait(peer, call_id, future, timeout_ms))
                self._spawn(keep())
                return json_response({"peer": peer, "call_id": started[0]})
            result = await self.broker_send(peer, data, timeout_ms)
            if result is None:
                return json_response({"error": "no such peer"}, 404)
            return json_response(result, 504 if result.get("timeout") or result.get("dropped") else 200)

        def records_routes(path, records_of):
            async def get(request):
                return json_response({"requests": since(request, records_of())})

            async def delete(_request):
                records_of().clear()
                return json_response({"cleared": True})
            routes.add_get(prefix + path, get)
            routes.add_delete(prefix + path, delete)

        def responses_routes(path, responder):
            async def post(request):
                try:
                    responder.script(await read_json(request))
                except (ValueError, TypeError) as error:
                    return json_response({"error": str(error)}, 400)
                return json_response({"responses": responder.listing()})

            async def get(_request):
                return json_response({"responses": responder.listing()})

            async def delete(_request):
                responder.table.clear()
                return json_response({"responses": []})
            routes.add_post(prefix + path, post)
            routes.add_get(prefix + path, get)
            routes.add_delete(prefix + path, delete)

        def list_routes(path, key, records):
            async def get(request):
                return json_response({key: since(request, records)})

            async def delete(_request):
                records.clear()
                return json_response({"cleared": True})
            routes.add_get(prefix + path, get)
            routes.add_delete(prefix + path, delete)

        async def names_get(_request):
            return json_response({"names": self.names})

        async def names_post(request):
            body = await read_json(request)
            if not isinstance(body.get("name"), str):
                return json_response({"error": "name missing"}, 400)
            if body.get("id") is None:
                self.names.pop(body["name"], None)
            else:
                self.names[body["name"]] = int(body["id"])
            return json_response({"names": self.names})

        async def faults_get(_request):
            return json_response({"faults": self.faults})

        async def faults_post(request):
            body = await read_json(request)
            for key, value in body.items():
                if key in ("failure", "delay_ms"):
                    if not isinstance(value, dict) or any(k not in KINDS for k in value):
                        return json_response({"error": "%s takes {kind: value} with kinds %s" % (key, KINDS)}, 400)
                elif key == "close_mid_message":
                    if value is not None and value not in KINDS:
                        return json_response({"error": "close_mid_message takes one of %s" % (KINDS,)}, 400)
                elif key not in ("silent", "no_register_answer", "refused_type"):
                    return json_response({"error": "unknown fault %s" % key}, 400)
                if value is None or value is False:
                    self.faults.pop(key, None)
                else:
                    self.faults[key] = value
            self.log.info("faults: %s", json.dumps(self.faults, sort_keys=True))
            return json_response({"faults": self.faults})

        async def faults_delete(_request):
            self.faults = {}
            return json_response({"faults": self.faults})

        routes.add_get(prefix + "/peers", peers)
        routes.add_get(prefix + "/state", state)
        routes.add_post(prefix + "/peers/{id}/terminate", terminate)
        routes.add_post(prefix + "/peers/{id}/close", close)
        routes.add_post(prefix + "/peers/{id}/send", send_raw)
        routes.add_post(prefix + "/broker/send", broker_send)
        records_routes("/broker/requests", lambda: self.broker.records)
        records_routes("/verify/requests", lambda: self.verify.records)
        responses_routes("/broker/responses", self.broker)
        responses_routes("/verify/responses", self.verify)
        list_routes("/broker/results", "results", self.broker_results)
        list_routes("/messages", "messages", self.messages)
        list_routes("/violations", "violations", self.violations)
        routes.add_get(prefix + "/names", names_get)
        routes.add_post(prefix + "/names", names_post)
        routes.add_get(prefix + "/faults", faults_get)
        routes.add_post(prefix + "/faults", faults_post)
        routes.add_delete(prefix + "/faults", faults_delete)


def create(stack):
    return Router(stack)

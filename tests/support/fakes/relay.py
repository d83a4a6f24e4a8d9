"""A loopback relay server: relay candidates for an association, the accept and connect meeting, forwarding.

Ports (the port file's "relay" entry): "http" and "https" answer the candidates request; "tcp", "tls", "ws" and
"wss" are the relay endpoints that the candidates name.

Candidates request: POST <http(s) base>/vyn/association/<association id>/candidates (no body) answers a
CandidateList, {"id": <association id>, "candidates": [{"id": <new candidate id>, "url": <endpoint>}]}, one
candidate per transport listed in the options (default tcp, tls, ws, wss), each URL
"<scheme>://<host>:<port>?ctype=relay" (host 127.0.0.1 for tcp and ws, localhost for tls and wss, which the test
CA's server certificate names). The relay remembers each candidate it handed out.

Endpoints. On tcp and tls each end sends one relay frame (8-byte header: "VYN\\0", the big-endian 16-bit frame
length, a zero byte, the mask byte; then the payload, each byte XOR the mask) holding a request text:
  GET /vyn/accept/<association>/<candidate> HTTP/1.1      (versions other than 1)
  GET /vyn/connect/<association>/<candidate> HTTP/1.1
  GET / HTTP/1.1 with "Vyn-Method: Accept" or "Connect"   (version 1; connect also names "Vyn-Association")
with the header "Vyn-Version". The relay answers with one frame, "HTTP/1.1 <status> <reason>", "Vyn-Version:
<version>" (and for a version-1 accept "Vyn-Association" and "Vyn-Instance"), an empty line. On ws and wss the
request is the WebSocket handshake's path (/vyn/accept/... or /vyn/connect/...); the handshake itself is the
answer. An accept request registers its end under the candidate (200); a connect request is joined to the
registered accepting end of its candidate (200) or refused (404 on tcp/tls, 404 handshake answer on ws/wss).
From then on the relay forwards bytes both ways (WebSocket message payloads on ws/wss) until either end closes.

Control routes (JSON):
  POST   /relay/vyn/association/<id>/candidates   the candidates request, also on the control port
  GET    /relay/arrivals         {"arrivals": [{"seq", "transport", "kind" ("candidates", "accept", "connect",
                                  "invalid"), "association", "candidate", "version", "text", "status"}]}
                                  (DELETE clears)
  GET    /relay/joins            {"joins": [{"association", "candidate", "transport", "to_accepting",
                                  "to_connecting", "open"}]}: the joined pairs and the bytes forwarded each way
  POST   /relay/search           {"text": marker} or {"hex": marker}: {"found": bool, "count": n}, a search of
                                  every byte the relay forwarded
  GET    /relay/faults           the fault switches; POST merges the body into them; DELETE resets them
  GET    /relay/state            candidates handed out, waiting ends, joins, faults, counts
  POST   /relay/restart          drop every connection and forget every candidate (body: options)

Fault switches (every key optional; each applies to the endpoints' requests, both accept and connect, unless
"only" names one of them, and to every transport unless "transports" lists some):
  "refuse": true            close the connection at once (ws/wss: answer the handshake with 503)
  "stall": true             read the request and never answer (ws/wss: never answer the handshake)
  "close_after_handshake"   answer 200 (register or join as usual), then close the connection at once
  "slow_ms": n              write the reply one byte every n ms (ws/wss: wait n ms before answering)
  "flood": true             tcp/tls: answer with a frame header of the largest length and then bytes without end
                            (until the client closes); ws/wss: after the handshake, messages without end
  "status": n               answer with this status (no registration or join)
  "reply_version": n        answer with this "Vyn-Version"
  "candidates_status": n    answer the candidates request with this HTTP status and an error body
  "candidates": [...]       the transports of the candidates handed out (also an option of restart)
"""
import asyncio
import http
import itertools
import json
import uuid

import websockets
from aiohttp import web

from fakes.stack import json_response, read_json

TRANSPORTS = ("tcp", "tls", "ws", "wss")
HEADER_SIZE = 8
SIGNATURE = b"VYN\x00"
RECORD_LIMIT = 10000
FORWARD_KEEP = 32 * 1024 * 1024  # bytes of forwarded traffic kept for the marker search
REPLY_MASK = 0x3C


def frame(payload, mask=REPLY_MASK):
    length = len(payload) + HEADER_SIZE
    return SIGNATURE + bytes([length >> 8, length & 0xFF, 0, mask]) + bytes(b ^ mask for b in payload)


def reply_text(status, version, extra=()):
    try:
        reason = http.HTTPStatus(status).phrase
    except ValueError:
        reason = "Status"
    lines = ["HTTP/1.1 %d %s" % (status, reason), "Vyn-Version: %s" % version]
    lines += ["%s: %s" % item for item in extra]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def parse_request(text):
    """(kind, association, candidate, version, error) of a request text."""
    lines = text.split("\n")
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    words = lines[0].split()
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(": ")
        if sep and name not in headers:
            headers[name] = value
    if len(words) != 3 or words[0] != "GET":
        return None, None, None, None, "bad request line"
    version = headers.get("Vyn-Version")
    if version is None or not version.isdigit():
        return None, None, None, None, "no Vyn-Version"
    version = int(version)
    path = words[1]
    if path == "/":
        method = headers.get("Vyn-Method", "")
        kind = {"Accept": "accept", "Connect": "connect"}.get(method)
        if kind is None:
            return None, None, None, version, "no Vyn-Method"
        return kind, headers.get("Vyn-Association"), None, version, None
    kind, association, candidate = parse_path(path)
    if kind is None:
        return None, None, None, version, "bad path"
    return kind, association, candidate, version, None


def parse_path(path):
    parts = path.strip("/").split("/")
    if len(parts) != 4 or parts[0] != "vyn" or parts[1] not in ("accept", "connect"):
        return None, None, None
    return parts[1], parts[2].lower(), parts[3].lower()


class End:
    """One end of a relay connection: a stream (tcp/tls) or a WebSocket (ws/wss)."""

    def __init__(self, transport, reader=None, writer=None, ws=None):
        self.transport = transport
        self.reader, self.writer, self.ws = reader, writer, ws
        self.closed = asyncio.Event()

    async def read(self):
        if self.ws is not None:
            try:
                data = await self.ws.recv()
            except websockets.ConnectionClosed:
                return b""
            return data.encode() if isinstance(data, str) else data
        return await self.reader.read(65536)

    async def write(self, data):
        if self.ws is not None:
            await self.ws.send(data)
        else:
            self.writer.write(data)
            await self.writer.drain()

    async def close(self):
        self.closed.set()
        if self.ws is not None:
            await self.ws.close()
        elif self.writer is not None:
            self.writer.close()
            try:
                await self.writer.wait_closed()
            except (ConnectionError, OSError, asyncio.CancelledError):
                pass


class Join:
    def __init__(self, association, candidate, transport):
        self.association, self.candidate, self.transport = association, candidate, transport
        self.to_accepting = 0
        self.to_connecting = 0
        self.open = True

    def as_dict(self):
        return {"association": self.association, "candidate": self.candidate, "transport": self.transport,
                "to_accepting": self.to_accepting, "to_connecting": self.to_connecting, "open": self.open}


class Relay:
    def __init__(self, stack):
        self.stack = stack
        self.log = stack.logger("relay")
        self.ports = {}
        self.servers = {}
        self.http_runners = []
        self.seq = itertools.count(1)
        self.options = {}
        self.reset_state()

    def reset_state(self):
        self.candidates = {}  # candidate id -> {"association", "transport"}
        self.waiting = {}  # (association, candidate) -> End of the accepting side
        self.joins = []
        self.arrivals = []
        self.faults = {}
        self.forwarded = bytearray()
        self.ends = set()
        self.tasks = set()

    # ---- listening ----

    async def _listen(self, transport, port):
        secure = transport in ("tls", "wss", "https")
        context = self.stack.server_ssl_context() if secure else None
        host = self.stack.host
        if transport in ("tcp", "tls"):
            async def on_stream(reader, writer, transport=transport):
                await self._serve_stream(End(transport, reader=reader, writer=writer))
            server = await asyncio.start_server(on_stream, host, port, ssl=context)
            self.servers[transport] = server
            self.ports[transport] = server.sockets[0].getsockname()[1]
        elif transport in ("ws", "wss"):
            async def on_ws(ws, transport=transport):
                await self._serve_ws(End(transport, ws=ws))

            async def process_request(path, _headers, transport=transport):
                return await self._ws_handshake(transport, path)
            server = await websockets.serve(on_ws, host, port, ssl=context, max_size=16 * 1024 * 1024,
                                            compression=None, ping_interval=None, close_timeout=1,
                                            process_request=process_request)
            self.servers[transport] = server
            self.ports[transport] = next(iter(server.sockets)).getsockname()[1]
        else:
            app = web.Application()
            app.router.add_post("/vyn/association/{association}/candidates", self._candidates)
            runner = web.AppRunner(app, access_log=None)
            await runner.setup()
            site = web.TCPSite(runner, host, port, ssl_context=context)
            await site.start()
            self.http_runners.append(runner)
            self.ports[transport] = site._server.sockets[0].getsockname()[1]

    async def start(self):
        for transport in TRANSPORTS + ("http", "https"):
            await self._listen(transport, 0)
        return dict(self.ports)

    async def _drop_connections(self):
        for end in list(self.ends):
            await end.close()
        for task in list(self.tasks):
            task.cancel()
        self.ends = set()

    async def restart(self, options):
        self.log.info("restart")
        await self._drop_connections()
        self.reset_state()
        self.options = dict(options)
        return dict(self.ports)

    async def stop(self):
        for server in self.servers.values():
            server.close()
        await self._drop_connections()
        for runner in self.http_runners:
            await runner.cleanup()

    # ---- records ----

    def _arrival(self, **entry):
        entry["seq"] = next(self.seq)
        self.arrivals.append(entry)
        del self.arrivals[:-RECORD_LIMIT]
        return entry

    def _fault(self, name, transport, kind):
        faults = self.faults
        if name not in faults or faults[name] in (None, False):
            return None
        if "transports" in faults and transport not in faults["transports"]:
            return None
        if "only" in faults and kind is not None and faults["only"] != kind:
            return None
        return faults[name]

    # ---- the candidates request ----

    async def _candidates(self, request):
        association = request.match_info["association"]
        entry = self._arrival(transport="https" if request.secure else "http", kind="candidates",
                              association=association, candidate=None, version=None,
                              text=await request.text(), status=200)
        status = self.faults.get("candidates_status")
        if status:
            entry["status"] = int(status)
            return json_response({"type": "/relay/problems/scripted", "status": int(status)}, int(status))
        try:
            association = str(uuid.UUID(association))
        except ValueError:
            entry["status"] = 400
            return json_response({"type": "/relay/problems/bad-association", "status": 400}, 400)
        transports = self.faults.get("candidates", self.options.get("candidates", list(TRANSPORTS)))
        listed = []
        for transport in transports:
            candidate = str(uuid.uuid4())
            self.candidates[candidate] = {"association": association, "transport": transport}
            host = "localhost" if transport in ("tls", "wss") else self.stack.host
            listed.append({"id": candidate,
                           "url": "%s://%s:%d?ctype=relay" % (transport, host, self.ports[transport])})
        return json_response({"id": association, "candidates": listed})

    # ---- tcp and tls ----

    async def _read_frame(self, end):
        header = await end.reader.readexactly(HEADER_SIZE)
        if header[:4] != SIGNATURE:
            return None
        length = (header[4] << 8) | header[5]
        if length < HEADER_SIZE:
            return None
        payload = await end.reader.readexactly(length - HEADER_SIZE)
        return bytes(b ^ header[7] for b in payload)

    async def _write_reply(self, end, data, kind):
        slow = self._fault("slow_ms", end.transport, kind)
        if slow:
            for i in range(len(data)):
                end.writer.write(data[i:i + 1])
                await end.writer.drain()
                await asyncio.sleep(int(slow) / 1000)
        else:
            await end.write(data)

    async def _flood(self, end):
        chunk = bytes(range(256)) * 256
        await end.write(SIGNATURE + bytes([0xFF, 0xFF, 0, 0]))
        while True:
            await end.write(chunk)

    async def _serve_stream(self, end):
        self.ends.add(end)
        keep = False
        try:
            if self._fault("refuse", end.transport, None):
                self._arrival(transport=end.transport, kind="refused", association=None, candidate=None,
                              version=None, text="", status=None)
                return
            payload = await self._read_frame(end)
            if payload is None:
                self._arrival(transport=end.transport, kind="invalid", association=None, candidate=None,
                              version=None, text="bad frame", status=None)
                return
            text = payload.decode("utf-8", "replace")
            kind, association, candidate, version, error = parse_request(text)
            entry = self._arrival(transport=end.transport, kind=kind or "invalid", association=association,
                                  candidate=candidate, version=version, text=text, status=None)
            if error:
                entry["status"] = 400
                await end.write(frame(reply_text(400, version or 0)))
                return
            keep = await self._answer_stream(end, entry, kind, association, candidate, version)
        except (ConnectionError, OSError, asyncio.IncompleteReadError) as error:
            self.log.info("%s: connection ended: %s", end.transport, error)
        finally:
            if not keep:
                await end.close()
                self.ends.discard(end)

    async def _answer_stream(self, end, entry, kind, association, candidate, version):
        """True when the end stays open (registered as the accepting end, or joined)."""
        if self._fault("stall", end.transport, kind):
            await end.closed.wait()
            return False
        if self._fault("flood", end.transport, kind):
            await self._flood(end)
            return False
        reply_version = self._fault("reply_version", end.transport, kind) or version
        status = self._fault("status", end.transport, kind)
        if status:
            entry["status"] = int(status)
            await self._write_reply(end, frame(reply_text(int(status), reply_version)), kind)
            return False
        if version == 1 and kind == "accept":
            association = association or str(uuid.uuid4())
            candidate = str(uuid.uuid4())
            self.candidates[candidate] = {"association": association, "transport": end.transport}
            entry["association"], entry["candidate"] = association, candidate
            extra = (("Vyn-Association", association), ("Vyn-Instance", "localhost"))
            return await self._register(end, entry, association, candidate,
                                        frame(reply_text(200, reply_version, extra)), kind)
        if version == 1 and kind == "connect":
            # A version-1 connect names only the association: it joins the association's first waiting end.
            key = next((k for k in self.waiting if k[0] == association), None)
            candidate = key[1] if key else None
            entry["candidate"] = candidate
        if kind == "accept":
            return await self._register(end, entry, association, candidate,
                                        frame(reply_text(200, reply_version)), kind)
        return await self._join(end, entry, association, candidate,
                                lambda status: frame(reply_text(status, reply_version)), kind)

    async def _register(self, end, entry, association, candidate, reply, kind):
        known = self.candidates.get(candidate)
        if known is None or known["association"] != association:
            entry["status"] = 404
            await self._write_reply(end, frame(reply_text(404, entry["version"] or 0)), kind)
            return False
        entry["status"] = 200
        await self._write_reply(end, reply, kind)
        if self._fault("close_after_handshake", end.transport, kind):
            return False
        old = self.waiting.get((association, candidate))
        if old is not None:
            await old.close()
        self.waiting[(association, candidate)] = end
        self.log.info("%s: accepting end registered for %s/%s", end.transport, association, candidate)
        # A waiting end that closes before a connecting end comes is forgotten.
        self._spawn(self._watch_waiting(end, association, candidate))
        return True

    async def _watch_waiting(self, end, association, candidate):
        await end.closed.wait()
        if self.waiting.get((association, candidate)) is end:
            del self.waiting[(association, candidate)]

    async def _join(self, end, entry, association, candidate, reply, kind):
        accepting = self.waiting.pop((association, candidate), None)
        if accepting is None or accepting.closed.is_set():
            entry["status"] = 404
            if end.ws is None:
                await self._write_reply(end, reply(404), kind)
            return False
        entry["status"] = 200
        if end.ws is None:
            await self._write_reply(end, reply(200), kind)
        if self._fault("close_after_handshake", end.transport, kind):
            await accepting.close()
            return False
        join = Join(association, candidate, end.transport)
        self.joins.append(join)
        self.log.info("%s: joined %s/%s", end.transport, association, candidate)
        accepting.joined = True
        self._spawn(self._forward(join, accepting, end))
        return True

    def _spawn(self, coroutine):
        task = asyncio.ensure_future(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    async def _pump(self, join, source, target, field):
        try:
            while True:
                data = await source.read()
                if not data:
                    break
                setattr(join, field, getattr(join, field) + len(data))
                if len(self.forwarded) < FORWARD_KEEP:
                    self.forwarded += data
                await target.write(data)
        except (ConnectionError, OSError, websockets.ConnectionClosed, asyncio.IncompleteReadError):
            pass

    async def _forward(self, join, accepting, connecting):
        pumps = [self._spawn(self._pump(join, connecting, accepting, "to_accepting")),
                 self._spawn(self._pump(join, accepting, connecting, "to_connecting"))]
        await asyncio.wait(pumps, return_when=asyncio.FIRST_COMPLETED)
        join.open = False
        for end in (accepting, connecting):
            await end.close()
            self.ends.discard(end)
        for pump in pumps:
            pump.cancel()

    # ---- ws and wss ----

    async def _ws_handshake(self, transport, path):
        """None to go on with the handshake, or an HTTP answer (status, headers, body) to refuse it."""
        kind, association, candidate = parse_path(path.split("?")[0])
        entry = self._arrival(transport=transport, kind=kind or "invalid", association=association,
                              candidate=candidate, version=None, text=path, status=None)
        if self._fault("refuse", transport, kind):
            entry["status"] = 503
            return http.HTTPStatus.SERVICE_UNAVAILABLE, [], b"refused\n"
        if self._fault("stall", transport, kind):
            await asyncio.Event().wait()
        slow = self._fault("slow_ms", transport, kind)
        if slow:
            await asyncio.sleep(int(slow) / 1000)
        status = self._fault("status", transport, kind)
        if status:
            entry["status"] = int(status)
            return http.HTTPStatus(int(status)), [], b"scripted\n"
        if kind is None:
            entry["status"] = 400
            return http.HTTPStatus.BAD_REQUEST, [], b"bad path\n"
        if kind == "accept":
            known = self.candidates.get(candidate)
            if known is None or known["association"] != association:
                entry["status"] = 404
                return http.HTTPStatus.NOT_FOUND, [], b"unknown candidate\n"
        else:
            accepting = self.waiting.get((association, candidate))
            if accepting is None or accepting.closed.is_set():
                entry["status"] = 404
                return http.HTTPStatus.NOT_FOUND, [], b"no accepting end\n"
        entry["status"] = 101
        return None

    async def _serve_ws(self, end):
        self.ends.add(end)
        keep = False
        try:
            kind, association, candidate = parse_path(end.ws.path.split("?")[0])
            entry = next((a for a in reversed(self.arrivals)
                          if a["transport"] == end.transport and a["candidate"] == candidate), {"version": None})
            if self._fault("flood", end.transport, kind):
                chunk = bytes(range(256)) * 256
                while True:
                    await end.ws.send(chunk)
            if kind == "accept":
                keep = await self._register_ws(end, entry, association, candidate, kind)
            elif kind == "connect":
                keep = await self._join(end, entry, association, candidate, None, kind)
            if keep:
                await end.closed.wait()
        except websockets.ConnectionClosed:
            pass
        finally:
            await end.close()
            self.ends.discard(end)

    async def _register_ws(self, end, entry, association, candidate, kind):
        if self._fault("close_after_handshake", end.transport, kind):
            return False
        old = self.waiting.get((association, candidate))
        if old is not None:
            await old.close()
        self.waiting[(association, candidate)] = end
        self.log.info("%s: accepting end registered for %s/%s", end.transport, association, candidate)
        self._spawn(self._watch_waiting(end, association, candidate))
        return True

    # ---- control ----

    def state(self):
        return {"candidates": self.candidates, "faults": self.faults,
                "waiting": ["%s/%s" % key for key in self.waiting], "joins": [j.as_dict() for j in self.joins],
                "arrivals": len(self.arrivals), "forwarded": len(self.forwarded)}

    def add_routes(self, routes, prefix):
        async def arrivals(_request):
            return json_response({"arrivals": self.arrivals})

        async def arrivals_delete(_request):
            self.arrivals = []
            return json_response({"arrivals": []})

        async def joins(_request):
            return json_response({"joins": [j.as_dict() for j in self.joins]})

        async def search(request):
            body = await read_json(request)
            if "hex" in body:
                marker = bytes.fromhex(body["hex"])
            else:
                marker = str(body.get("text", "")).encode()
            if not marker:
                return json_response({"error": "empty marker"}, 400)
            return json_response({"found": marker in self.forwarded, "count": self.forwarded.count(marker),
                                  "forwarded": len(self.forwarded)})

        async def faults_get(_request):
            return json_response(self.faults)

        async def faults_post(request):
            self.faults.update(await read_json(request))
            self.log.info("faults: %s", json.dumps(self.faults, sort_keys=True))
            return json_response(self.faults)

        async def faults_delete(_request):
            self.faults = {}
            return json_response(self.faults)

        async def state(_request):
            return json_response(self.state())

        routes.add_post(prefix + "/vyn/association/{association}/candidates", self._candidates)
        routes.add_get(prefix + "/arrivals", arrivals)
        routes.add_delete(prefix + "/arrivals", arrivals_delete)
        routes.add_get(prefix + "/joins", joins)
        routes.add_post(prefix + "/search", search)
        routes.add_get(prefix + "/faults", faults_get)
        routes.add_post(prefix + "/faults", faults_post)
        routes.add_delete(prefix + "/faults", faults_delete)
        routes.add_get(prefix + "/state", state)


def create(stack):
    return Relay(stack)

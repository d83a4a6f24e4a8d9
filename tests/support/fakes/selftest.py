#!/usr/bin/python3
"""Self-check of the loopback broker router: a raw ZorvRpc client (asyncio streams and the websockets client,
message images written here by hand, not through zorv_wire) against a stack started as a child process, as the
C++ fixture starts it. It catches faults of the stand-in that would mislead the client's own tests: wrong ids or
flags in answers, lost or merged messages across framings, faults that do not fire, a restart that keeps state.

  PYTHONPATH=tests/support /usr/bin/python3 tests/support/fakes/selftest.py [-v]
"""
import asyncio
import json
import os
import ssl
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import websockets

SUPPORT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
READ_TIMEOUT = 30  # a bound for a loaded machine, never a measurement


def header(size, msg_type, offset, flags, src, dst):
    return struct.pack("<IBBHII", size, msg_type, offset, flags, src, dst)


HANDSHAKE_TAIL = bytes([1, 0, 1, 0] + [0] * 8)


def handshake(flags=0):
    return header(28, 1, 28, flags, 0, 0) + HANDSHAKE_TAIL


def register(src, dst):
    return header(18, 11, 16, 0, src, dst) + b"\0\0"


def resolve(src, dst, name):
    ident = struct.pack("<BBH", 1, len(name), 0) + name + b"\0"
    return header(20 + len(ident), 15, 16, 0, src, dst) + b"\0\0\0\0" + ident


def call(msg_type, flags, src, dst, call_id, payload):
    return header(20 + len(payload), msg_type, 20, flags, src, dst) + struct.pack("<I", call_id) + payload


def unpack(message):
    size, msg_type, offset, flags, src, dst = struct.unpack_from("<IBBHII", message)
    return {"size": size, "type": msg_type, "offset": offset, "flags": flags, "src": src, "dst": dst}


def call_id_of(message):
    return struct.unpack_from("<I", message, 16)[0]


class Stack:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="kyt_fakes_selftest_")
        self.port_file = os.path.join(self.dir.name, "ports.json")
        self.log = open(os.path.join(self.dir.name, "stack.log"), "wb")
        env = dict(os.environ, PYTHONPATH=SUPPORT, PYTHONDONTWRITEBYTECODE="1")
        self.process = subprocess.Popen(["/usr/bin/python3", "-m", "fakes.stack", "--folder", self.dir.name,
                                         "--port-file", self.port_file, "--services", "router", "--verbose"],
                                        env=env, stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL)
        end = time.monotonic() + 60
        while not os.path.exists(self.port_file):
            if self.process.poll() is not None or time.monotonic() > end:
                raise RuntimeError("the stack did not start:\n" + self.read_log())
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.ports = json.load(f)

    def read_log(self):
        with open(os.path.join(self.dir.name, "stack.log"), errors="replace") as f:
            return f.read()

    def control_sync(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.ports["control"], path), data=data,
                                         method=method, headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    async def control(self, method, path, body=None):
        return await asyncio.get_running_loop().run_in_executor(None, self.control_sync, method, path, body)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        self.dir.cleanup()


class Client:
    """One raw connection; recv() returns one whole message whatever the framing, None at the end."""

    def __init__(self, stack, transport):
        self.stack, self.transport = stack, transport
        self.buffer = b""
        self.reader = self.writer = self.ws = None
        self.own_id = self.router_id = None

    async def connect(self):
        port = self.stack.ports["router"][self.transport]
        context = None
        if self.transport in ("tls", "wss"):
            context = ssl.create_default_context(cafile=self.stack.ports["ca"])
        if self.transport in ("tcp", "tls"):
            self.reader, self.writer = await asyncio.open_connection(
                "localhost" if context else "127.0.0.1", port, ssl=context)
        else:
            scheme = "wss" if context else "ws"
            self.ws = await websockets.connect("%s://localhost:%d/rpc" % (scheme, port), ssl=context,
                                               compression=None, max_size=None)
        return self

    async def send(self, data, pieces=None):
        """Sends data; over WebSocket pieces=[n, ...] cuts it into one fragmented message of those parts."""
        if self.ws:
            if pieces:
                cuts, parts, at = list(pieces), [], 0
                for n in cuts:
                    parts.append(data[at:at + n])
                    at += n
                parts.append(data[at:])
                await self.ws.send(parts)
            else:
                await self.ws.send(data)
        else:
            self.writer.write(data)
            await self.writer.drain()

    async def _more(self):
        if self.ws:
            try:
                frame = await self.ws.recv()
            except websockets.ConnectionClosed:
                return b""
            if not isinstance(frame, bytes):
                raise AssertionError("text WebSocket message from the router")
            return frame
        return await self.reader.read(65536)

    async def recv(self):
        while True:
            if len(self.buffer) >= 4:
                size = struct.unpack_from("<I", self.buffer)[0]
                if size >= 16 and len(self.buffer) >= size:
                    message, self.buffer = self.buffer[:size], self.buffer[size:]
                    return message
            chunk = await asyncio.wait_for(self._more(), READ_TIMEOUT)
            if not chunk:
                return None
            self.buffer += chunk

    async def recv_rest(self):
        """Everything until the router closes the connection (raw bytes)."""
        data = self.buffer
        while True:
            chunk = await asyncio.wait_for(self._more(), READ_TIMEOUT)
            if not chunk:
                return data
            data += chunk

    async def hello(self):
        await self.send(handshake())
        answer = await self.recv()
        h = unpack(answer)
        self.own_id, self.router_id = h["dst"], h["src"]
        await self.send(register(self.own_id, self.router_id))
        await self.recv()
        return self

    async def close(self):
        if self.ws:
            await self.ws.close()
        elif self.writer:
            self.writer.close()


class RouterTest(unittest.IsolatedAsyncioTestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = Stack()

    @classmethod
    def tearDownClass(cls):
        cls.stack.stop()

    async def asyncSetUp(self):
        for path in ("/router/faults", "/router/broker/responses", "/router/violations", "/router/verify/responses"):
            await self.stack.control("DELETE", path)
        self.clients = []

    async def asyncTearDown(self):
        for client in self.clients:
            try:
                await client.close()
            except Exception:
                pass

    async def client(self, transport="tcp"):
        c = Client(self.stack, transport)
        await c.connect()
        self.clients.append(c)
        return c

    async def expect_no_violations(self):
        status, body = await self.stack.control("GET", "/router/violations")
        self.assertEqual(body["violations"], [])

    async def test_whole_exchange_on_every_transport(self):
        for transport in ("tcp", "tls", "ws", "wss"):
            with self.subTest(transport=transport):
                c = await self.client(transport)
                await c.send(handshake())
                answer = await c.recv()
                self.assertEqual(len(answer), 28)
                h = unpack(answer)
                self.assertEqual((h["type"], h["offset"], h["flags"], h["src"]), (1, 28, 0x4000, 1))
                self.assertGreaterEqual(h["dst"], 0x100)
                me = h["dst"]

                await c.send(register(me, 1))
                answer = await c.recv()
                self.assertEqual(answer, header(18, 11, 16, 0x4000, 1, me) + b"\0\0")

                await c.send(resolve(me, 1, b"vaz"))
                answer = await c.recv()
                self.assertEqual(answer, header(28, 15, 16, 0x4000, 1, me) + struct.pack("<I", 2)
                                 + b"\x01\x03\0\0vaz\0")
                await c.send(resolve(me, 1, b"nobody"))
                h = unpack(await c.recv())
                self.assertEqual((h["type"], h["flags"]), (15, 0x8000 | 0x4000 | 6))

                await c.send(call(14, 0x0200, me, 1, 41, b"GET /check HTTP/1.1\r\nHost: x\r\n\r\n"))
                answer = await c.recv()
                h = unpack(answer)
                self.assertEqual((h["type"], h["flags"], h["src"], h["dst"], call_id_of(answer)),
                                 (14, 0x4200, 1, me, 41))
                self.assertTrue(answer[20:].startswith(b"HTTP/1.1 200 OK\r\n"))

                status, body = await self.stack.control("GET", "/router/peers")
                self.assertIn(me, [p["id"] for p in body["peers"] if p["transport"] == transport])

                await c.send(header(16, 9, 16, 0, me, 1))
                self.assertEqual(await c.recv(), header(16, 9, 16, 0x4000, 1, me))
                self.assertIsNone(await c.recv())
        await self.expect_no_violations()

    async def test_broker_answers_as_scripted_and_records(self):
        await self.stack.control("POST", "/router/broker/responses", {
            "method": "POST", "path": "/vaz/api/*", "status": 201, "headers": {"X-Kind": "test"},
            "body": "made", "delay_ms": 10})
        await self.stack.control("POST", "/router/broker/responses", {
            "method": "GET", "path": "/flaky", "rpc_status": -26, "times": 1})
        await self.stack.control("POST", "/router/broker/responses", {"method": "GET", "path": "/flaky",
                                                                       "json": {"ok": True}})
        c = await (await self.client("ws")).hello()
        await c.send(call(23, 0x0200, c.own_id, 2, 5, b"POST /vaz/api/x?y=1 HTTP/1.1\r\nHost: vaz\r\n"
                                                      b"Content-Length: 2\r\n\r\nhi"))
        answer = await c.recv()
        h = unpack(answer)
        self.assertEqual((h["type"], h["flags"], h["src"], h["dst"], call_id_of(answer)),
                         (23, 0x4200, 2, c.own_id, 5))
        self.assertEqual(answer[20:], b"HTTP/1.1 201 Created\r\nX-Kind: test\r\nContent-Length: 4\r\n\r\nmade")

        for expected_flags in (0xC200 | 26, 0x4200):
            await c.send(call(23, 0x0200, c.own_id, 2, 6, b"GET /flaky HTTP/1.1\r\n\r\n"))
            h = unpack(await c.recv())
            self.assertEqual(h["flags"], expected_flags)
        await c.send(call(23, 0x0200, c.own_id, 2, 7, b"GET /other HTTP/1.1\r\n\r\n"))
        self.assertTrue((await c.recv())[20:].startswith(b"HTTP/1.1 404 "))

        status, body = await self.stack.control("GET", "/router/broker/requests")
        mine = [r for r in body["requests"] if r["peer"] == c.own_id]
        self.assertEqual([(r["method"], r["path"], r["call_id"]) for r in mine],
                         [("POST", "/vaz/api/x", 5), ("GET", "/flaky", 6), ("GET", "/flaky", 6),
                          ("GET", "/other", 7)])
        self.assertEqual((mine[0]["query"], mine[0]["body"], mine[0]["src_id"]), ("y=1", "hi", c.own_id))
        self.assertIn(["Host", "vaz"], mine[0]["headers"])
        await self.expect_no_violations()

    async def test_relay_between_peers_and_from_the_broker(self):
        a = await (await self.client("tcp")).hello()
        b = await (await self.client("wss")).hello()
        await a.send(call(23, 0x0200, a.own_id, b.own_id, 9, b"GET /hello HTTP/1.1\r\n\r\n"))
        relayed = await b.recv()
        h = unpack(relayed)
        self.assertEqual((h["type"], h["flags"], h["src"], h["dst"], call_id_of(relayed)),
                         (23, 0x0200, a.own_id, b.own_id, 9))
        self.assertEqual(relayed[20:], b"GET /hello HTTP/1.1\r\n\r\n")
        await b.send(call(23, 0x4200, b.own_id, a.own_id, 9, b"HTTP/1.1 204 No Content\r\n\r\n"))
        back = await a.recv()
        self.assertEqual(back, call(23, 0x4200, b.own_id, a.own_id, 9, b"HTTP/1.1 204 No Content\r\n\r\n"))

        # An id nobody holds gets a failure answer.
        await a.send(call(23, 0x0200, a.own_id, 0x7FFFFF, 3, b"GET / HTTP/1.1\r\n\r\n"))
        h = unpack(await a.recv())
        self.assertEqual((h["flags"] & 0xC000, h["dst"]), (0xC000, a.own_id))

        # The broker's own request to b, answered by b.
        pending = asyncio.ensure_future(self.stack.control("POST", "/router/broker/send", {
            "peer": b.own_id, "request": "POST /drex/kyt/peer/x HTTP/1.1\r\n\r\n", "timeout_ms": 20000}))
        request = await b.recv()
        h = unpack(request)
        self.assertEqual((h["type"], h["flags"], h["src"], h["dst"]), (23, 0x0200, 2, b.own_id))
        await b.send(call(23, 0x4200, b.own_id, 2, call_id_of(request), b"HTTP/1.1 200 OK\r\n\r\nyes"))
        status, body = await pending
        self.assertEqual((status, body["rpc_status"], body["response"]), (200, 0, "HTTP/1.1 200 OK\r\n\r\nyes"))

        # Without waiting: the answer is listed later, here a failure answer.
        status, started = await self.stack.control("POST", "/router/broker/send", {
            "peer": b.own_id, "request": "GET /q HTTP/1.1\r\n\r\n", "wait": False})
        request = await b.recv()
        self.assertEqual(call_id_of(request), started["call_id"])
        await b.send(call(23, 0xC200 | 31, b.own_id, 2, started["call_id"], b""))
        for _ in range(2000):
            status, body = await self.stack.control("GET", "/router/broker/results")
            done = [r for r in body["results"] if r["call_id"] == started["call_id"]]
            if done:
                break
            await asyncio.sleep(0.01)
        self.assertEqual((done[0]["peer"], done[0]["rpc_status"]), (b.own_id, -31))
        await self.expect_no_violations()

    async def test_messages_cut_and_joined_in_any_framing(self):
        for transport in ("ws", "tcp"):
            with self.subTest(transport=transport):
                c = await self.client(transport)
                if transport == "ws":
                    await c.send(handshake(), pieces=[3, 10])  # one message in three frames
                    h = unpack(await c.recv())
                    me = h["dst"]
                    await c.send(register(me, 1)[:5])  # one message over two WebSocket messages
                    await c.send(register(me, 1)[5:])
                else:
                    for byte in handshake():  # a byte at a time
                        await c.send(bytes([byte]))
                    me = unpack(await c.recv())["dst"]
                    await c.send(register(me, 1))
                self.assertEqual(unpack(await c.recv())["type"], 11)
                # Two messages in one frame or write.
                await c.send(resolve(me, 1, b"vaz") + resolve(me, 1, b"x"))
                first, second = await c.recv(), await c.recv()
                self.assertEqual((unpack(first)["flags"], unpack(second)["flags"]), (0x4000, 0xC006))
        await self.expect_no_violations()

    async def test_fault_switches(self):
        # Silent: the handshake is read (the message log has it) but not answered.
        await self.stack.control("POST", "/router/faults", {"silent": True})
        c = await self.client("tcp")
        status, before = await self.stack.control("GET", "/router/messages")
        last = before["messages"][-1]["seq"] if before["messages"] else 0
        await c.send(handshake())
        for _ in range(2000):
            status, body = await self.stack.control("GET", "/router/messages?since=%d" % last)
            if body["messages"]:
                break
            await asyncio.sleep(0.01)
        self.assertEqual(body["messages"][0]["type"], 1)
        await self.stack.control("POST", "/router/faults", {"silent": False, "no_register_answer": True})
        await c.send(handshake())
        h = unpack(await c.recv())  # the first answer on this connection is the second handshake's
        self.assertEqual(h["type"], 1)
        me = h["dst"]
        await c.send(register(me, 1))
        await self.stack.control("POST", "/router/faults", {"no_register_answer": False})
        await c.send(resolve(me, 1, b"vaz"))
        self.assertEqual(unpack(await c.recv())["type"], 15)  # Register got no answer

        table = [
            ({"failure": {"register": -26}}, lambda m: self.assertEqual(unpack(m)["flags"], 0xC01A)),
            ({"refused_type": 16}, None),
            ({"delay_ms": {"register": 20}}, lambda m: self.assertEqual(unpack(m)["flags"], 0x4000)),
        ]
        for faults, check in table:
            with self.subTest(faults=faults):
                await self.stack.control("DELETE", "/router/faults")
                await self.stack.control("POST", "/router/faults", faults)
                c = await self.client("ws")
                await c.send(handshake())
                me = unpack(await c.recv())["dst"]
                await c.send(register(me, 1))
                answer = await c.recv()
                self.assertEqual(unpack(answer)["type"], 11)
                if check:
                    check(answer)
                else:
                    h = unpack(await c.recv())
                    self.assertEqual((h["type"], h["src"], h["dst"]), (16, 1, me))
        await self.stack.control("DELETE", "/router/faults")

        # Close in the middle of the Register answer: half of its 18 bytes, then the end.
        await self.stack.control("POST", "/router/faults", {"close_mid_message": "register"})
        c = await self.client("tcp")
        await c.send(handshake())
        me = unpack(await c.recv())["dst"]
        await c.send(register(me, 1))
        self.assertEqual(await c.recv_rest(), (header(18, 11, 16, 0x4000, 1, me) + b"\0\0")[:9])
        await self.expect_no_violations()

    async def test_terminate_from_the_router_and_restart(self):
        c = await (await self.client("wss")).hello()
        pending = asyncio.ensure_future(self.stack.control("POST", "/router/peers/%d/terminate" % c.own_id,
                                                           {"wait_ms": 20000}))
        self.assertEqual(await c.recv(), header(16, 9, 16, 0, 1, c.own_id))
        await c.send(header(16, 9, 16, 0x4000, c.own_id, 1))
        status, body = await pending
        self.assertEqual((status, body), (200, {"answered": True}))

        for down_ms in (0, 50):
            with self.subTest(down_ms=down_ms):
                old = await (await self.client("tcp")).hello()
                status, ports = await self.stack.control("POST", "/router/restart", {"down_ms": down_ms})
                self.assertEqual(ports["tcp"], self.stack.ports["router"]["tcp"])
                self.assertIsNone(await old.recv())
                status, body = await self.stack.control("GET", "/router/peers")
                self.assertEqual(body["peers"], [])
                new = await (await self.client("tcp")).hello()
                self.assertNotEqual(new.own_id, old.own_id)
        await self.expect_no_violations()

    async def test_departures_from_the_format_are_listed(self):
        c = await self.client("tcp")
        await c.send(handshake())
        me = unpack(await c.recv())["dst"]
        await c.send(header(18, 11, 16, 0x0200, me + 1, 1) + b"\0\0")  # bad flags and srcId
        await c.recv()
        await c.send(call(23, 0x0000, me, 2, 1, b"GET / HTTP/1.1\r\n\r\n"))  # call flag missing
        await c.recv()
        await c.send(header(8, 1, 16, 0, 0, 0))  # a size below the header: the router closes
        self.assertIsNone(await c.recv())
        status, body = await self.stack.control("GET", "/router/violations")
        texts = [v["text"] for v in body["violations"] if v["peer"] == me]
        self.assertEqual(len(texts), 4, texts)
        self.assertIn("srcId", texts[0])
        self.assertIn("Register request with flags 0x0200", texts[1])
        self.assertIn("wanted 0x0200", texts[2])
        self.assertIn("smaller than the header", texts[3])


if __name__ == "__main__":
    unittest.main()

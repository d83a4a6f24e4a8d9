#!/usr/bin/env python3
# Echo servers for the RPC transport tests, all on 127.0.0.1 with ephemeral ports, printed first as one line
# "<tcp> <tls> <ws> <wss>".
#   zorv_echo_server.py <cert.pem> <key.pem>
# Every server sends back what it receives (the WebSocket ones each message as one binary message), except for two
# commands, each sent alone: "QUIT" closes the connection, "BIG <n>" answers n bytes (byte i is i % 251) at once,
# over WebSocket as one message in one frame.
import asyncio
import ssl
import sys

import websockets

CERT, KEY = sys.argv[1], sys.argv[2]


def big(data):
    if data.startswith(b"BIG "):
        n = int(data[4:])
        return bytes(i % 251 for i in range(n))
    return None


async def stream_echo(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data or data == b"QUIT":
                break
            answer = big(data)
            writer.write(answer if answer is not None else data)
            await writer.drain()
    except (ConnectionError, ssl.SSLError):
        pass
    finally:
        writer.close()


async def ws_echo(ws, path=None):
    try:
        async for message in ws:
            data = message if isinstance(message, bytes) else message.encode()
            if data == b"QUIT":
                await ws.close()
                return
            answer = big(data)
            await ws.send(answer if answer is not None else data)
    except websockets.exceptions.ConnectionClosed:
        pass


async def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERT, KEY)
    tcp = await asyncio.start_server(stream_echo, "127.0.0.1", 0)
    tls = await asyncio.start_server(stream_echo, "127.0.0.1", 0, ssl=context)
    ws = await websockets.serve(ws_echo, "127.0.0.1", 0, max_size=None, compression=None)
    wss = await websockets.serve(ws_echo, "127.0.0.1", 0, ssl=context, max_size=None, compression=None)
    ports = [s.sockets[0].getsockname()[1] for s in (tcp, tls, ws, wss)]
    print(" ".join(str(p) for p in ports), flush=True)
    await asyncio.Future()


asyncio.run(main())

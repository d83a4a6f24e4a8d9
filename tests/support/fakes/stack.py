#!/usr/bin/python3
"""The loopback stand-ins of the outside services, in one asyncio loop on 127.0.0.1.

  /usr/bin/python3 -m fakes.stack --folder DIR --port-file FILE [--services router,...]

(run with PYTHONPATH=<repo>/tests/support). Every port is chosen by the system. When every service listens, the
port file is written atomically as one JSON object:

  {"ca": "<DIR>/ca.pem", "control": <port>, "pid": <pid>,
   "router": {"tcp": <port>, "tls": <port>, "ws": <port>, "wss": <port>, "id": <router id>, "broker_id": <id>}, ...}

DIR receives the private test CA (ca.pem) and the server certificate for "localhost" and 127.0.0.1 that the TLS
ports present (fakes/testca.py; reused when present). The stack logs to stderr and ends on SIGTERM or SIGINT.

The control port speaks plain HTTP with JSON bodies: tests script answers, turn fault switches on and read what the
services received. Each service has its routes under "/<service>/..." (see its module); the stack's own are
  GET  /ports                    the port file's object
  POST /<service>/restart        restart that service on the same ports (JSON body: the service's options)
  POST /stack/stop               end the stack (as SIGTERM does)

To point the application at the router by hand: start the stack, read the port file, and give the broker client
the router URL "tcp://127.0.0.1:<router.tcp>", "tls://localhost:<router.tls>", "ws://127.0.0.1:<router.ws>/" or
"wss://localhost:<router.wss>/", trusting ca.pem for the TLS forms. For example:

  PYTHONPATH=tests/support /usr/bin/python3 -m fakes.stack --folder /tmp/fakes --port-file /tmp/fakes/ports.json
  curl -s http://127.0.0.1:$(jq .control /tmp/fakes/ports.json)/router/peers

A service is a module under fakes that offers create(stack) returning an object with
  async start() -> dict        listen (port 0) and return its entries of the port file
  add_routes(routes, prefix)   add its control routes (aiohttp.web.UrlDispatcher) under prefix "/<name>"
  async restart(options)       drop its connections and state, listen again on the same ports; returns its entries
  async stop()                 close everything
"""
import argparse
import asyncio
import importlib
import json
import logging
import os
import signal
import ssl
import sys

from aiohttp import web

from fakes import testca

# Service name -> module. A new service is one line here (and its module).
SERVICES = {
    "router": "fakes.zorv_router",
    "broker": "fakes.broker",
    "identity": "fakes.identity",
    "link": "fakes.link",
    "relay": "fakes.relay",
    "telemetry": "fakes.telemetry",
    "website": "fakes.website",
}

HOST = "127.0.0.1"


class Stack:
    """What the services share: the folder, the test CA's files, TLS contexts, loggers and each other."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.ca = testca.ensure(self.folder)
        self.services = {}
        self.host = HOST
        self.stopping = asyncio.Event()

    def server_ssl_context(self):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.ca.server_pem, self.ca.server_key)
        return context

    @staticmethod
    def logger(name):
        return logging.getLogger("fakes." + name)


def _json(data, status=200):
    return web.json_response(data, status=status, dumps=lambda o: json.dumps(o, sort_keys=True))


async def read_json(request):
    """The request's JSON object body ({} when empty); raises a 400 answer for anything else."""
    text = await request.text()
    if not text.strip():
        return {}
    try:
        body = json.loads(text)
    except ValueError as error:
        raise web.HTTPBadRequest(text=json.dumps({"error": "body is not JSON: %s" % error}),
                                 content_type="application/json")
    if not isinstance(body, dict):
        raise web.HTTPBadRequest(text=json.dumps({"error": "body is not a JSON object"}),
                                 content_type="application/json")
    return body


def json_response(data, status=200):
    return _json(data, status)


def write_port_file(path, data):
    directory = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(directory, ".%s.%d.tmp" % (os.path.basename(path), os.getpid()))
    with open(tmp, "w") as out:
        json.dump(data, out, sort_keys=True)
        out.write("\n")
    os.replace(tmp, path)


async def run(folder, port_file, names):
    log = Stack.logger("stack")
    stack = Stack(folder)
    ports = {"ca": stack.ca.ca_pem, "pid": os.getpid()}

    app = web.Application(client_max_size=64 * 1024 * 1024)

    async def get_ports(_request):
        return _json(ports)

    async def stop(_request):
        stack.stopping.set()
        return _json({"stopping": True})

    def restart_handler(name):
        async def restart(request):
            options = await read_json(request)
            log.info("restarting %s", name)
            ports[name] = await stack.services[name].restart(options)
            return _json(ports[name])
        return restart

    app.router.add_get("/ports", get_ports)
    app.router.add_post("/stack/stop", stop)

    for name in names:
        module = importlib.import_module(SERVICES[name])
        service = module.create(stack)
        stack.services[name] = service
        app.router.add_post("/%s/restart" % name, restart_handler(name))
        service.add_routes(app.router, "/" + name)
    for name in names:
        ports[name] = await stack.services[name].start()

    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, HOST, 0)
    await site.start()
    ports["control"] = site._server.sockets[0].getsockname()[1]

    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stack.stopping.set)

    write_port_file(port_file, ports)
    log.info("listening: %s", json.dumps(ports, sort_keys=True))
    await stack.stopping.wait()
    log.info("stopping")
    for name in reversed(names):
        try:
            await stack.services[name].stop()
        except Exception:  # ending anyway
            log.exception("stopping %s", name)
    await runner.cleanup()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m fakes.stack", description=__doc__.split("\n")[0])
    parser.add_argument("--folder", required=True, help="folder for the test CA and the services' files")
    parser.add_argument("--port-file", required=True, help="JSON file written when every service listens")
    parser.add_argument("--services", default=",".join(SERVICES),
                        help="comma-separated services to start (default: all of %s)" % ",".join(SERVICES))
    parser.add_argument("--verbose", action="store_true", help="log every message at debug level")
    args = parser.parse_args(argv)
    names = [n.strip() for n in args.services.split(",") if n.strip()]
    unknown = [n for n in names if n not in SERVICES]
    if unknown or not names:
        parser.error("unknown services: %s (known: %s)" % (",".join(unknown) or "none given", ",".join(SERVICES)))
    logging.basicConfig(stream=sys.stderr, level=logging.DEBUG if args.verbose else logging.INFO,
                        format="%(asctime)s.%(msecs)03d %(name)s %(levelname)s %(message)s", datefmt="%H:%M:%S")
    try:
        asyncio.run(run(args.folder, args.port_file, names))
    except OSError as error:
        print("fakes.stack: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The invitation-link service Merivo as the application expects it, over HTTPS on 127.0.0.1.

Base URL: https://127.0.0.1:<port> (the port file's "link": {"https": port}). Routes, by the names that the fault
switches use:

  create  POST /inv        an invitation document, compact JSON (a JSON object of strings), with the headers
                           "Content-Type: application/json", "Merivo-IdParam: <member>" (the member of the document
                           that names it, "id") and "Merivo-DstUrl: <https URL of the landing page>"; answers the
                           short link "https://127.0.0.1:<port>/<short id>" as text (then the configured padding,
                           "\\n" by default). A request that breaks one of these rules gets 400 and a JSON error.
  load    GET  /key/<id>   the JSON record kept under <id>: the document behind a short link, or a record that
                           "store" wrote; 404 {"error": "not found"} when there is none
  store   POST /key/<id>   keeps the JSON object body as the record <id> (a key-value record; "Merivo-Expiration"
                           is recorded and otherwise ignored); answers {"id": <id>}
  open    GET  /<short id> what a browser gets: 302 to the landing page with "?<IdParam>=<that member's value>"

Control routes (plain HTTP on the stack's control port, JSON):
  POST /link/fault     {"route", "status"?, "body"?, "content_type"?, "delay"?, "count"?}
                       the next "count" (default every) requests of the route get that answer, after "delay"
                       seconds; only "delay" given: the real answer, late. {"route"} alone clears it.
  POST /link/config    {"padding": text}   what follows the short link in the create answer
  GET  /link/requests  [{"route", "method", "path", "headers", "body", "status"}] in arrival order
  GET  /link/records   {id: record}; POST /link/records {"id", "record"} puts one (record: any JSON value)
  GET  /link/state     {"base", "links": {short id: record id}, "records": n}
  POST /link/reset     forgets faults, requests, links and records

Run alone: PYTHONPATH=tests/support /usr/bin/python3 -m fakes.stack --services link --folder DIR --port-file F
"""
import asyncio
import json
import secrets
import urllib.parse

from aiohttp import web

from fakes.https_service import HttpsService

ROUTES = ("create", "load", "store", "open")


class LinkService(HttpsService):
    name = "link"

    def __init__(self, stack):
        self.stack = stack
        self.log = stack.logger("link")
        self.base = ""
        self.runner = None
        self.port = 0
        self.reset()

    def reset(self):
        self.faults = {}
        self.requests = []
        self.links = {}     # short id -> {"record": record id, "param": id param, "destination": URL}
        self.records = {}   # record id -> JSON value
        self.settings = {"padding": "\n"}

    @staticmethod
    def reply(status, document):
        return web.json_response(document, status=status)

    # ---- the server ----

    def routes(self):
        return [
            ("create", "POST", "/inv", self.create),
            ("load", "GET", "/key/{id}", self.load),
            ("store", "POST", "/key/{id}", self.store),
            ("open", "GET", "/{short}", self.open),
        ]

    def wrap(self, route, handler):
        async def run(request):
            body = await request.read()
            entry = {"route": route, "method": request.method, "path": request.path,
                     "headers": dict(request.headers), "body": body.decode("utf-8", "replace"), "status": 0}
            self.requests.append(entry)
            fault = self.faults.get(route)
            if fault:
                if fault.get("count") is not None:
                    fault["count"] -= 1
                    if fault["count"] <= 0:
                        del self.faults[route]
                if fault.get("delay"):
                    await asyncio.sleep(float(fault["delay"]))
                if "status" in fault or "body" in fault or "content_type" in fault:
                    entry["status"] = int(fault.get("status", 200))
                    return web.Response(status=entry["status"], body=fault.get("body", "").encode(),
                                        headers={"Content-Type": fault.get("content_type", "application/json")})
            response = await handler(request, body)
            entry["status"] = response.status
            self.log.info("%s %s (%s) -> %d", request.method, request.path, route, response.status)
            return response
        return run

    async def create(self, request, body):
        if request.content_type != "application/json":
            return self.reply(415, {"error": "Content-Type must be application/json"})
        param = request.headers.get("Merivo-IdParam", "")
        destination = request.headers.get("Merivo-DstUrl", "")
        target = urllib.parse.urlsplit(destination)
        if target.scheme != "https" or not target.netloc or target.path != "/invitation" or target.query:
            return self.reply(400, {"error": "Merivo-DstUrl must be the https URL of the landing page"})
        try:
            document = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return self.reply(400, {"error": "the body is not JSON"})
        if not isinstance(document, dict) or not all(isinstance(v, str) for v in document.values()):
            return self.reply(400, {"error": "the body is not a JSON object of strings"})
        if json.dumps(document, separators=(",", ":"), ensure_ascii=False) != body.decode("utf-8"):
            return self.reply(400, {"error": "the body is not compact JSON"})
        if not param or not isinstance(document.get(param), str):
            return self.reply(400, {"error": "Merivo-IdParam must name a member of the document"})
        short = secrets.token_urlsafe(9)
        record = "inv-" + short
        self.records[record] = document
        self.links[short] = {"record": record, "param": param, "destination": destination}
        return web.Response(status=200, text="%s/%s%s" % (self.base, short, self.settings["padding"]),
                            content_type="text/plain")

    def record_id(self, key):
        """The record behind a key: a short id's document, else the key itself."""
        link = self.links.get(key)
        return link["record"] if link else key

    async def load(self, request, body):
        record = self.record_id(request.match_info["id"])
        if record not in self.records:
            return self.reply(404, {"error": "not found"})
        return self.reply(200, self.records[record])

    async def store(self, request, body):
        try:
            value = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return self.reply(400, {"error": "the body is not JSON"})
        if not isinstance(value, dict):
            return self.reply(400, {"error": "the body is not a JSON object"})
        key = request.match_info["id"]
        self.records[self.record_id(key)] = value
        return self.reply(200, {"id": key})

    async def open(self, request, body):
        link = self.links.get(request.match_info["short"])
        if not link:
            return self.reply(404, {"error": "not found"})
        value = self.records.get(link["record"], {}).get(link["param"], "")
        query = urllib.parse.urlencode({link["param"]: value})
        raise web.HTTPFound(link["destination"] + "?" + query)

    # ---- control ----

    def control_routes(self):
        async def body_of(request):
            try:
                value = await request.json()
            except (ValueError, UnicodeDecodeError):
                value = None
            return value if isinstance(value, dict) else {}

        async def fault(request):
            body = await body_of(request)
            route = body.get("route")
            if route not in ROUTES:
                return self.reply(400, {"error": "route is one of " + ", ".join(ROUTES)})
            settings = {k: body[k] for k in ("status", "body", "content_type", "delay", "count") if k in body}
            if settings:
                self.faults[route] = settings
            else:
                self.faults.pop(route, None)
            return self.reply(200, {"faults": self.faults})

        async def config(request):
            body = await body_of(request)
            if isinstance(body.get("padding"), str):
                self.settings["padding"] = body["padding"]
            return self.reply(200, self.settings)

        async def requests(request):
            return self.reply(200, self.requests)

        async def records(request):
            if request.method == "POST":
                body = await body_of(request)
                if not isinstance(body.get("id"), str) or "record" not in body:
                    return self.reply(400, {"error": "{\"id\": text, \"record\": value} expected"})
                self.records[self.record_id(body["id"])] = body["record"]
            return self.reply(200, self.records)

        async def state(request):
            return self.reply(200, {"base": self.base, "records": len(self.records),
                                    "links": {short: link["record"] for short, link in self.links.items()}})

        async def reset(request):
            self.reset()
            return self.reply(200, {})

        return [
            ("POST", "/link/fault", fault),
            ("POST", "/link/config", config),
            ("GET", "/link/requests", requests),
            ("GET", "/link/records", records),
            ("POST", "/link/records", records),
            ("GET", "/link/state", state),
            ("POST", "/link/reset", reset),
        ]

    def app_routes(self):
        return [(method, path, self.wrap(route, handler)) for route, method, path, handler in self.routes()]


def create(stack):
    return LinkService(stack)

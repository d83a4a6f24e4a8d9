"""The telemetry service (the analytics event API 3.0) as the application's event sender expects it, over HTTPS on
127.0.0.1.

Base URL: https://127.0.0.1:<port> (the port file's "telemetry": {"https": port}). One route:

  POST /3.0/projects/<project id>/events
      the write key in the "Authorization" header (64 upper-case hexadecimal digits), none in the query;
      "Content-Type: application/json"; the body one JSON object {"<collection>": [event, ...], ...} whose events
      are JSON objects, each with "keen": {"timestamp": "YYYY-MM-DDTHH:MM:SS.mmmZ" (within an hour of the current UTC
      time), "addons": [...]}.
      Answers 201 {"<collection>": [{"success": true}, ...]}; a request that breaks a rule gets 400
      {"error": ...} and its entry lists the broken rules under "problems".

Control routes (plain HTTP on the stack's control port, JSON):
  POST /telemetry/fault     {"status"?, "delay"?, "count"?}: the next "count" (default every) posts get that status
                            (default: the real answer) after "delay" seconds; {} clears it
  GET  /telemetry/requests  [{"method", "path", "query", "headers", "body", "project", "status", "problems"}]
                            in arrival order; an entry is recorded when the request arrives (status 0 until answered)
  POST /telemetry/reset     forgets the fault and the requests

Run alone: PYTHONPATH=tests/support /usr/bin/python3 -m fakes.stack --services telemetry --folder DIR --port-file F
"""
import asyncio
import datetime
import json
import re

from aiohttp import web

from fakes.https_service import HttpsService

KEY = re.compile(r"^[0-9A-F]{64}$")
PROJECT = re.compile(r"^[0-9a-f]{24}$")
TIMESTAMP = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$")


def stamped_now(timestamp):
    """Whether the RFC 3339 time (read by Python's own parser) is within an hour of now, in UTC."""
    try:
        when = datetime.datetime.fromisoformat(timestamp.replace("Z", "+00:00"))
    except ValueError:
        return False
    return abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 3600


def shape_problems(request, project, body):
    """The rules of the event API that the request breaks (empty when none)."""
    problems = []
    if not PROJECT.match(project):
        problems.append("the project id is not 24 lower-case hexadecimal digits")
    if "api_key" in request.query:
        problems.append("the write key is in the address")
    if not KEY.match(request.headers.get("Authorization", "")):
        problems.append("no write key in the Authorization header")
    if request.content_type != "application/json":
        problems.append("Content-Type is not application/json")
    try:
        document = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return problems + ["the body is not JSON"]
    if not isinstance(document, dict) or not document:
        return problems + ["the body is not a JSON object of collections"]
    for collection, events in document.items():
        if not isinstance(events, list) or not events:
            problems.append("collection %r is not a list of events" % collection)
            continue
        for event in events:
            keen = event.get("keen") if isinstance(event, dict) else None
            if not isinstance(keen, dict):
                problems.append("an event of %r has no \"keen\" object" % collection)
            elif not isinstance(keen.get("timestamp"), str) or not TIMESTAMP.match(keen["timestamp"]):
                problems.append("an event of %r has no RFC 3339 timestamp with milliseconds" % collection)
            elif not stamped_now(keen["timestamp"]):
                problems.append("an event of %r is not stamped with the current UTC time" % collection)
            elif not isinstance(keen.get("addons"), list):
                problems.append("an event of %r has no \"addons\" list" % collection)
    return problems


class TelemetryService(HttpsService):
    name = "telemetry"

    def __init__(self, stack):
        self.stack = stack
        self.log = stack.logger("telemetry")
        self.runner = None
        self.port = 0
        self.reset()

    def reset(self):
        self.fault = {}
        self.requests = []

    async def events(self, request):
        body = await request.read()
        project = request.match_info["project"]
        entry = {"method": request.method, "path": request.path, "query": request.query_string,
                 "headers": dict(request.headers), "body": body.decode("utf-8", "replace"), "project": project,
                 "status": 0, "problems": shape_problems(request, project, body)}
        self.requests.append(entry)
        fault = dict(self.fault)
        if fault:
            if fault.get("count") is not None:
                self.fault["count"] -= 1
                if self.fault["count"] <= 0:
                    self.fault = {}
            if fault.get("delay"):
                await asyncio.sleep(float(fault["delay"]))
            if "status" in fault:
                entry["status"] = int(fault["status"])
                return web.json_response({"error": "scripted"}, status=entry["status"])
        if entry["problems"]:
            entry["status"] = 400
            self.log.info("POST %s -> 400: %s", request.path, "; ".join(entry["problems"]))
            return web.json_response({"error": "; ".join(entry["problems"])}, status=400)
        document = json.loads(body.decode("utf-8"))
        entry["status"] = 201
        self.log.info("POST %s -> 201 (%d events)", request.path, sum(len(v) for v in document.values()))
        return web.json_response({k: [{"success": True} for _ in v] for k, v in document.items()}, status=201)

    def control_routes(self):
        async def body_of(request):
            try:
                value = await request.json()
            except (ValueError, UnicodeDecodeError):
                value = None
            return value if isinstance(value, dict) else {}

        async def fault(request):
            body = await body_of(request)
            self.fault = {k: body[k] for k in ("status", "delay", "count") if k in body}
            return web.json_response({"fault": self.fault})

        async def requests(request):
            return web.json_response(self.requests)

        async def reset(request):
            self.reset()
            return web.json_response({})

        return [
            ("POST", "/telemetry/fault", fault),
            ("GET", "/telemetry/requests", requests),
            ("POST", "/telemetry/reset", reset),
        ]

    max_body = 64 * 1024 * 1024

    def app_routes(self):
        return [("POST", "/3.0/projects/{project}/events", self.events)]


def create(stack):
    return TelemetryService(stack)

"""A loopback stand-in of the broker's HTTPS API: aiohttp over TLS with the private test CA's server certificate.

The port file's entry: "broker": {"https": <port>}. Every request is recorded; a request that carries an HTTP
signature ("Authorization: Signature ...") is checked independently of the client's code, from the signing rules
of broker requests (below), and refused with 401 and a problem-details body when the check fails. Answers come from
Python hooks, then the scripted table (the scripted-answer format of fakes.zorv_router), then the version-3 API of
fakes.broker_v3 (capabilities, resolve, peer ids, registration, the PKI's "/sign"), else 404 with a problem-details
body.

Signing rules checked (every one must hold):
  - the value reads as a signature header value (fakes.httpsig), algorithm "rsa-sha256" (or none given);
  - headers are exactly "(request-target) (created) (expires) vaz-peer-id vaz-peer-certificate";
  - expires = created + 60, and the broker's clock (the local clock plus the "clock_offset" fault) lies within
    [created - 5, expires];
  - "Vaz-Peer-Id" is present and not empty; "Vaz-Peer-Certificate" is the standard base64 (padded) of a DER
    certificate, and keyId is "u" + base64url without padding of 0x12 0x20 SHA-256(DER) (a multibase multihash);
  - the signature is RSASSA-PKCS1-v1_5 with SHA-256 by the certificate's key over the signing string, where the
    request target is "<method in lower case> <path>" (the path without its query) or, when the request carries a
    "Request-Target" header, that header's value with its method lower-cased.

Control routes (JSON):
  POST   /broker/responses      script an answer: {"method": "GET" | "*", "path": "/exact" | "/prefix*",
                                "status": 200, "reason": ..., "headers": {name: value} | [[name, value]] (repeats
                                allowed), "body": text | "body_b64": ... | "json": value, "content_type": ...,
                                "raw": whole response text written as it is, "delay_ms": 0, "no_answer": true to
                                read the request and never answer, "times": n}; GET lists them, DELETE clears them
  GET    /broker/requests       {"requests": [record]} (DELETE clears); "since" takes a sequence number
  GET    /broker/faults         the fault switches; POST merges the body into them; DELETE resets them
  POST   /broker/restart        forget everything and listen again on the same port
  GET    /broker/v3             the version-3 API's settings and what it kept; POST merges; DELETE resets

Sessions of both versions ("/session", "/session/<id>/...", "/drex/message" and their version-2 forms over RPC)
are brokered by fakes.sessions, whose docstring gives their rules, the session tokens (signed with the broker's key
that "/publish/key" publishes) and the control routes under "/broker/sessions".

The machine registration ("/machine", "/machine/<id>") and the PKI service's CA chain ("/grell/chain") are answered
by fakes.machine, whose docstring gives their rules and their control routes under "/broker/machine"; their
signatures follow the machine-registration rules, not the ones above. The fault switches below apply to them too.

The broker's public key: GET "/publish/key" answers the PEM of the broker's own RSA public key (made when the
stack starts and kept across restarts) as "application/x-pem-file", unless a switch says otherwise:
  GET/POST/DELETE /broker/publish_key   {"status": n (the answer's status, default 200), "body": text (answered in
                                        place of the key, e.g. an error page or ""), "new_key": true (POST only: make
                                        a new key pair now)}; GET also gives {"pem": the current key's PEM}

A record: {"seq", "method", "target", "path", "query", "version", "headers": [[name, value]] (as received, in
order), "body", "body_b64", "signature": null | {"valid": bool, "reason": text, "key_id", "created", "expires",
"headers": [names], "peer_id"}}.

Published configuration: GET "/.well-known/configuration" answers (after the fault switches, before the scripted
table) the JSON object {"vaz_router_uri": "wss://localhost:<router wss>/" (only when the stack runs the router),
"sarvo_uri": "https://localhost:<identity https>" (the broker's own port without the identity service),
"grell_uri": "https://localhost:<broker https>/grell", "realm": "drex-test", "drex_client_id": "drex-desktop"}.
  GET    /broker/configuration   the document as it is answered now
  POST   /broker/configuration   merge members into it ({"realm": "x"}; a null value removes the member)
  DELETE /broker/configuration   back to the default document

Version-2 requests over RPC: with the router in the stack, the router's broker answers POST "/drex/capabilities"
(before its scripted table) from the request's JSON body {"vaz_version": n}: 200 and the "application/json" body
{"vaz_version": <broker version>, "login_required": <bool>}; a body that is no such object gets 400. The answer and
its faults are scripted through
  GET/POST/DELETE /broker/v2/capabilities   {"vaz_version": 2, "login_required": false} (POST merges)
  GET/POST/DELETE /broker/v2/faults         {"status": n (with "error_body": JSON value, default a problem
                                            record), "body": text (the body as it is, in place of the JSON),
                                            "content_type": text, "delay_ms": n, "silent": true (never answer)}
The router's broker also answers the version-2 identification (before its scripted table):
  POST "/drex/register"   no body; "Vaz-Version" must be a number. A "Vaz-Id"/"Vaz-Token" pair it issued before keeps
                          that id and token; any other request gets a new id ("vaz-<n>") and token (36 characters).
                          200 with the headers "Vaz-Id", "Vaz-Token" and "Pop-Token" (a new proof-of-possession token
                          each time)
  POST "/pki/certificate" "Content-Type: application/json", body {"csr": PEM request}: 200 with the certificate PEM
                          issued by the test CA for the request's subject and key (text/plain)
with their switches and what they kept under
  GET/POST/DELETE /broker/v2/identity   {"register_status": n, "omit": [header names left out of the answer],
                                        "certificate_status": n}; GET adds "issued": {id: token}, "pop_tokens":
                                        [tokens in order], "certificates": [subjects] and "signed": [{"machine_id",
                                        "valid", "reason"}], one per registration signed as a machine
A registration whose "Authorization" is a signature ("Signature ...") is signed as a registered machine: its keyId
names the machine and the signature covers "date: <Date>" by the key of the certificate issued to that machine
(POST "/machine"), checked as GetMachine's is (fakes.machine). The outcome is kept in "signed"; the registration is
answered either way.
The requests themselves are listed by the router (/router/broker/requests).

Fault switches (every key optional; they apply to every request before the scripted table):
  "status": n                 answer with this status (body: "error_body", else a problem-details record of n)
  "error_body": value         the JSON body of those answers (any JSON value, so also bodies that are no record)
  "delay_ms": n               wait before every answer
  "silent": true              read requests, never answer
  "content_type": text        the Content-Type of every answer (a wrong one: "text/html")
  "require_signature": true   refuse requests without a signature with 401
  "clock_offset": seconds     the broker's clock runs this far ahead of the local one (negative: behind)
"""
import asyncio
import base64
import datetime
import hashlib
import http
import itertools
import json
import re
import secrets
import time
import uuid

from aiohttp import web
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from fakes import httpsig
from fakes import machine
from fakes.broker_v3 import BrokerV3
from fakes.sessions import Sessions
from fakes.stack import json_response, read_json
from fakes.zorv_router import Responder

RECORD_LIMIT = 10000
SIGNED_HEADERS = ["(request-target)", "(created)", "(expires)", "vaz-peer-id", "vaz-peer-certificate"]
LIFETIME = 60
EARLY_SKEW = 5
SILENT_SECONDS = 3600
CONFIGURATION_PATH = "/.well-known/configuration"
PUBLIC_KEY_PATH = "/publish/key"
V2_CAPABILITIES = {"vaz_version": 2, "login_required": False}


def problem(status, detail, kind=None):
    try:
        title = http.HTTPStatus(status).phrase
    except ValueError:
        title = "Status %d" % status
    return {"type": kind or "/drex/problems/%s" % re.sub(r"[^a-z]+", "-", title.lower()).strip("-"),
            "title": title, "status": status, "detail": detail}


def key_id_of(der):
    multihash = b"\x12\x20" + hashlib.sha256(der).digest()
    return "u" + base64.urlsafe_b64encode(multihash).rstrip(b"=").decode()


def header_values(headers, name):
    return [v for n, v in headers if n.lower() == name]


def check_signature(method, path, headers, now):
    """The check of a signed request: a dict for the record, "valid" telling the outcome."""
    result = {"valid": False, "reason": "", "key_id": None, "created": None, "expires": None, "headers": None,
              "peer_id": None}
    try:
        authorization = header_values(headers, "authorization")
        if len(authorization) != 1:
            raise httpsig.Refused("%d Authorization headers" % len(authorization))
        params = httpsig.parse_header_value(authorization[0])
        for name in ("keyId", "signature", "created", "expires", "headers"):
            if name not in params:
                raise httpsig.Refused("%s is missing" % name)
        result["key_id"] = params["keyId"]
        created, expires = int(params["created"]), int(params["expires"])
        result["created"], result["expires"] = created, expires
        names = params["headers"].split(" ")
        result["headers"] = names
        if params.get("algorithm", "rsa-sha256") != "rsa-sha256":
            raise httpsig.Refused("algorithm %s" % params["algorithm"])
        if names != SIGNED_HEADERS:
            raise httpsig.Refused("covered headers %r" % names)
        if expires != created + LIFETIME:
            raise httpsig.Refused("expires %d is not created %d + %d" % (expires, created, LIFETIME))
        if not created - EARLY_SKEW <= now <= expires:
            raise httpsig.Refused("broker time %d outside [%d, %d]" % (now, created - EARLY_SKEW, expires))
        peer_ids = header_values(headers, "vaz-peer-id")
        if len(peer_ids) != 1 or not peer_ids[0]:
            raise httpsig.Refused("Vaz-Peer-Id is missing")
        result["peer_id"] = peer_ids[0]
        certificates = header_values(headers, "vaz-peer-certificate")
        if len(certificates) != 1:
            raise httpsig.Refused("%d Vaz-Peer-Certificate headers" % len(certificates))
        der = base64.b64decode(certificates[0], validate=True)
        certificate = x509.load_der_x509_certificate(der)
        if params["keyId"] != key_id_of(der):
            raise httpsig.Refused("keyId %s is not the certificate's %s" % (params["keyId"], key_id_of(der)))
        relayed = header_values(headers, "request-target")
        if relayed:
            value = ", ".join(relayed)
            if " " not in value:
                raise httpsig.Refused("Request-Target %r has no blank" % value)
            method, path = value.split(" ", 1)
        text = httpsig.signing_string((method, path, headers), names, created, expires)
        try:
            certificate.public_key().verify(httpsig.decode_signature(params["signature"]), text.encode("utf-8"),
                                            padding.PKCS1v15(), hashes.SHA256())
        except InvalidSignature:
            raise httpsig.Refused("bad signature over %r" % text)
        result["valid"] = True
    except (httpsig.Refused, ValueError, TypeError) as error:
        result["reason"] = str(error)
    return result


class Broker:
    problem = staticmethod(problem)

    def __init__(self, stack):
        self.stack = stack
        self.log = stack.logger("broker")
        self.port = 0
        self.runner = None
        self.site = None
        self.seq = itertools.count(1)
        self.records = []
        self.faults = {}
        self.v3 = BrokerV3(self)
        self.responder = Responder(lambda r: self.v3.answer(r) or {"status": 404, "json": problem(
            404, "no answer scripted for %s %s" % (r["method"], r["path"]))})
        # The machine registration and the PKI chain (fakes.machine), which check their own signatures.
        self.machines = machine.Machines(stack, self.log)
        self.responder.add_hook(self.machines.answer)
        self.responder.add_hook(self._configuration_hook)
        self.responder.add_hook(self._public_key_hook)
        self.public_key_switches = {}
        self._new_public_key()
        self.sessions = Sessions(self)
        self.responder.add_hook(self.sessions.answer_v3)
        self.configuration_overrides = {}
        self.v2_capabilities = dict(V2_CAPABILITIES)
        self.v2_faults = {}
        self.v2_hooked = None
        self._v2_identity_reset()

    # ---- the published configuration ----

    def configuration(self):
        services = self.stack.services
        router = services.get("router")
        identity = services.get("identity")
        identity_port = getattr(identity, "port", 0) if identity is not None else 0
        document = {"sarvo_uri": "https://localhost:%d" % (identity_port or self.port),
                    "grell_uri": "https://localhost:%d/grell" % self.port,
                    "realm": "drex-test", "drex_client_id": "drex-desktop"}
        if router is not None and router.ports.get("wss"):
            document = dict({"vaz_router_uri": "wss://localhost:%d/" % router.ports["wss"]}, **document)
        for name, value in self.configuration_overrides.items():
            if value is None:
                document.pop(name, None)
            else:
                document[name] = value
        return document

    # ---- the broker's public key ----

    def _new_public_key(self):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.private_key = key  # signs the session tokens (fakes.sessions)
        self.public_key_pem = key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()

    def _public_key_hook(self, record):
        if record["method"] != "GET" or record["path"] != PUBLIC_KEY_PATH:
            return None
        switches = self.public_key_switches
        body = switches["body"] if "body" in switches else self.public_key_pem
        return {"status": int(switches.get("status", 200)), "body": body, "content_type": "application/x-pem-file"}

    def _configuration_hook(self, record):
        if record["method"] == "GET" and record["path"] == CONFIGURATION_PATH:
            return {"status": 200, "json": self.configuration()}
        return None

    # ---- version-2 requests over RPC (the router's broker) ----

    def _capabilities_hook(self, record):
        if record["method"] != "POST" or record["path"] != "/drex/capabilities":
            return None
        faults = self.v2_faults
        if faults.get("silent"):
            return {"no_answer": True}
        try:
            request = json.loads(base64.b64decode(record["body_b64"]) or b"null")
        except ValueError:
            request = None
        if not isinstance(request, dict) or not isinstance(request.get("vaz_version"), int) \
                or isinstance(request.get("vaz_version"), bool):
            answer = {"status": 400, "json": problem(400, "the body is no capabilities request")}
        elif faults.get("status"):
            status = int(faults["status"])
            answer = {"status": status,
                      "json": faults["error_body"] if "error_body" in faults else problem(status, "fault switch")}
        else:
            answer = {"status": 200, "json": {"vaz_version": self.v2_capabilities.get("vaz_version"),
                                              "login_required": self.v2_capabilities.get("login_required")}}
        if "body" in faults:
            answer.pop("json", None)
            answer["body"] = str(faults["body"])
            answer["headers"] = {"Content-Type": "application/json"}
        if faults.get("content_type"):
            answer["headers"] = {"Content-Type": faults["content_type"]}
        if faults.get("delay_ms"):
            answer["delay_ms"] = int(faults["delay_ms"])
        return answer

    def _v2_identity_reset(self):
        self.v2_identity = {}
        self.v2_issued = {}
        self.v2_pop_tokens = []
        self.v2_certificates = []
        self.v2_signed = []

    def _v2_identity_state(self):
        return dict(self.v2_identity, issued=self.v2_issued, pop_tokens=self.v2_pop_tokens,
                    certificates=self.v2_certificates, signed=self.v2_signed)

    def _check_machine_signature(self, record):
        values = header_values(record["headers"], "authorization")
        if len(values) != 1 or not values[0].startswith("Signature "):
            return
        key_id = httpsig.parse_header_value(values[0]).get("keyId", "")
        known = self.machines.machines.get(key_id)
        reason = "unknown machine" if known is None else \
            machine.Machines.check_signature(record, key_id, known["certificate"])
        self.v2_signed.append({"machine_id": key_id, "valid": reason is None, "reason": reason or ""})

    def _register_hook(self, record):
        if record["method"] != "POST" or record["path"] != "/drex/register":
            return None
        switches = self.v2_identity
        if switches.get("register_status"):
            status = int(switches["register_status"])
            return {"status": status, "json": problem(status, "fault switch")}
        version = header_values(record["headers"], "vaz-version")
        if len(version) != 1 or not version[0].isdigit():
            return {"status": 400, "json": problem(400, "Vaz-Version is missing")}
        self._check_machine_signature(record)
        ids = header_values(record["headers"], "vaz-id")
        tokens = header_values(record["headers"], "vaz-token")
        if len(ids) == 1 and len(tokens) == 1 and self.v2_issued.get(ids[0]) == tokens[0]:
            vaz_id, token = ids[0], tokens[0]
        else:
            vaz_id, token = "vaz-%d" % (len(self.v2_issued) + 1), str(uuid.uuid4())
            self.v2_issued[vaz_id] = token
        self.sessions.name_peer(vaz_id, record.get("peer"))
        pop = secrets.token_urlsafe(24)
        self.v2_pop_tokens.append(pop)
        omit = set(switches.get("omit") or [])
        headers = [[n, v] for n, v in (("Vaz-Id", vaz_id), ("Vaz-Token", token), ("Pop-Token", pop))
                   if n not in omit]
        return {"status": 200, "headers": headers, "body": ""}

    def _certificate_hook(self, record):
        if record["method"] != "POST" or record["path"] != "/pki/certificate":
            return None
        if self.v2_identity.get("certificate_status"):
            status = int(self.v2_identity["certificate_status"])
            return {"status": status, "json": problem(status, "fault switch")}
        try:
            body = json.loads(base64.b64decode(record["body_b64"]))
            csr = x509.load_pem_x509_csr(body["csr"].encode())
        except (ValueError, KeyError, TypeError) as error:
            return {"status": 400, "json": problem(400, "no certificate request: %s" % error)}
        with open(self.stack.ca.ca_pem, "rb") as f:
            ca_cert = x509.load_pem_x509_certificate(f.read())
        with open(self.stack.ca.ca_key, "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), password=None)
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = (x509.CertificateBuilder().subject_name(csr.subject).issuer_name(ca_cert.subject)
                       .public_key(csr.public_key()).serial_number(x509.random_serial_number())
                       .not_valid_before(now - datetime.timedelta(hours=1))
                       .not_valid_after(now + datetime.timedelta(days=365))
                       .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                       .sign(ca_key, hashes.SHA256()))
        self.v2_certificates.append(csr.subject.rfc4514_string())
        return {"status": 200, "body": certificate.public_bytes(serialization.Encoding.PEM).decode(),
                "headers": {"Content-Type": "text/plain"}}

    def _hook_router(self):
        router = self.stack.services.get("router")
        if router is not None and self.v2_hooked is not router:
            router.broker.add_hook(self._register_hook)
            router.broker.add_hook(self._certificate_hook)
            router.broker.add_hook(self._capabilities_hook)
            router.broker.add_hook(self.sessions.answer_v2)
            router.verify.add_hook(self.sessions.observe_verify)
            self.v2_hooked = router

    # ---- serving ----

    async def start(self):
        self._hook_router()
        await self._listen(0)
        return {"https": self.port}

    async def _listen(self, port):
        app = web.Application(client_max_size=64 * 1024 * 1024)
        app.router.add_route("*", "/{tail:.*}", self.handle)
        self.runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await self.runner.setup()
        self.site = web.TCPSite(self.runner, self.stack.host, port, ssl_context=self.stack.server_ssl_context(),
                                reuse_address=True, shutdown_timeout=0.5)
        await self.site.start()
        self.port = self.site._server.sockets[0].getsockname()[1]
        self.log.info("https on %d", self.port)

    async def restart(self, options):
        await self.stop()
        self.records.clear()
        self.faults.clear()
        self.responder.table.clear()
        self.machines.reset()
        self.configuration_overrides.clear()
        self.public_key_switches.clear()
        self.v2_capabilities = dict(V2_CAPABILITIES)
        self.v2_faults.clear()
        self._v2_identity_reset()
        self.v3.reset()
        self.sessions.reset()
        await self._listen(self.port)
        return {"https": self.port}

    async def stop(self):
        if self.runner is not None:
            await self.runner.cleanup()
            self.runner = None

    def broker_time(self):
        return int(time.time()) + int(self.faults.get("clock_offset", 0))

    async def handle(self, request):
        body = await request.read()
        raw_headers = [[n.decode("latin-1"), v.decode("utf-8", "replace")] for n, v in request.raw_headers]
        target = request.raw_path
        path, _, query = target.partition("?")
        record = {"seq": next(self.seq), "method": request.method, "target": target, "path": path, "query": query,
                  "version": "HTTP/%d.%d" % request.version, "headers": raw_headers,
                  "body": body.decode("utf-8", "replace"), "body_b64": base64.b64encode(body).decode(),
                  "signature": None}
        if header_values(raw_headers, "authorization") and not machine.handles(path) and \
                header_values(raw_headers, "authorization")[0].startswith("Signature"):
            record["signature"] = check_signature(request.method, path, raw_headers, self.broker_time())
        self.records.append(record)
        del self.records[:-RECORD_LIMIT]
        self.log.info("%s %s%s", request.method, target,
                      "" if record["signature"] is None else
                      " (signature %s)" % ("valid" if record["signature"]["valid"] else
                                           "refused: " + record["signature"]["reason"]))

        faults = self.faults
        if faults.get("silent"):
            await asyncio.sleep(SILENT_SECONDS)
        if faults.get("delay_ms"):
            await asyncio.sleep(int(faults["delay_ms"]) / 1000)
        if record["signature"] is not None and not record["signature"]["valid"]:
            answer = {"status": 401, "json": problem(401, "signature refused: " + record["signature"]["reason"],
                                                   "/drex/problems/invalid-signature")}
        elif record["signature"] is None and faults.get("require_signature"):
            answer = {"status": 401, "json": problem(401, "the request is not signed",
                                                   "/drex/problems/invalid-signature")}
        elif faults.get("status"):
            status = int(faults["status"])
            answer = {"status": status, "json": faults["error_body"] if "error_body" in faults else
                    problem(status, "fault switch")}
        else:
            answer = await self.responder.answer(record)
        if answer.get("no_answer"):
            await asyncio.sleep(SILENT_SECONDS)
        if answer.get("delay_ms"):
            await asyncio.sleep(int(answer["delay_ms"]) / 1000)
        return self.response(request, answer)

    def response(self, request, answer):
        if "raw" in answer:
            raw = answer["raw"]
            request.transport.write(raw.encode("latin-1") if isinstance(raw, str) else bytes(raw))
            request.transport.close()
            raise asyncio.CancelledError()
        status = int(answer.get("status", 200))
        headers = answer.get("headers") or []
        if isinstance(headers, dict):
            headers = list(headers.items())
        content_type = answer.get("content_type")
        if "json" in answer:
            body = json.dumps(answer["json"]).encode()
            content_type = content_type or "application/json"
        elif "body_b64" in answer:
            body = base64.b64decode(answer["body_b64"])
        else:
            body = str(answer.get("body", "")).encode()
        if self.faults.get("content_type"):
            content_type = self.faults["content_type"]
        response = web.Response(status=status, reason=answer.get("reason"), body=body)
        if content_type:
            response.headers["Content-Type"] = content_type
        else:
            response.headers.popall("Content-Type", None)
        for name, value in headers:
            response.headers.add(name, value)
        return response

    # ---- control ----

    def add_routes(self, routes, prefix):
        async def list_requests(request):
            after = int(request.query.get("since", 0))
            return json_response({"requests": [r for r in self.records if r["seq"] > after]})

        async def clear_requests(_request):
            self.records.clear()
            return json_response({"cleared": True})

        async def add_response(request):
            body = await read_json(request)
            try:
                self.responder.script(body)
            except ValueError as error:
                return json_response({"error": str(error)}, 400)
            return json_response({"scripted": True})

        async def list_responses(_request):
            return json_response({"responses": self.responder.listing()})

        async def clear_responses(_request):
            self.responder.table.clear()
            return json_response({"cleared": True})

        async def get_faults(_request):
            return json_response(self.faults)

        async def set_faults(request):
            self.faults.update(await read_json(request))
            return json_response(self.faults)

        async def clear_faults(_request):
            self.faults.clear()
            return json_response(self.faults)

        def settings_routes(path, get, reset):
            async def get_settings(_request):
                return json_response(get())

            async def merge_settings(request):
                get().update(await read_json(request))
                return json_response(get())

            async def reset_settings(_request):
                reset()
                return json_response(get())

            routes.add_get(prefix + path, get_settings)
            routes.add_post(prefix + path, merge_settings)
            routes.add_delete(prefix + path, reset_settings)

        async def get_configuration(_request):
            return json_response(self.configuration())

        async def merge_configuration(request):
            self.configuration_overrides.update(await read_json(request))
            return json_response(self.configuration())

        async def reset_configuration(_request):
            self.configuration_overrides.clear()
            return json_response(self.configuration())

        def reset_capabilities():
            self.v2_capabilities = dict(V2_CAPABILITIES)

        async def get_public_key(_request):
            return json_response(dict(self.public_key_switches, pem=self.public_key_pem))

        async def set_public_key(request):
            body = await read_json(request)
            if body.pop("new_key", False):
                self._new_public_key()
            self.public_key_switches.update(body)
            return json_response(dict(self.public_key_switches, pem=self.public_key_pem))

        async def clear_public_key(_request):
            self.public_key_switches.clear()
            return json_response({"pem": self.public_key_pem})

        routes.add_get(prefix + "/publish_key", get_public_key)
        routes.add_post(prefix + "/publish_key", set_public_key)
        routes.add_delete(prefix + "/publish_key", clear_public_key)
        routes.add_get(prefix + "/configuration", get_configuration)
        routes.add_post(prefix + "/configuration", merge_configuration)
        routes.add_delete(prefix + "/configuration", reset_configuration)
        settings_routes("/v2/capabilities", lambda: self.v2_capabilities, reset_capabilities)
        settings_routes("/v2/faults", lambda: self.v2_faults, self.v2_faults.clear)

        async def get_identity(_request):
            return json_response(self._v2_identity_state())

        async def merge_identity(request):
            self.v2_identity.update(await read_json(request))
            return json_response(self._v2_identity_state())

        async def reset_identity(_request):
            self._v2_identity_reset()
            return json_response(self._v2_identity_state())

        routes.add_get(prefix + "/v2/identity", get_identity)
        routes.add_post(prefix + "/v2/identity", merge_identity)
        routes.add_delete(prefix + "/v2/identity", reset_identity)
        routes.add_get(prefix + "/requests", list_requests)
        routes.add_delete(prefix + "/requests", clear_requests)
        routes.add_post(prefix + "/responses", add_response)
        routes.add_get(prefix + "/responses", list_responses)
        routes.add_delete(prefix + "/responses", clear_responses)
        routes.add_get(prefix + "/faults", get_faults)
        routes.add_post(prefix + "/faults", set_faults)
        routes.add_delete(prefix + "/faults", clear_faults)
        self.v3.add_routes(routes, prefix, json_response, read_json)
        self.sessions.add_routes(routes, prefix + "/sessions", json_response, read_json)
        self.machines.add_routes(routes, prefix + "/machine")


def create(stack):
    return Broker(stack)

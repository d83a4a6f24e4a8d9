"""Session brokering of the loopback broker, for fakes.broker: both protocol versions.

Written from what the broker does between a viewer and a sharer, not from the client's code.

Session tokens are JWTs (RS256, python3-jwt) signed with the broker's own key, whose public half "/publish/key"
answers. Claims of version 3: "vaz_session_id", "peer_source_id" (the viewer's peer id, the signer of the create
request), "peer_target_id" (the sharer's peer id), "user_id" (only when the "user_id" switch is set), "iat", "exp".
Claims of version 2: "vaz_session_id", "vaz_source_id" and "vaz_target_id" (the broker-given ids of the create
body), "iat", "exp".

Version 3, over HTTPS (signatures checked by fakes.broker before; an invalid one never gets here):
  POST /session                      signed by the viewer; body {"target_peer_id"} -> {"session_id",
                                     "session_token"}; a target peer id the broker does not know is 404
                                     "/drex/problems/peer-not-found"; the "incompatible_version" switch answers
                                     400 "/drex/problems/incompatible-version"
  POST /drex/message                 signed; "Request-Target" names the peer request ("POST /drex/kyt/peer/..."),
                                     "Zorv-Dst-Id" the peer's routing id (decimal). The broker relays the request
                                     over RPC to that peer as "<method> <target> HTTP/1.1" with the received head
                                     lines (less Host, Content-Length, Transfer-Encoding, Connection, Accept,
                                     Accept-Encoding, Expect, Request-Target and Zorv-Dst-Id), a Content-Length when
                                     there is a body, and the body; the peer's answer is the reply (status, its
                                     Content-Type, body). No such peer: 404; an RPC failure or no answer: 502.
  POST /session/<id>/relays          signed -> RelayServerList {"id": <id>, "relays": [{"url": <relay http base>}]}
                                     (the "relays" switch: a list of URLs handed out instead)
  POST /session/<id>/complete        signed -> 200
  POST /session/<id>/terminate       signed -> 200
Resolution of version 3 (fakes.broker_v3 "/drex/resolve") also finds every host registered by "PUT
/drex/peer/<id>/register" whose broker id ("Vaz-Id" of that answer) a Verify over the router has named since: its
alias is that broker id, its zorv_id the routing id of the verifying connection.

Version 2, over RPC (the router's broker; peer messages travel between the peers through the router):
  POST /session                      body {"vaz_source_id", "vaz_target_id"} -> {"session_id", "session_token"};
                                     an unknown target is 404
  POST /session/<id>/relays          "Vaz-Source-Id" -> RelayServerList as above, "application/json"
  POST /session/<id>/complete        -> 200
  POST /session/<id>/terminate       -> 200
Every broker id that "/drex/register" issues or that a Verify names resolves at the router to its connection.

Control routes (JSON), under /broker/sessions:
  GET    /broker/sessions           {"switches", "sessions": [{"id", "version", "source", "target", "token",
                                    "events": ["created", "relays", "completed", "terminated",
                                    "message <target> <status>" (version 3)]}], "named": {broker id: routing id}}
  POST   /broker/sessions           merge switches; DELETE resets switches and sessions
  POST   /broker/sessions/token     mint a token: {"version": 2 | 3, "claims": {...} (merged over the defaults of a
                                    new session id; a null value removes a claim), "lifetime": s (default 300),
                                    "issued_offset": s (iat moved by this, exp follows), "forge": true (signed with
                                    a key the broker never published)} -> {"token", "claims"}
  POST   /broker/sessions/send      the broker sends a peer request over RPC: {"peer": routing id, "method": "POST",
                                    "target": "/drex/kyt/peer/initiate", "headers": [[name, value]], "body": text,
                                    "sign": {"peer_id", "created_offset": s, "cert_not_before": s,
                                    "cert_not_after": s (validity of the signer's certificate from now, issued by
                                    the test CA for the peer id), "tamper": true (the signature made over
                                    another text)} (optional), "timeout_ms"} -> the router's answer record plus "request"
                                    (the text sent)
Switches: "incompatible_version" (false), "create_status", "relays_status", "complete_status",
"terminate_status", "message_status" (an answer of that status in place of the usual one), "relays" (list of
URLs), "user_id" (null), "token_lifetime" (300), "message_timeout_ms" (30000).
"""
import base64
import datetime
import hashlib
import json
import re
import time
import uuid

import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import NameOID

from fakes import httpsig

SESSION_ROUTE = re.compile(r"^/session/([^/]+)/(relays|complete|terminate)$")
SIGNED_HEADERS = ["(request-target)", "(created)", "(expires)", "vaz-peer-id", "vaz-peer-certificate"]
DROPPED = {"host", "content-length", "transfer-encoding", "connection", "accept", "accept-encoding", "expect",
           "request-target", "zorv-dst-id"}
DEFAULT_SWITCHES = {"incompatible_version": False, "relays": None, "user_id": None, "token_lifetime": 300,
                    "message_timeout_ms": 30000}


def key_id_of(der):
    return "u" + base64.urlsafe_b64encode(b"\x12\x20" + hashlib.sha256(der).digest()).rstrip(b"=").decode()


class Sessions:
    def __init__(self, broker):
        self.broker = broker
        self.stack = broker.stack
        self.log = broker.log
        self.forged_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.reset()

    def reset(self):
        self.switches = dict(DEFAULT_SWITCHES)
        self.sessions = {}
        self.named = {}

    # ---- helpers ----

    def router(self):
        return self.stack.services.get("router")

    def name_peer(self, vaz_id, connection_id):
        if not vaz_id or connection_id is None:
            return
        self.named[vaz_id] = connection_id
        router = self.router()
        if router is not None:
            router.names[vaz_id] = connection_id

    def observe_verify(self, record):
        ids = [v for n, v in record["headers"] if n.lower() == "vaz-id"]
        if len(ids) == 1:
            self.name_peer(ids[0], record.get("peer"))
        return None

    def peers(self):
        """The hosts the broker can resolve by themselves: registered by version 3 and verified over the router."""
        v3 = self.broker.v3
        found = []
        for registration in v3.kept["registrations"]:
            if "server_type" not in (registration.get("body") or {}):
                continue
            vaz_id = v3.settings.get("vaz_id") or "host-" + registration["peer_id"]
            if vaz_id in self.named:
                found.append({"alias": vaz_id, "peer_id": registration["peer_id"], "zorv_id": self.named[vaz_id]})
        return found

    @staticmethod
    def header(record, name):
        values = [v for n, v in record["headers"] if n.lower() == name]
        return values[0] if len(values) == 1 else None

    @staticmethod
    def body_json(record):
        try:
            return json.loads(base64.b64decode(record["body_b64"]) or b"null")
        except ValueError:
            return None

    def problem(self, status, detail, kind=None):
        return {"status": status, "json": self.broker.problem(status, detail, kind)}

    def switched(self, name):
        status = self.switches.get(name)
        return self.problem(int(status), "fault switch %s" % name) if status else None

    def token(self, version, claims, lifetime=None, issued_offset=0, forge=False):
        now = int(time.time()) + int(self.broker.faults.get("clock_offset", 0)) + int(issued_offset)
        lifetime = int(self.switches.get("token_lifetime", 300) if lifetime is None else lifetime)
        full = {"vaz_session_id": str(uuid.uuid4())}
        if version >= 3:
            full.update({"peer_source_id": str(uuid.uuid4()), "peer_target_id": str(uuid.uuid4())})
        else:
            full.update({"vaz_source_id": "", "vaz_target_id": ""})
        full.update({"iat": now, "exp": now + lifetime})
        for name, value in claims.items():
            if value is None:
                full.pop(name, None)
            else:
                full[name] = value
        key = self.forged_key if forge else self.broker.private_key
        return jwt.encode(full, key, algorithm="RS256"), full

    def new_session(self, version, source, target, claims):
        session_id = str(uuid.uuid4())
        claims = dict(claims, vaz_session_id=session_id)
        token, _ = self.token(version, claims)
        self.sessions[session_id] = {"id": session_id, "version": version, "source": source, "target": target,
                                     "token": token, "events": ["created"]}
        self.log.info("session %s (version %d) from %s to %s", session_id, version, source, target)
        return {"status": 200, "json": {"session_id": session_id, "session_token": token}}

    def relay_list(self, session_id):
        urls = self.switches.get("relays")
        if urls is None:
            relay = self.stack.services.get("relay")
            urls = ["http://127.0.0.1:%d" % relay.ports["http"]] if relay is not None and relay.ports.get("http") \
                else []
        return {"id": session_id, "relays": [{"url": url} for url in urls]}

    def session_call(self, session_id, action):
        session = self.sessions.get(session_id)
        if session is None:
            return self.problem(404, "no session %s" % session_id, "/drex/problems/session-not-found")
        session["events"].append({"relays": "relays", "complete": "completed", "terminate": "terminated"}[action])
        refused = self.switched(action + "_status")
        if refused:
            return refused
        if action == "relays":
            return {"status": 200, "json": self.relay_list(session_id)}
        return {"status": 200, "body": ""}

    # ---- version 3 (HTTPS) ----

    async def answer_v3(self, record):
        method, path = record["method"], record["path"]
        if method != "POST":
            return None
        if path == "/session":
            return self.create_v3(record)
        if path == "/drex/message":
            return await self.message_v3(record)
        match = SESSION_ROUTE.match(path)
        if match:
            if record["signature"] is None:
                return self.problem(401, "session calls must be signed", "/drex/problems/invalid-signature")
            return self.session_call(match.group(1), match.group(2))
        return None

    def create_v3(self, record):
        if record["signature"] is None:
            return self.problem(401, "session creation must be signed", "/drex/problems/invalid-signature")
        if self.switches.get("incompatible_version"):
            return self.problem(400, "this broker creates sessions of version 2 only",
                                "/drex/problems/incompatible-version")
        refused = self.switched("create_status")
        if refused:
            return refused
        body = self.body_json(record)
        if not isinstance(body, dict) or set(body) != {"target_peer_id"} or not isinstance(body["target_peer_id"],
                                                                                           str):
            return self.problem(400, "the body is not {\"target_peer_id\": id}")
        target = body["target_peer_id"]
        known = [p["peer_id"] for p in self.broker.v3.settings["peers"] + self.peers()]
        if target not in known:
            return self.problem(404, "no peer %s" % target, "/drex/problems/peer-not-found")
        source = record["signature"]["peer_id"]
        claims = {"peer_source_id": source, "peer_target_id": target}
        if self.switches.get("user_id") is not None:
            claims["user_id"] = self.switches["user_id"]
        return self.new_session(3, source, target, claims)

    async def message_v3(self, record):
        if record["signature"] is None:
            return self.problem(401, "messages must be signed", "/drex/problems/invalid-signature")
        refused = self.switched("message_status")
        if refused:
            return refused
        request_target = self.header(record, "request-target")
        destination = self.header(record, "zorv-dst-id")
        if not request_target or " " not in request_target or not destination or not destination.isdigit():
            return self.problem(400, "Request-Target or Zorv-Dst-Id is missing")
        method, target = request_target.split(" ", 1)
        body = base64.b64decode(record["body_b64"])
        lines = ["%s %s HTTP/1.1" % (method.upper(), target)]
        lines += ["%s: %s" % (n, v) for n, v in record["headers"] if n.lower() not in DROPPED]
        if body:
            lines.append("Content-Length: %d" % len(body))
        text = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
        session = self.sessions.get(self.header(record, "vaz-session-id") or "")
        router = self.router()
        result = None if router is None else await router.broker_send(
            int(destination), text, int(self.switches.get("message_timeout_ms", 30000)))
        if result is None:
            return self.problem(404, "no peer 0x%X" % int(destination), "/drex/problems/peer-not-found")
        if result.get("timeout") or result.get("dropped") or result.get("rpc_status"):
            status = 502
            answer = self.problem(502, "the peer did not answer: %s" % json.dumps(result))
        else:
            answer = self.peer_answer(base64.b64decode(result["response_b64"]))
            status = answer["status"]
        if session is not None:
            session["events"].append("message %s %d" % (target, status))
        return answer

    def peer_answer(self, data):
        from fakes.zorv_router import parse_http
        parsed = parse_http(data)
        if parsed is None or len(parsed[0]) < 2 or not parsed[0][1].isdigit():
            return self.problem(502, "the peer's answer is no HTTP response")
        start, headers, body = parsed
        content_type = [v for n, v in headers if n.lower() == "content-type"]
        lengths = [v for n, v in headers if n.lower() == "content-length"]
        if lengths and lengths[0].isdigit():
            body = body[:int(lengths[0])]
        return {"status": int(start[1]), "body_b64": base64.b64encode(body).decode(),
                "content_type": content_type[0] if content_type else None}

    # ---- version 2 (RPC) ----

    def answer_v2(self, record):
        method, path = record["method"], record["path"]
        if method != "POST":
            return None
        if path == "/session":
            refused = self.switched("create_status")
            if refused:
                return refused
            body = self.body_json(record)
            if not isinstance(body, dict) or not isinstance(body.get("vaz_source_id"), str) \
                    or not isinstance(body.get("vaz_target_id"), str):
                return self.problem(400, "the body is not {\"vaz_source_id\", \"vaz_target_id\"}")
            if body["vaz_target_id"] not in self.named:
                return self.problem(404, "no peer %s" % body["vaz_target_id"], "/drex/problems/peer-not-found")
            return self.new_session(2, body["vaz_source_id"], body["vaz_target_id"],
                                    {"vaz_source_id": body["vaz_source_id"], "vaz_target_id": body["vaz_target_id"]})
        match = SESSION_ROUTE.match(path or "")
        if match:
            if not self.header(record, "vaz-source-id"):
                return self.problem(400, "Vaz-Source-Id is missing")
            return self.session_call(match.group(1), match.group(2))
        return None

    # ---- the broker's own requests to a peer ----

    def signer_certificate(self, peer_id, not_before, not_after):
        ca = self.stack.ca
        ca_key = serialization.load_pem_private_key(open(ca.ca_key, "rb").read(), None)
        ca_cert = x509.load_pem_x509_certificate(open(ca.ca_pem, "rb").read())
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = (x509.CertificateBuilder()
                       .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, peer_id)]))
                       .issuer_name(ca_cert.subject).public_key(key.public_key())
                       .serial_number(x509.random_serial_number())
                       .not_valid_before(now + datetime.timedelta(seconds=not_before))
                       .not_valid_after(now + datetime.timedelta(seconds=not_after))
                       .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                       .sign(ca_key, hashes.SHA256()))
        return key, certificate.public_bytes(serialization.Encoding.DER)

    def build_request(self, spec):
        method = str(spec.get("method", "POST")).upper()
        target = str(spec.get("target", "/drex/kyt/peer/initiate"))
        headers = [(str(n), str(v)) for n, v in spec.get("headers") or []]
        body = str(spec.get("body", "")).encode()
        sign = spec.get("sign")
        if sign:
            peer_id = str(sign["peer_id"])
            key, der = self.signer_certificate(peer_id, int(sign.get("cert_not_before", -60)),
                                               int(sign.get("cert_not_after", 3600)))
            created = int(time.time()) + int(sign.get("created_offset", 0))
            signed = [("Vaz-Peer-Certificate", base64.b64encode(der).decode()), ("Vaz-Peer-Id", peer_id)]
            text = httpsig.signing_string((method, target, signed), SIGNED_HEADERS, created, created + 60)
            signed_text = text + ("\n" if sign.get("tamper") else "")
            signature = key.sign(signed_text.encode(), padding.PKCS1v15(), hashes.SHA256())
            value = httpsig.header_value(key_id_of(der), "rsa-sha256", created, created + 60, SIGNED_HEADERS,
                                         signature, True)
            headers = signed + [("Authorization", value)] + headers
        lines = ["%s %s HTTP/1.1" % (method, target)] + ["%s: %s" % h for h in headers]
        if body:
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    # ---- control ----

    def state(self):
        return {"switches": self.switches, "sessions": list(self.sessions.values()), "named": self.named}

    def add_routes(self, routes, prefix, json_response, read_json):
        async def get_state(_request):
            return json_response(self.state())

        async def merge(request):
            self.switches.update(await read_json(request))
            return json_response(self.state())

        async def reset(_request):
            self.reset()
            return json_response(self.state())

        async def mint(request):
            body = await read_json(request)
            token, claims = self.token(int(body.get("version", 3)), body.get("claims") or {}, body.get("lifetime"),
                                       int(body.get("issued_offset", 0)), bool(body.get("forge")))
            return json_response({"token": token, "claims": claims})

        async def send(request):
            body = await read_json(request)
            router = self.router()
            if router is None:
                return json_response({"error": "no router in the stack"}, 404)
            try:
                text = self.build_request(body)
            except (KeyError, ValueError, TypeError) as error:
                return json_response({"error": "bad request: %s" % error}, 400)
            result = await router.broker_send(int(body["peer"]), text, int(body.get("timeout_ms", 20000)))
            if result is None:
                return json_response({"error": "no such peer"}, 404)
            return json_response(dict(result, request=text.decode("utf-8", "replace")),
                                 504 if result.get("timeout") or result.get("dropped") else 200)

        routes.add_get(prefix, get_state)
        routes.add_post(prefix, merge)
        routes.add_delete(prefix, reset)
        routes.add_post(prefix + "/token", mint)
        routes.add_post(prefix + "/send", send)

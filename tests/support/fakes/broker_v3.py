"""The broker's HTTP API of version 3 (sessions aside) and the PKI service's signing endpoint, for fakes.broker.

Answered when no scripted answer matches (a scripted answer therefore overrides a route); signatures have been
checked by fakes.broker before (an invalid one never gets here). Written from what the broker does, not from the
client's code:

  POST /drex/capabilities          body {"vaz_version": n} as application/json -> {"vaz_version", "login_required",
                                   "unix_timestamp" (the broker's clock: the "clock_offset" fault moves it),
                                   "branding_url", "branding_hash" when branding is set}
  POST /drex/resolve               signed; body exactly one of {"alias"}, {"peer_id"}, {"zorv_id"} -> {"peer_id",
                                   "zorv_id"} of a known peer ("peers", then the verified hosts of fakes.sessions),
                                   else 404 with a problem-details body (status 404)
  POST /drex/peer/<id>/request     unsigned, empty body -> {"provider_token"}; an id in use (taken, or issued
                                   before) is 409 "/drex/problems/resource-already-exists"
  POST /drex/peer/<id>/renew       signed by <id> -> {"provider_token"}
  PUT  /drex/peer/<id>/register    signed by <id>; "Vaz-Version" header; body {"machine_name", "client_type"} or
                                   {"machine_name", "server_type", ["user_domain", "user_dns_domain"]} -> 200; the
                                   host form answers the headers "Vaz-Id" and "Pop-Token"
  POST /grell/sign, POST /sign     (the PKI at the published "grell_uri", and at the root for callers given the
                                   broker's own address as the PKI's) "Authorization: Bearer <provider token>" (one use, bound to its peer id),
                                   "Content-Type: application/pkcs10", "Accept: application/pkix-cert-base64", the DER
                                   of a PKCS#10 request whose signature holds and whose common name is the token's
                                   peer id -> the certificate issued by the test CA (the request's subject and key,
                                   validity "cert_not_before" .. "cert_not_after" seconds from now), standard base64
                                   of its DER as application/pkix-cert-base64

Settings (GET /broker/v3 reads them with what the API keeps; POST merges; DELETE resets):
  "vaz_version" (3), "login_required" (false), "branding": null | {"url", "hash"},
  "peers": [{"alias", "peer_id", "zorv_id"}] (resolvable), "taken": [peer ids in use],
  "cert_not_before" (-60), "cert_not_after" (86400), "vaz_id" (the host's broker id, default "host-<peer id>"),
  "omit_vaz_id", "omit_pop_token" (false), "refuse_csr" (false: true answers /sign with 400),
  "sign_reply_suffix" ("": text appended to the base64 reply, e.g. a line break).
Kept: "issued" [{"peer_id", "kind": "request" | "renew"}], "registrations" [{"peer_id", "vaz_version", "body"}],
"certificates" [{"peer_id", "subject", "pem"}], "pop_tokens" {peer id: token}.
"""
import base64
import datetime
import json
import re
import secrets

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.x509.oid import NameOID

DEFAULTS = {"vaz_version": 3, "login_required": False, "branding": None, "peers": [], "taken": [],
            "cert_not_before": -60, "cert_not_after": 86400, "vaz_id": None, "omit_vaz_id": False,
            "omit_pop_token": False, "refuse_csr": False, "sign_reply_suffix": ""}

PEER_ROUTE = re.compile(r"^/drex/peer/([^/]+)/(request|renew|register)$")


class BrokerV3:
    def __init__(self, broker):
        self.broker = broker
        self.reset()

    def reset(self):
        self.settings = json.loads(json.dumps(DEFAULTS))
        self.tokens = {}  # provider token -> peer id
        self.known_ids = set()
        self.kept = {"issued": [], "registrations": [], "certificates": [], "pop_tokens": {}}

    def state(self):
        return dict(self.settings, **self.kept)

    # ---- helpers ----

    def problem(self, status, detail, kind=None):
        return {"status": status, "json": self.broker.problem(status, detail, kind)}

    @staticmethod
    def header(record, name):
        values = [v for n, v in record["headers"] if n.lower() == name]
        return values[0] if len(values) == 1 else None

    @staticmethod
    def body_json(record):
        try:
            return json.loads(record["body"]) if record["body"] else None
        except ValueError:
            return None

    def signed_by(self, record, peer_id):
        signature = record["signature"]
        return signature is not None and signature["valid"] and signature["peer_id"] == peer_id

    def new_token(self, peer_id, kind):
        token = secrets.token_urlsafe(24)
        self.tokens[token] = peer_id
        self.kept["issued"].append({"peer_id": peer_id, "kind": kind})
        return {"status": 200, "json": {"provider_token": token}}

    # ---- routes ----

    def answer(self, record):
        method, path = record["method"], record["path"]
        if method == "POST" and path == "/drex/capabilities":
            return self.capabilities(record)
        if method == "POST" and path == "/drex/resolve":
            return self.resolve(record)
        if method == "POST" and path in ("/sign", "/grell/sign"):
            return self.sign(record)
        match = PEER_ROUTE.match(path)
        if match:
            peer_id, action = match.group(1), match.group(2)
            if action == "request" and method == "POST":
                return self.request_peer(record, peer_id)
            if action == "renew" and method == "POST":
                return self.renew_peer(record, peer_id)
            if action == "register" and method == "PUT":
                return self.register(record, peer_id)
        return None

    def capabilities(self, record):
        if (self.header(record, "content-type") or "") != "application/json":
            return self.problem(415, "capabilities want application/json")
        body = self.body_json(record)
        if not isinstance(body, dict) or set(body) != {"vaz_version"} or type(body["vaz_version"]) is not int:
            return self.problem(400, "the body is not {\"vaz_version\": n}")
        reply = {"vaz_version": self.settings["vaz_version"], "login_required": self.settings["login_required"],
                 "unix_timestamp": self.broker.broker_time()}
        branding = self.settings.get("branding")
        if branding:
            reply["branding_url"] = branding["url"]
            reply["branding_hash"] = branding["hash"]
        return {"status": 200, "json": reply}

    def resolve(self, record):
        if record["signature"] is None:
            return self.problem(401, "resolve must be signed", "/drex/problems/invalid-signature")
        body = self.body_json(record)
        if not isinstance(body, dict) or len(body) != 1 or next(iter(body)) not in ("alias", "peer_id", "zorv_id"):
            return self.problem(400, "the body names no target")
        key, value = next(iter(body.items()))
        for peer in self.settings["peers"] + self.broker.sessions.peers():
            if peer.get(key) == value:
                return {"status": 200, "json": {"peer_id": peer["peer_id"], "zorv_id": peer["zorv_id"]}}
        return self.problem(404, "no peer %s=%r" % (key, value), "/drex/problems/peer-not-found")

    def request_peer(self, record, peer_id):
        if record["body"]:
            return self.problem(400, "the request carries a body")
        if peer_id in self.settings["taken"] or peer_id in self.known_ids:
            return self.problem(409, "peer id %s is in use" % peer_id, "/drex/problems/resource-already-exists")
        self.known_ids.add(peer_id)
        return self.new_token(peer_id, "request")

    def renew_peer(self, record, peer_id):
        if not self.signed_by(record, peer_id):
            return self.problem(403, "renewal must be signed by %s" % peer_id)
        return self.new_token(peer_id, "renew")

    def register(self, record, peer_id):
        if not self.signed_by(record, peer_id):
            return self.problem(403, "registration must be signed by %s" % peer_id)
        version = self.header(record, "vaz-version")
        if version is None or not version.isdigit():
            return self.problem(400, "Vaz-Version is missing")
        body = self.body_json(record)
        host_keys = {"machine_name", "server_type"}
        if not isinstance(body, dict) or not isinstance(body.get("machine_name"), str):
            return self.problem(400, "the body is no registration")
        if "client_type" in body:
            # The types are written capitalised ("Desktop", "Standalone"); the broker reads them in any case.
            if set(body) != {"machine_name", "client_type"} or str(body["client_type"]).lower() not in (
                    "desktop", "mobile", "browser"):
                return self.problem(400, "bad client registration")
            host = False
        elif set(body) in (host_keys, host_keys | {"user_domain", "user_dns_domain"}):
            if str(body["server_type"]).lower() not in ("unattended", "standalone"):
                return self.problem(400, "bad server type")
            host = True
        else:
            return self.problem(400, "bad registration")
        self.kept["registrations"].append({"peer_id": peer_id, "vaz_version": int(version), "body": body})
        headers = []
        if host:
            if not self.settings["omit_vaz_id"]:
                headers.append(["Vaz-Id", self.settings["vaz_id"] or "host-" + peer_id])
            if not self.settings["omit_pop_token"]:
                token = secrets.token_urlsafe(18)
                self.kept["pop_tokens"][peer_id] = token
                headers.append(["Pop-Token", token])
        return {"status": 200, "body": "", "headers": headers}

    def sign(self, record):
        authorization = self.header(record, "authorization") or ""
        if not authorization.startswith("Bearer "):
            return self.problem(401, "no provider token")
        peer_id = self.tokens.pop(authorization[len("Bearer "):], None)
        if peer_id is None:
            return self.problem(403, "unknown provider token")
        if self.header(record, "content-type") != "application/pkcs10":
            return self.problem(415, "want application/pkcs10")
        if self.header(record, "accept") != "application/pkix-cert-base64":
            return self.problem(406, "want to answer application/pkix-cert-base64")
        if self.settings["refuse_csr"]:
            return self.problem(400, "certification request refused", "/drex/problems/bad-csr")
        try:
            csr = x509.load_der_x509_csr(base64.b64decode(record["body_b64"]))
        except ValueError as error:
            return self.problem(400, "no PKCS#10 request: %s" % error)
        names = csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        if not csr.is_signature_valid or len(names) != 1 or names[0].value != peer_id:
            return self.problem(400, "request not signed by its key or not for %s" % peer_id)
        ca_key = serialization.load_pem_private_key(open(self.broker.stack.ca.ca_key, "rb").read(), None)
        ca_cert = x509.load_pem_x509_certificate(open(self.broker.stack.ca.ca_pem, "rb").read())
        now = datetime.datetime.utcnow()
        certificate = (x509.CertificateBuilder()
                       .subject_name(csr.subject)
                       .issuer_name(ca_cert.subject)
                       .public_key(csr.public_key())
                       .serial_number(x509.random_serial_number())
                       .not_valid_before(now + datetime.timedelta(seconds=int(self.settings["cert_not_before"])))
                       .not_valid_after(now + datetime.timedelta(seconds=int(self.settings["cert_not_after"])))
                       .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                       .sign(ca_key, hashes.SHA256()))
        der = certificate.public_bytes(serialization.Encoding.DER)
        pem = certificate.public_bytes(serialization.Encoding.PEM).decode()
        self.kept["certificates"].append({"peer_id": peer_id, "subject": csr.subject.rfc4514_string(), "pem": pem})
        text = base64.b64encode(der).decode() + str(self.settings["sign_reply_suffix"])
        return {"status": 200, "body": text, "content_type": "application/pkix-cert-base64"}

    # ---- control ----

    def add_routes(self, routes, prefix, json_response, read_json):
        async def get_state(_request):
            return json_response(self.state())

        async def set_state(request):
            self.settings.update(await read_json(request))
            return json_response(self.state())

        async def reset_state(_request):
            self.reset()
            return json_response(self.state())

        routes.add_get(prefix + "/v3", get_state)
        routes.add_post(prefix + "/v3", set_state)
        routes.add_delete(prefix + "/v3", reset_state)

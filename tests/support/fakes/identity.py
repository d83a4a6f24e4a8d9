"""The identity server Sarvo as the application's OAuth client expects it, over HTTPS on 127.0.0.1.

Base URL: https://127.0.0.1:<port> (the port file's "identity": {"https": port}). Routes, by the names that the
fault switches use:

  openid     GET  /openid/.well-known/openid-configuration   issuer and the three endpoints below
  device     POST /auth/device-authorization   form client_id, scope, auth_type, prompt -> device_code,
                                               user_code, verification_uri, expires_in, interval
  token      POST /openid/token (the configuration's token endpoint) and POST /auth/token: the device-code grant
             (400 "authorization_pending", "slow_down", "expired_token", "access_denied", "invalid_grant"; 200 a
             new token each time once approved, also to renew it later) and, at /auth/token only as route "login",
             the authorization-code grant, whose code_verifier must hash (S256) to the challenge of its code
  userinfo   GET  /openid/userinfo             Bearer token -> sub, username, name
  logout     POST /auth/device-logout?code=C   ends the device login of C
  chain      GET  /pki/chain                   the PKI's CA chain (issuing CA, then root), PEM
  service    POST /service                     Bearer device token, JSON client_id, app_id "drex-unattended",
                                               unique_id, csr (CN = unique_id) -> {"certificate": PEM}
  authorize  GET  /openid/authorize            PKCE S256 challenge and a JWT assertion signed with the service
                                               key of the certificate issued by /service -> {"auth_code"}

Form bodies and the queries of "authorize" and "logout" are read as application/x-www-form-urlencoded text, strictly:
every pair is name=value, names and values hold only letters, digits, "*-._~", "+" (a space) and %XX escapes, and no
name repeats; anything else (a raw space, "&" or "=" inside a value) is answered 400 "invalid_request" with the
error_description "not form-encoded". The PKCE code verifier must follow RFC 7636 4.1 (43 to 128 characters of
A-Z a-z 0-9 "-._~"; otherwise 400 "invalid_request", "code_verifier must be 43 to 128 unreserved characters",
checked before the code) and the challenge must be 43 characters of base64url (the S256 digest's length).

Every token is a JWT (RS256, PyJWT) with "iat" and "exp"; the assertion is checked with PyJWT and
python3-cryptography against the issued certificate: "kid" "pub_rsa_<uid>", "x5t" its SHA-1 thumbprint, issuer and
audience the base URL, "sub" and "uid" the unique id, "exp" - "iat" = 60.

Control routes (plain HTTP on the stack's control port, JSON):
  POST /identity/approve  {"device_code" | "user_code", "username"?}      the user signed in
  POST /identity/deny     {"device_code" | "user_code"}                   the user refused
  POST /identity/expire   {"device_code" | "user_code"}                   the code ran out
  POST /identity/script   {"device_code", "answers": ["slow_down", ...]}  the next polls' answers, in order
  POST /identity/config   {"interval": n | null (left out), "token_lifetime": s, "username": text,
                           "device_code_suffix": text, "chain": "swap"}
                          the suffix is appended to every new device code (characters that need escaping);
                          "swap" makes a new PKI (new chain)
  POST /identity/fault    {"route", "status"?, "body"?, "content_type"?, "delay"?, "count"?}
                          the next "count" (default every) requests of the route get that answer, after
                          "delay" seconds; only "delay" given: the real answer, late. {"route"} alone clears it.
  GET  /identity/requests [{"route", "method", "path", "query", "headers", "body", "status"}] in arrival order
  GET  /identity/state    {"base", "devices": {code: {...}}, "services": [unique ids], "codes": n}
  POST /identity/reset    forgets faults, requests, device codes and issued certificates; keeps the PKI

Run alone: PYTHONPATH=tests/support /usr/bin/python3 -m fakes.stack --services identity --folder DIR --port-file F
"""
import asyncio
import base64
import datetime
import hashlib
import json
import re
import secrets
import time
import urllib.parse

import jwt
from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import NameOID

from fakes.https_service import HttpsService

_FORM_TEXT = re.compile(r"(?:[A-Za-z0-9*\-._~+]|%[0-9A-Fa-f]{2})*")
_VERIFIER = re.compile(r"[A-Za-z0-9\-._~]{43,128}")
_CHALLENGE = re.compile(r"[A-Za-z0-9_\-]{43}")
NOT_FORM = "not form-encoded"


def parse_form(text):
    """The pairs of strictly form-encoded text as a dict, or None (see the module docstring)."""
    if text == "":
        return {}
    form = {}
    for part in text.split("&"):
        pieces = part.split("=")
        if len(pieces) != 2 or not pieces[0] or not all(_FORM_TEXT.fullmatch(p) for p in pieces):
            return None
        name, value = (urllib.parse.unquote_plus(p, errors="strict") for p in pieces)
        if name in form:
            return None
        form[name] = value
    return form


ROUTES = ("openid", "device", "token", "login", "userinfo", "logout", "chain", "service", "authorize")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Sarvo Test PKI"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def _ca_certificate(subject_key, subject, issuer_key, issuer, path_length):
    now = datetime.datetime.utcnow()
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
            .public_key(subject_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=path_length), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False),
                           critical=True)
            .sign(issuer_key, hashes.SHA256()))


class Pki:
    """A root and an issuing CA; the chain file lists the issuing CA first."""

    def __init__(self):
        root_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.issuer_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        root = _ca_certificate(root_key, _name("Sarvo Test Root"), root_key, _name("Sarvo Test Root"), 1)
        self.issuer = _ca_certificate(self.issuer_key, _name("Sarvo Test Issuing CA"), root_key,
                                      _name("Sarvo Test Root"), 0)
        self.chain_pem = (self.issuer.public_bytes(serialization.Encoding.PEM) +
                          root.public_bytes(serialization.Encoding.PEM)).decode()

    def issue(self, csr, common_name):
        now = datetime.datetime.utcnow()
        return (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,
                                                                                      common_name)]))
                .issuer_name(self.issuer.subject).public_key(csr.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=365))
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .sign(self.issuer_key, hashes.SHA256()))


class IdentityService(HttpsService):
    name = "identity"

    def __init__(self, stack):
        self.stack = stack
        self.log = stack.logger("identity")
        self.token_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.pki = Pki()
        self.base = ""
        self.runner = None
        self.port = 0
        self.reset()

    def reset(self):
        self.faults = {}
        self.requests = []
        self.devices = {}       # device_code -> state
        self.services = {}      # unique id -> issued certificate
        self.codes = {}         # auth_code -> {challenge, client_id, uid}
        self.settings = {"interval": 1, "token_lifetime": 3600, "username": "test.user", "device_code_suffix": ""}

    # ---- helpers ----

    def token(self, subject, kind, client_id, scope, username):
        now = int(time.time())
        claims = {"iss": self.base, "sub": subject, "client_id": client_id, "scope": scope, "typ": kind,
                  "username": username, "jti": secrets.token_hex(8), "iat": now,
                  "exp": now + int(self.settings["token_lifetime"])}
        return jwt.encode(claims, self.token_key, algorithm="RS256")

    def bearer_claims(self, request, kind=None):
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None
        try:
            claims = jwt.decode(header[len("Bearer "):], self.token_key.public_key(), algorithms=["RS256"],
                                options={"verify_aud": False, "require": ["exp"]})
        except jwt.PyJWTError:
            return None
        if kind and claims.get("typ") != kind:
            return None
        return claims

    def find_device(self, body):
        if body.get("device_code") in self.devices:
            return self.devices[body["device_code"]]
        for device in self.devices.values():
            if body.get("user_code") and device["user_code"] == body.get("user_code"):
                return device
        return None

    def form(self, text):
        try:
            form = parse_form(text)
        except UnicodeDecodeError:
            form = None
        if form is None:
            self.log.info("refused as not form-encoded: %r", text[:200])
        return form

    @staticmethod
    def reply(status, document):
        return web.json_response(document, status=status)

    # ---- the server ----

    def routes(self):
        return [
            ("openid", "GET", "/openid/.well-known/openid-configuration", self.openid),
            ("device", "POST", "/auth/device-authorization", self.device_authorization),
            ("token", "POST", "/openid/token", self.token_endpoint),
            ("token", "POST", "/auth/token", self.token_endpoint),
            ("userinfo", "GET", "/openid/userinfo", self.userinfo),
            ("logout", "POST", "/auth/device-logout", self.logout),
            ("chain", "GET", "/pki/chain", self.chain),
            ("service", "POST", "/service", self.service_certificate),
            ("authorize", "GET", "/openid/authorize", self.authorize),
        ]

    def wrap(self, route, handler):
        async def run(request):
            body = await request.read()
            text = body.decode("utf-8", "replace")
            name = route
            if route == "token" and request.path == "/auth/token" and \
                    urllib.parse.parse_qs(text).get("grant_type") == ["authorization_code"]:
                name = "login"
            entry = {"route": name, "method": request.method, "path": request.path,
                     "query": dict(request.query), "headers": dict(request.headers), "body": text, "status": 0}
            self.requests.append(entry)
            fault = self.faults.get(name)
            if fault:
                if fault.get("count") is not None:
                    fault["count"] -= 1
                    if fault["count"] <= 0:
                        del self.faults[name]
                if fault.get("delay"):
                    await asyncio.sleep(float(fault["delay"]))
                if "status" in fault or "body" in fault or "content_type" in fault:
                    entry["status"] = int(fault.get("status", 200))
                    return web.Response(status=entry["status"], text=fault.get("body", ""),
                                        content_type=fault.get("content_type", "application/json"))
            response = await handler(request, text)
            entry["status"] = response.status
            self.log.info("%s %s (%s) -> %d", request.method, request.path, name, response.status)
            return response
        return run

    async def openid(self, request, text):
        return self.reply(200, {
            "issuer": self.base,
            "authorization_endpoint": self.base + "/openid/authorize",
            "token_endpoint": self.base + "/openid/token",
            "userinfo_endpoint": self.base + "/openid/userinfo",
            "device_authorization_endpoint": self.base + "/auth/device-authorization",
            "grant_types_supported": ["urn:ietf:params:oauth:grant-type:device_code", "authorization_code"],
            "code_challenge_methods_supported": ["S256"],
        })

    async def device_authorization(self, request, text):
        if request.content_type != "application/x-www-form-urlencoded":
            return self.reply(415, {"error": "invalid_request", "error_description": "form content expected"})
        form = self.form(text)
        if form is None:
            return self.reply(400, {"error": "invalid_request", "error_description": NOT_FORM})
        client_id = form.get("client_id", "")
        scope = form.get("scope", "")
        if not client_id or not scope:
            return self.reply(400, {"error": "invalid_request", "error_description": "client_id and scope"})
        code = secrets.token_urlsafe(24) + self.settings["device_code_suffix"]
        user_code = "%04d-%04d" % (secrets.randbelow(10000), secrets.randbelow(10000))
        device = {"device_code": code, "user_code": user_code, "client_id": client_id, "scope": scope,
                  "state": "pending", "answers": [], "polls": 0, "username": None, "issued": 0,
                  "expires": time.time() + 600}
        self.devices[code] = device
        document = {"device_code": code, "user_code": user_code,
                    "verification_uri": self.base + "/device",
                    "verification_uri_complete": self.base + "/device?user_code=" + user_code,
                    "expires_in": 600}
        if self.settings["interval"] is not None:
            document["interval"] = self.settings["interval"]
        return self.reply(200, document)

    async def token_endpoint(self, request, text):
        if request.content_type != "application/x-www-form-urlencoded":
            return self.reply(400, {"error": "invalid_request", "error_description": "form content expected"})
        form = self.form(text)
        if form is None:
            return self.reply(400, {"error": "invalid_request", "error_description": NOT_FORM})
        grant = form.get("grant_type")
        if grant == "urn:ietf:params:oauth:grant-type:device_code":
            return self.device_grant(form)
        if grant == "authorization_code" and request.path == "/auth/token":
            return self.code_grant(form)
        return self.reply(400, {"error": "unsupported_grant_type"})

    def device_grant(self, form):
        device = self.devices.get(form.get("device_code", ""))
        if not device or device["state"] == "logged_out":
            return self.reply(400, {"error": "invalid_grant", "error_description": "unknown device code"})
        if device["client_id"] != form.get("client_id"):
            return self.reply(400, {"error": "invalid_client"})
        device["polls"] += 1
        if device["answers"]:
            return self.reply(400, {"error": device["answers"].pop(0)})
        if device["state"] == "pending" and time.time() > device["expires"]:
            device["state"] = "expired"
        if device["state"] == "pending":
            return self.reply(400, {"error": "authorization_pending"})
        if device["state"] == "expired":
            return self.reply(400, {"error": "expired_token"})
        if device["state"] == "denied":
            return self.reply(400, {"error": "access_denied"})
        device["issued"] += 1
        access = self.token(device["username"], "device", device["client_id"], device["scope"], device["username"])
        return self.reply(200, {"access_token": access, "token_type": "Bearer",
                                "expires_in": int(self.settings["token_lifetime"]),
                                "refresh_token": secrets.token_urlsafe(32), "id_token": access,
                                "scope": device["scope"]})

    def code_grant(self, form):
        verifier = form.get("code_verifier", "")
        if not _VERIFIER.fullmatch(verifier):
            return self.reply(400, {"error": "invalid_request",
                                    "error_description": "code_verifier must be 43 to 128 unreserved characters"})
        entry = self.codes.pop(form.get("code", ""), None)
        if not entry:
            return self.reply(400, {"error": "invalid_grant", "error_description": "unknown or used code"})
        if b64url(hashlib.sha256(verifier.encode()).digest()) != entry["challenge"]:
            return self.reply(400, {"error": "invalid_grant", "error_description": "code verifier mismatch"})
        if entry["client_id"] != form.get("client_id"):
            return self.reply(400, {"error": "invalid_client", "error_description": "client mismatch"})
        access = self.token(entry["uid"], "service", entry["client_id"], entry["scope"], "sarvo")
        return self.reply(200, {"access_token": access, "token_type": "Bearer",
                                "expires_in": int(self.settings["token_lifetime"])})

    async def userinfo(self, request, text):
        claims = self.bearer_claims(request)
        if not claims:
            return self.reply(401, {"error": "invalid_token"})
        return self.reply(200, {"sub": claims["sub"], "username": claims.get("username"),
                                "name": "Test User " + str(claims.get("username"))})

    async def logout(self, request, text):
        query = self.form(request.rel_url.raw_query_string)
        if query is None:
            return self.reply(400, {"error": "invalid_request", "error_description": NOT_FORM})
        device = self.devices.get(query.get("code", ""))
        if not device:
            return self.reply(400, {"error": "invalid_request"})
        device["state"] = "logged_out"
        return self.reply(200, {"status": "logged_out"})

    async def chain(self, request, text):
        return web.Response(status=200, text=self.pki.chain_pem, content_type="application/x-pem-file")

    async def service_certificate(self, request, text):
        claims = self.bearer_claims(request, "device")
        if not claims:
            return self.reply(401, {"error": "invalid_token"})
        if request.content_type != "application/json":
            return self.reply(415, {"error": "invalid_request"})
        try:
            body = json.loads(text)
            csr = x509.load_pem_x509_csr(body["csr"].encode())
        except (ValueError, KeyError, TypeError):
            return self.reply(400, {"error": "invalid_request", "error_description": "bad body or request"})
        uid = body.get("unique_id")
        names = csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        if body.get("app_id") != "drex-unattended" or body.get("client_id") != claims.get("client_id") or \
                not csr.is_signature_valid or not names or names[0].value != uid:
            return self.reply(400, {"error": "invalid_request", "error_description": "request refused"})
        certificate = self.pki.issue(csr, uid)
        self.services[uid] = certificate
        return self.reply(200, {"certificate": certificate.public_bytes(serialization.Encoding.PEM).decode()})

    def check_assertion(self, assertion, scope):
        header = jwt.get_unverified_header(assertion)
        kid = header.get("kid", "")
        uid = kid[len("pub_rsa_"):] if kid.startswith("pub_rsa_") else None
        certificate = self.services.get(uid)
        if header.get("alg") != "RS256" or header.get("typ") != "JWT" or not certificate:
            return None, "unknown key"
        if header.get("x5t") != b64url(hashlib.sha1(certificate.public_bytes(serialization.Encoding.DER)).digest()):
            return None, "thumbprint mismatch"
        claims = jwt.decode(assertion, certificate.public_key(), algorithms=["RS256"], audience=self.base,
                            issuer=self.base, options={"require": ["exp", "iat", "sub"]})
        if claims.get("sub") != uid or claims.get("uid") != uid or claims["exp"] - claims["iat"] != 60 or \
                claims.get("scope") != scope or claims.get("usr") != "sarvo" or claims.get("permission") != "":
            return None, "claims refused"
        return uid, None

    async def authorize(self, request, text):
        query = self.form(request.rel_url.raw_query_string)
        if query is None:
            return self.reply(400, {"error": "invalid_request", "error_description": NOT_FORM})
        if query.get("code_challenge_method") != "S256" or query.get("response_type") != "code" or \
                query.get("is_service") != "true" or not _CHALLENGE.fullmatch(query.get("code_challenge", "")):
            return self.reply(400, {"error": "invalid_request"})
        try:
            uid, problem = self.check_assertion(query.get("assertion", ""), query.get("scope"))
        except jwt.PyJWTError as error:
            uid, problem = None, str(error)
        if not uid:
            return self.reply(401, {"error": "invalid_client", "error_description": problem})
        code = secrets.token_urlsafe(16)
        self.codes[code] = {"challenge": query["code_challenge"], "client_id": query.get("client_id"), "uid": uid,
                            "scope": query.get("scope")}
        return self.reply(200, {"auth_code": code})

    # ---- control ----

    def control_routes(self):
        async def body_of(request):
            try:
                value = await request.json()
            except (ValueError, UnicodeDecodeError):
                value = None
            return value if isinstance(value, dict) else {}

        def device_change(state):
            async def change(request):
                body = await body_of(request)
                device = self.find_device(body)
                if not device:
                    return self.reply(404, {"error": "no such device code"})
                device["state"] = state
                if state == "approved":
                    device["username"] = body.get("username", self.settings["username"])
                return self.reply(200, {"device_code": device["device_code"], "state": state})
            return change

        async def script(request):
            body = await body_of(request)
            device = self.find_device(body)
            if not device:
                return self.reply(404, {"error": "no such device code"})
            device["answers"].extend(str(a) for a in body.get("answers", []))
            return self.reply(200, {"queued": len(device["answers"])})

        async def config(request):
            body = await body_of(request)
            for key in ("interval", "token_lifetime", "username", "device_code_suffix"):
                if key in body:
                    self.settings[key] = body[key]
            if body.get("chain") == "swap":
                self.pki = Pki()
            return self.reply(200, self.settings)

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

        async def requests(request):
            return self.reply(200, self.requests)

        async def state(request):
            devices = {code: {k: v for k, v in d.items() if k != "answers"} for code, d in self.devices.items()}
            return self.reply(200, {"base": self.base, "devices": devices, "services": sorted(self.services),
                                    "codes": len(self.codes)})

        async def reset(request):
            self.reset()
            return self.reply(200, {})

        return [
            ("POST", "/identity/approve", device_change("approved")),
            ("POST", "/identity/deny", device_change("denied")),
            ("POST", "/identity/expire", device_change("expired")),
            ("POST", "/identity/script", script),
            ("POST", "/identity/config", config),
            ("POST", "/identity/fault", fault),
            ("GET", "/identity/requests", requests),
            ("GET", "/identity/state", state),
            ("POST", "/identity/reset", reset),
        ]

    def app_routes(self):
        return [(method, path, self.wrap(route, handler)) for route, method, path, handler in self.routes()]


def create(stack):
    return IdentityService(stack)

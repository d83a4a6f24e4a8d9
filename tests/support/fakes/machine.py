"""The broker's machine registration and the PKI service's CA chain, served on the broker's HTTPS port
(fakes.broker plugs it in as a hook of its responder).

What the other end of the machine-registration client does:
  GET    /machine/<id>   registered? "Date" must be an RFC 2822 date within MAX_SKEW seconds of now, and
                         "Authorization" a signature header value (fakes.httpsig) with keyId <id>, headers "date"
                         (or none named) and rsa-sha256 over "date: <Date>" by the key of the certificate issued to
                         <id>; checked here with python3-cryptography. 200 {"machine_id": id} for a known machine
                         with a good signature; 401 for a bad or missing signature; 404 for an unknown id.
  POST   /machine        "Authorization: Bearer <token>" (the token set through the control route, any non-empty
                         one by default, else 401); a JSON object {"csr", "machine_id", "machine_name",
                         "user_agent"} whose CSR is a valid PKCS #10 request with the common name machine_id (else
                         400); the certificate is issued by the test CA (CN as requested, clientAuth, valid from an
                         hour ago for a year) and answered as 200 {"certificate": PEM}.
  DELETE /machine/<id>   Bearer token as for POST; 200 {} and the machine forgotten, 404 for an unknown id.
  GET    /grell/chain    the PKI service's CA chain: the test CA's certificate, PEM (the broker's published
                         configuration names "https://localhost:<broker port>/grell" as its PKI URI).

Control routes (JSON, under "/broker/machine"):
  GET    /broker/machine/state    {"machines": {id: {"machine_name", "user_agent", "serial"}}, "checks": [{"id",
                                  "valid", "reason"}] (one per GetMachine), "requests": {"get", "create", "delete",
                                  "chain"} counts}
  POST   /broker/machine/faults   merge switches: "get" / "create" / "delete" / "chain": an answer of the broker's
                                  scripted form ({"status", "json" | "body", "content_type", "no_answer"}) given
                                  instead of the real one; "wrong_key": true issues the certificate for another key;
                                  DELETE resets them
  POST   /broker/machine/token    {"token": text | null} the bearer token required (null: any)
  DELETE /broker/machine          forget machines, checks, counts, faults and the token
"""
import datetime
import email.utils
import json
import re
import time

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from fakes import httpsig
from fakes.stack import json_response, read_json

MAX_SKEW = 300
ID_PATTERN = re.compile(r"^/machine/([^/]+)$")


def handles(path):
    """True for the paths this module answers (the broker then leaves their signatures to it)."""
    return path == "/machine" or ID_PATTERN.match(path) is not None or path == "/grell/chain"


class Machines:
    def __init__(self, stack, log):
        self.stack = stack
        self.log = log
        self.reset()

    def reset(self):
        self.machines = {}  # id -> {"certificate": x509.Certificate, "machine_name", "user_agent"}
        self.checks = []
        self.faults = {}
        self.token = None
        self.counts = {"get": 0, "create": 0, "delete": 0, "chain": 0}

    def _ca(self):
        with open(self.stack.ca.ca_pem, "rb") as f:
            ca_pem = f.read()
        with open(self.stack.ca.ca_key, "rb") as f:
            ca_key = serialization.load_pem_private_key(f.read(), password=None)
        return ca_pem, x509.load_pem_x509_certificate(ca_pem), ca_key

    @staticmethod
    def _problem(status, detail):
        return {"status": status, "json": {"status": status, "detail": detail}}

    def _bearer_ok(self, record):
        values = [v for n, v in record["headers"] if n.lower() == "authorization"]
        if len(values) != 1 or not values[0].startswith("Bearer "):
            return False
        token = values[0][len("Bearer "):]
        return bool(token) and (self.token is None or token == self.token)

    # ---- the answers ----

    def answer(self, record):
        path, method = record["path"], record["method"]
        if path == "/grell/chain" and method == "GET":
            self.counts["chain"] += 1
            return self.faults.get("chain") or {"status": 200, "body": self._ca()[0].decode(),
                                                "content_type": "application/x-pem-file"}
        if path == "/machine" and method == "POST":
            self.counts["create"] += 1
            return self.faults.get("create") or self.create(record)
        match = ID_PATTERN.match(path)
        if match and method == "GET":
            self.counts["get"] += 1
            return self.faults.get("get") or self.get(record, match.group(1))
        if match and method == "DELETE":
            self.counts["delete"] += 1
            return self.faults.get("delete") or self.delete(record, match.group(1))
        return None

    def get(self, record, machine_id):
        machine = self.machines.get(machine_id)
        if machine is None:
            self.checks.append({"id": machine_id, "valid": False, "reason": "unknown machine"})
            return self._problem(404, "no machine %s" % machine_id)
        reason = self.check_signature(record, machine_id, machine["certificate"])
        self.checks.append({"id": machine_id, "valid": reason is None, "reason": reason or ""})
        if reason is not None:
            self.log.info("GetMachine %s refused: %s", machine_id, reason)
            return self._problem(401, "signature refused: " + reason)
        return {"status": 200, "json": {"machine_id": machine_id}}

    @staticmethod
    def check_signature(record, machine_id, certificate):
        """None when the request is signed as the machine-registration client signs GetMachine, else the reason."""
        dates = [v for n, v in record["headers"] if n.lower() == "date"]
        authorizations = [v for n, v in record["headers"] if n.lower() == "authorization"]
        if len(dates) != 1:
            return "%d Date headers" % len(dates)
        if len(authorizations) != 1 or not authorizations[0].startswith("Signature "):
            return "no signature in Authorization"
        try:
            when = email.utils.parsedate_to_datetime(dates[0])
        except (TypeError, ValueError):
            return "Date %r is no RFC 2822 date" % dates[0]
        if when is None or when.tzinfo is None:
            return "Date %r has no zone" % dates[0]
        if abs(when.timestamp() - time.time()) > MAX_SKEW:
            return "Date %r is not now" % dates[0]
        params = httpsig.parse_header_value(authorizations[0])
        if params.get("keyId") != machine_id:
            return "keyId %r is not the machine id" % params.get("keyId")
        if params.get("headers", "date").split(" ") != ["date"]:
            return "covered headers %r" % params.get("headers")
        if params.get("algorithm", "rsa-sha256") not in ("rsa-sha256", "hs2019"):
            return "algorithm %r" % params.get("algorithm")
        if "signature" not in params:
            return "no signature"
        try:
            signature = httpsig.decode_signature(params["signature"])
            certificate.public_key().verify(signature, ("date: " + dates[0]).encode(), padding.PKCS1v15(),
                                            hashes.SHA256())
        except httpsig.Refused as error:
            return str(error)
        except InvalidSignature:
            return "bad signature over the Date"
        return None

    def create(self, record):
        if not self._bearer_ok(record):
            return self._problem(401, "no valid bearer token")
        try:
            body = json.loads(record["body"])
        except ValueError:
            return self._problem(400, "body is not JSON")
        if not isinstance(body, dict):
            return self._problem(400, "body is not a JSON object")
        names = ["csr", "machine_id", "machine_name", "user_agent"]
        if list(body.keys()) != names or not all(isinstance(body[n], str) and body[n] for n in names):
            return self._problem(400, "members %r, expected %r, all non-empty texts" % (list(body.keys()), names))
        try:
            csr = x509.load_pem_x509_csr(body["csr"].encode())
        except ValueError as error:
            return self._problem(400, "csr: %s" % error)
        if not csr.is_signature_valid:
            return self._problem(400, "csr signature is not valid")
        common_names = csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
        if [a.value for a in common_names] != [body["machine_id"]]:
            return self._problem(400, "csr common name is not the machine id")
        _, ca_cert, ca_key = self._ca()
        public_key = csr.public_key()
        if self.faults.get("wrong_key"):
            public_key = rsa.generate_private_key(public_exponent=65537, key_size=2048).public_key()
        now = datetime.datetime.now(datetime.timezone.utc)
        certificate = (x509.CertificateBuilder()
                       .subject_name(csr.subject)
                       .issuer_name(ca_cert.subject)
                       .public_key(public_key)
                       .serial_number(x509.random_serial_number())
                       .not_valid_before(now - datetime.timedelta(hours=1))
                       .not_valid_after(now + datetime.timedelta(days=365))
                       .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                       .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
                       .sign(ca_key, hashes.SHA256()))
        self.machines[body["machine_id"]] = {"certificate": certificate, "machine_name": body["machine_name"],
                                             "user_agent": body["user_agent"]}
        self.log.info("machine %s registered (%s)", body["machine_id"], body["machine_name"])
        pem = certificate.public_bytes(serialization.Encoding.PEM).decode()
        return {"status": 200, "json": {"certificate": pem}}

    def delete(self, record, machine_id):
        if not self._bearer_ok(record):
            return self._problem(401, "no valid bearer token")
        if self.machines.pop(machine_id, None) is None:
            return self._problem(404, "no machine %s" % machine_id)
        self.log.info("machine %s unregistered", machine_id)
        return {"status": 200, "json": {}}

    # ---- control ----

    def add_routes(self, routes, prefix):
        async def state(_request):
            return json_response({
                "machines": {k: {"machine_name": v["machine_name"], "user_agent": v["user_agent"],
                                 "serial": str(v["certificate"].serial_number)} for k, v in self.machines.items()},
                "checks": self.checks, "requests": self.counts})

        async def set_faults(request):
            self.faults.update(await read_json(request))
            return json_response(self.faults)

        async def clear_faults(_request):
            self.faults.clear()
            return json_response(self.faults)

        async def set_token(request):
            body = await read_json(request)
            self.token = body.get("token")
            return json_response({"token_set": self.token is not None})

        async def forget(_request):
            self.reset()
            return json_response({"cleared": True})

        routes.add_get(prefix + "/state", state)
        routes.add_post(prefix + "/faults", set_faults)
        routes.add_delete(prefix + "/faults", clear_faults)
        routes.add_post(prefix + "/token", set_token)
        routes.add_delete(prefix, forget)

#!/usr/bin/python3
"""Writes the seeds of tests/fuzz/grell_verify_fuzz.cpp anew (tests/fuzz/corpus/grell_verify_fuzz), signed with the
committed test keys by the independent tools of tests/support/fakes (httpsig.py, jwt_tokens.py). Each seed starts
with the byte that picks the fuzz target's road: "0" key mode, "1" certificate mode, "2" session token. The signed
times are the fuzz target's clock, 2026-12-15 01:00:00 UTC. Run from the repository's root.
"""
import base64
import json
import os
import subprocess
import sys
import tempfile

DATA = "tests/pki/data"
FAKES = "tests/support/fakes"
OUT = "tests/fuzz/corpus/grell_verify_fuzz"
SEED_TIME = 1797296400
DATE = "Tue, 15 Dec 2026 01:00:00 GMT"


def run(*args):
    return subprocess.run(["/usr/bin/python3", *args], check=True, capture_output=True, text=True).stdout


def request(line, headers):
    return line + "\r\n" + "".join("%s: %s\r\n" % h for h in headers)


def signed(line, headers, key, key_id, covered, compact=False, header="Authorization"):
    text = request(line, headers) + "\r\n"
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(text)
    try:
        args = [os.path.join(FAKES, "httpsig.py"), "sign", "--key", os.path.join(DATA, key), "--key-id", key_id,
                "--request", f.name, "--headers", covered, "--created", str(SEED_TIME), "--expires",
                str(SEED_TIME + 60)]
        value = run(*(args + (["--compact"] if compact else [])))
    finally:
        os.unlink(f.name)
    return request(line, headers + [(header, value)]) + "\r\n"


def certificate_value(name):
    with open(os.path.join(DATA, name)) as f:
        body = "".join(l.strip() for l in f if not l.startswith("-----"))
    return base64.b64encode(base64.b64decode(body)).decode()


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {}
    seeds["key_quoted.txt"] = "0" + signed("POST /api/v3/session HTTP/1.1", [("Host", "sharer.test"), ("Date", DATE)],
                                           "keys/rsa1024.pk8.pem", "vaz-server", "(request-target) date")
    seeds["key_compact.txt"] = "0" + signed("GET /api/session?id=1 HTTP/1.1", [("Host", "sharer.test")],
                                            "keys/rsa1024.pk8.pem", "vaz-server", "(request-target) (created)",
                                            compact=True, header="Http-Authorization")
    seeds["certificate.txt"] = "1" + signed(
        "POST /api/v3/session HTTP/1.1",
        [("Host", "sharer.test"), ("Date", DATE), ("Vaz-Peer-Id", "0b9e3a1c-7d0f-4c2b-9a55-3f2d8e6c1a07"),
         ("Vaz-Peer-Certificate", certificate_value("chain/leaf.pem"))],
        "chain/leaf.key.pem", "peer", "(request-target) (created) (expires) date vaz-peer-id")
    claims = {"vaz_session_id": "67e55044-10b1-426f-9247-bb680e5fe0c8",
              "peer_source_id": "0b9e3a1c-7d0f-4c2b-9a55-3f2d8e6c1a07",
              "peer_target_id": "d2c4f6a8-1b3d-4e5f-8a9b-0c1d2e3f4a5b", "user_id": "alice@example.test",
              "iat": SEED_TIME - 5, "exp": SEED_TIME + 600}
    tokens = os.path.join(FAKES, "jwt_tokens.py")
    key = os.path.join(DATA, "keys/rsa1024.pk8.pem")
    seeds["token_v3.txt"] = "2" + run(tokens, "--key", key, "--alg", "RS256", "--claims", json.dumps(claims))
    claims.pop("user_id")
    seeds["token_v3_no_user.txt"] = "2" + run(tokens, "--key", key, "--alg", "RS512", "--claims", json.dumps(claims))
    seeds["token_time_claims.txt"] = "2" + run(tokens, "--key", key, "--alg", "RS1", "--claims",
                                         json.dumps({"exp": SEED_TIME + 600, "nbf": SEED_TIME - 60}))
    for name, text in seeds.items():
        with open(os.path.join(OUT, name), "w", newline="") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())

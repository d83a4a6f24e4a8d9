#!/usr/bin/python3
"""JSON web tokens for the token decoder's tests, made by PyJWT (python3-jwt) with python3-cryptography keys.

  jwt_tokens.py --key PEM --alg RS256 --claims JSON [--headers JSON]    print one compact token

--alg RS256, RS384, RS512 and none are PyJWT's own; RS1 and RS224, which PyJWT does not offer, are made with PyJWT's
base64url and JSON layout and signed by python3-cryptography (RSASSA-PKCS1-v1_5 with SHA-1 or SHA-224). --headers
adds header members (a member set to null is left out, "typ" included).
"""
import argparse
import json
import sys

import jwt
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding
from jwt.utils import base64url_encode


def own_rsa(key, hash_class, alg, claims, headers):
    header = {"typ": "JWT", "alg": alg}
    header.update(headers)
    header = {k: v for k, v in header.items() if v is not None}
    segments = [base64url_encode(json.dumps(header, separators=(",", ":"), sort_keys=True).encode()),
                base64url_encode(json.dumps(claims, separators=(",", ":")).encode())]
    signing_input = b".".join(segments)
    segments.append(base64url_encode(key.sign(signing_input, padding.PKCS1v15(), hash_class())))
    return b".".join(segments).decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key")
    parser.add_argument("--alg", required=True)
    parser.add_argument("--claims", required=True)
    parser.add_argument("--headers", default="{}")
    args = parser.parse_args()
    claims = json.loads(args.claims)
    headers = json.loads(args.headers)
    key = None
    if args.alg != "none":
        with open(args.key, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
    if args.alg in ("RS1", "RS224"):
        token = own_rsa(key, hashes.SHA1 if args.alg == "RS1" else hashes.SHA224, args.alg, claims, headers)
    else:
        token = jwt.encode(claims, key, algorithm=args.alg, headers=headers or None)
    sys.stdout.write(token)
    return 0


if __name__ == "__main__":
    sys.exit(main())

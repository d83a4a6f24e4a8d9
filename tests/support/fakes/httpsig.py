#!/usr/bin/python3
"""HTTP signatures of our scheme, made and checked independently of the C++ code, with python3-cryptography.

The scheme: a signing string of one line per covered header, joined with "\\n" (no final one):
  (request-target)  ->  "<method in lower case> <target>"          (no name prefix)
  (created)         ->  "(created): <seconds>"
  (expires)         ->  "(expires): <seconds>"
  <name>            ->  "<name>: <values of all lines of that name, joined with ', '>", or "<name>:" when absent
signed with RSASSA-PKCS1-v1_5, and written into a header value:
  quoted:   Signature keyId="k",algorithm="rsa-sha256",created=1,expires=2,headers="a b",signature="<base64>"
  compact:  Signature keyId=k,created=1,expires=2,headers=a b,signature=<base64url without padding>
A pre-generated signing string stands for the request: its header list is read from its lines ("name: value" lines
give their name, "(created)"/"(expires)" lines their times, a line without a colon that starts with a method is the
request target).

Commands (exit 0 on success; on failure exit 1 with the reason on stderr):
  signing-string --request FILE --headers "LIST" [--created N] [--expires N]    print the signing string
  sign --key PEM --key-id ID [--algorithm rsa-sha256] [--compact]
       (--request FILE --headers "LIST" [--created N] [--expires N] | --signing-string FILE)
                                                                                 print the header value
  verify --public-key PEM (--request FILE | --signing-string FILE) --header-value TEXT
       [--now N --leeway N]                                                      check a header value
"""
import argparse
import base64
import re
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

HASHES = {
    "rsa-sha1": hashes.SHA1,
    "rsa-sha224": hashes.SHA224,
    "rsa-sha256": hashes.SHA256,
    "rsa-sha384": hashes.SHA384,
    "rsa-sha512": hashes.SHA512,
}


class Refused(Exception):
    pass


def parse_request(raw):
    """(method, target, [(name, value)]) of a raw HTTP/1 request: request line and header lines."""
    head = re.split(rb"\r?\n\r?\n", raw, maxsplit=1)[0]
    lines = re.split(rb"\r?\n", head)
    parts = lines[0].split(b" ")
    if len(parts) != 3 or not parts[2].startswith(b"HTTP/"):
        raise Refused("bad request line")
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(b":")
        if not colon or not name or name != name.strip():
            raise Refused("bad header line %r" % line)
        headers.append((name.decode("ascii"), value.strip(b" \t").decode("utf-8")))
    return parts[0].decode("ascii"), parts[1].decode("utf-8"), headers


def signing_string(request, names, created, expires):
    method, target, headers = request
    lines = []
    for name in names:
        if name == "(request-target)":
            lines.append("%s %s" % (method.lower(), target))
        elif name == "(created)":
            if created is None:
                raise Refused("created is missing")
            lines.append("(created): %d" % created)
        elif name == "(expires)":
            if expires is None:
                raise Refused("expires is missing")
            lines.append("(expires): %d" % expires)
        else:
            value = ", ".join(v for n, v in headers if n.lower() == name)
            lines.append("%s: %s" % (name, value) if value else "%s:" % name)
    return "\n".join(lines)


def read_pre_generated(text):
    """(names, created, expires) of a pre-generated signing string."""
    names, created, expires = [], None, None
    for line in text.split("\n") if text else []:
        if line.endswith("\r"):
            line = line[:-1]
        if ":" not in line:
            if not re.match(r"(get|post|put|delete)", line):
                raise Refused("signing string line %r" % line)
            names.append("(request-target)")
            continue
        name, rest = line.split(":", 1)
        if name in ("(created)", "(expires)"):
            seconds = int(rest.split(":", 1)[0].strip())
            if name == "(created)":
                created = seconds
            else:
                expires = seconds
            names.append(name)
        else:
            names.append(name.lower())
    return names, created, expires


def header_value(key_id, algorithm, created, expires, names, signature, compact):
    if compact:
        items = ["keyId=" + key_id]
        sig = base64.urlsafe_b64encode(signature).rstrip(b"=").decode()
    else:
        items = ['keyId="%s"' % key_id, 'algorithm="%s"' % algorithm]
        sig = base64.b64encode(signature).decode()
    if created is not None:
        items.append("created=%d" % created)
    if expires is not None:
        items.append("expires=%d" % expires)
    joined = " ".join(names)
    items.append(("headers=%s" if compact else 'headers="%s"') % joined)
    items.append(("signature=%s" if compact else 'signature="%s"') % sig)
    return "Signature " + ",".join(items)


def parse_header_value(text):
    while text.startswith("Signature"):
        text = text[len("Signature"):]
    params = {}
    for part in text.split(","):
        if "=" in part:
            name, value = part.split("=", 1)
            params[name.strip()] = value.strip().strip('"').strip()
    return params


def decode_signature(text):
    if re.search(r"[^A-Za-z0-9+/=_-]", text) or ("-" in text or "_" in text) and re.search(r"[+/=]", text):
        raise Refused("signature is no base64")
    standard = text.replace("-", "+").replace("_", "/").rstrip("=")
    return base64.b64decode(standard + "=" * (-len(standard) % 4), validate=True)


def load_file(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command", choices=["signing-string", "sign", "verify"])
    parser.add_argument("--request")
    parser.add_argument("--signing-string")
    parser.add_argument("--headers")
    parser.add_argument("--created", type=int)
    parser.add_argument("--expires", type=int)
    parser.add_argument("--key")
    parser.add_argument("--public-key")
    parser.add_argument("--key-id")
    parser.add_argument("--algorithm", default="rsa-sha256")
    parser.add_argument("--compact", action="store_true")
    parser.add_argument("--header-value")
    parser.add_argument("--now", type=int)
    parser.add_argument("--leeway", type=int, default=0)
    args = parser.parse_args()

    names = args.headers.split(" ") if args.headers is not None else None
    if args.command == "signing-string":
        sys.stdout.write(signing_string(parse_request(load_file(args.request)), names, args.created, args.expires))
        return 0

    if args.command == "sign":
        key = serialization.load_pem_private_key(load_file(args.key), password=None)
        created, expires = args.created, args.expires
        if args.signing_string:
            text = load_file(args.signing_string).decode("utf-8")
            names, created, expires = read_pre_generated(text)
        else:
            text = signing_string(parse_request(load_file(args.request)), names, created, expires)
        signature = key.sign(text.encode("utf-8"), padding.PKCS1v15(), HASHES[args.algorithm]())
        sys.stdout.write(header_value(args.key_id, args.algorithm, created, expires, names, signature, args.compact))
        return 0

    key = serialization.load_pem_public_key(load_file(args.public_key))
    params = parse_header_value(args.header_value)
    if "signature" not in params or "keyId" not in params:
        raise Refused("signature or keyId is missing")
    created = int(params["created"]) if "created" in params else None
    expires = int(params["expires"]) if "expires" in params else None
    if args.now is not None:
        if expires is not None and expires + args.leeway < args.now:
            raise Refused("expired")
        if created is not None and args.now + args.leeway < created:
            raise Refused("not yet valid")
    if args.signing_string:
        text = load_file(args.signing_string).decode("utf-8")
    else:
        names = params["headers"].split(" ") if "headers" in params else ["(created)"]
        names = [n if n.startswith("(") else n.lower() for n in names]
        text = signing_string(parse_request(load_file(args.request)), names, created, expires)
    algorithm = params.get("algorithm", "rsa-sha256")
    if algorithm not in HASHES:
        raise Refused("unknown algorithm " + algorithm)
    try:
        key.verify(decode_signature(params["signature"]), text.encode("utf-8"), padding.PKCS1v15(),
                   HASHES[algorithm]())
    except InvalidSignature:
        raise Refused("bad signature")
    sys.stdout.write("ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Refused, ValueError, KeyError, UnicodeDecodeError) as e:
        sys.stderr.write("refused: %s\n" % e)
        sys.exit(1)

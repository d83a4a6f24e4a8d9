#!/usr/bin/python3
"""A private test CA and a server certificate for the loopback stand-ins, made with python3-cryptography.

  ensure(folder) -> CaFiles     makes (or reuses) in folder:
      ca.pem, ca.key            the CA (RSA 2048, self-signed, CA:TRUE, keyCertSign)
      server.pem, server.key    a server certificate for DNS "localhost" and IP 127.0.0.1 issued by the CA
                                (RSA 2048, serverAuth), valid from a day ago for 30 days

A CA and a server key already in the folder are reused; the server certificate is issued anew unless the one there
was issued by that CA and is still valid for at least a day.

  /usr/bin/python3 -m fakes.testca FOLDER       does the same from the command line and prints the folder's paths.
"""
import datetime
import ipaddress
import os
import sys
from dataclasses import dataclass

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


@dataclass
class CaFiles:
    folder: str
    ca_pem: str
    ca_key: str
    server_pem: str
    server_key: str


def _write_private(path, data):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(data)
    os.replace(tmp, path)


def _write_public(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(data)
    os.replace(tmp, path)


def _load_key(path):
    try:
        with open(path, "rb") as f:
            key = serialization.load_pem_private_key(f.read(), password=None)
        return key if isinstance(key, rsa.RSAPrivateKey) else None
    except (OSError, ValueError, TypeError):
        return None


def _load_cert(path):
    try:
        with open(path, "rb") as f:
            return x509.load_pem_x509_certificate(f.read())
    except (OSError, ValueError):
        return None


def _new_key(path):
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    _write_private(path, key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return key


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def _same_public_key(cert, key):
    fmt = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return cert.public_key().public_bytes(*fmt) == key.public_key().public_bytes(*fmt)


def _make_ca(key):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Kyt Test Services CA")])
    now = _now()
    return (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))


def _make_server(ca_cert, ca_key, key):
    now = _now()
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                         crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))


def ensure(folder):
    """Makes or reuses the CA and the server certificate in folder (created when missing); returns their paths."""
    os.makedirs(folder, exist_ok=True)
    files = CaFiles(folder, os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key"),
                    os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    pem = serialization.Encoding.PEM

    ca_key = _load_key(files.ca_key)
    ca_cert = _load_cert(files.ca_pem) if ca_key else None
    if ca_key is None:
        ca_key = _new_key(files.ca_key)
    if ca_cert is None or not _same_public_key(ca_cert, ca_key):
        ca_cert = _make_ca(ca_key)
        _write_public(files.ca_pem, ca_cert.public_bytes(pem))

    server_key = _load_key(files.server_key) or _new_key(files.server_key)
    server_cert = _load_cert(files.server_pem)
    fresh = (server_cert is not None and server_cert.issuer == ca_cert.subject
             and _same_public_key(server_cert, server_key)
             and server_cert.not_valid_after > _now() + datetime.timedelta(days=1))
    if fresh:
        try:
            ca_cert.public_key().verify(server_cert.signature, server_cert.tbs_certificate_bytes,
                                        padding.PKCS1v15(),
                                        server_cert.signature_hash_algorithm)
        except Exception:  # signed by another CA of the same name
            fresh = False
    if not fresh:
        server_cert = _make_server(ca_cert, ca_key, server_key)
        _write_public(files.server_pem, server_cert.public_bytes(pem))
    return files


def main(argv):
    if len(argv) != 2:
        print("usage: python3 -m fakes.testca FOLDER", file=sys.stderr)
        return 2
    files = ensure(argv[1])
    for path in (files.ca_pem, files.server_pem, files.server_key):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

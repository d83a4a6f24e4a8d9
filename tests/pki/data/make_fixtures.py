#!/usr/bin/python3
"""The fixtures that openssl's command line cannot make; run by make_fixtures.sh (see there what each is for).

usage: make_fixtures.py DATA_FOLDER   (after make_fixtures.sh has made chain/ and keys/)

- rfc7515/: the RSA key of RFC 7515 appendix A.2, given in the RFC as a JWK, as PEM ("RSA PRIVATE KEY" and
  "PUBLIC KEY"), with the example's signing input and its published RS256 signature (base64url). The RFC's key is
  fixed by n, e, p and q, which are copied below; the private exponent and the CRT values are computed from them,
  and the script checks that the published signature verifies with the key before writing anything.
- keys/ec_p256.*: a P-256 key as PKCS #8 and SubjectPublicKeyInfo.
- chain/int_nc.pem, leaf_names.pem, leaf_critical_unknown.pem, leaf_ec_key.pem, ec_root.pem, leaf_ecdsa.pem.
"""

import base64
import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID, ObjectIdentifier

# RFC 7515 appendix A.2.1: the JWK's members n, e, p and q.
RFC7515_N = (
    "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
    "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2Ca"
    "pHg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb5"
    "4h4FRWyuXpoQ")
RFC7515_E = "AQAB"
RFC7515_P = (
    "4BzEEOtIpmVdVEZNCqS7baC4crd0pqnRH_5IB3jw3bcxGn6QLvnEtfdUdiYrqBdss1l58BQ3KhooKeQTa9AB0Hw_Py5PJdTJNPY8cQn7ouZ2K"
    "KDcmnPGBY5t7yLc1QlQ5xHdwW1VhvKn-nXqhJTBgIPgtldC-KDV5z-y2XDwGUc")
RFC7515_Q = (
    "uQPEfgmVtjL0Uyyx88GZFF1fOunH3-7cepKmtH4pxhtCoHqpWmT8YAmZxaewHgHAjLYsp1ZSe7zFYHj7C6ul7TjeLQeZD_YwD66t62wDmpe_H"
    "lB-TnBA-njbglfIsRLtXlnDzQkv5dTltRJ11BKBBypeeF6689rjcJIDEz9RWdc")
# A.2.1's JWS Signing Input (the protected header {"alg":"RS256"} and the payload of A.1) and A.2.1's signature.
RFC7515_SIGNING_INPUT = (
    "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0"
    "cnVlfQ")
RFC7515_SIGNATURE = (
    "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUA"
    "r7t1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO"
    "--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN"
    "_IoypGlUPQGe77Rw")

NOT_BEFORE = datetime.datetime(2020, 1, 1, 0, 0, 0)
NOT_AFTER = datetime.datetime(2049, 12, 31, 23, 59, 59)


def b64url_bytes(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def b64url_int(text):
    return int.from_bytes(b64url_bytes(text), "big")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def rfc7515(folder):
    n, e, p, q = (b64url_int(v) for v in (RFC7515_N, RFC7515_E, RFC7515_P, RFC7515_Q))
    assert p * q == n
    d = pow(e, -1, (p - 1) * (q - 1))
    numbers = rsa.RSAPrivateNumbers(p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q),
                                    rsa.rsa_crt_iqmp(p, q), rsa.RSAPublicNumbers(e, n))
    key = numbers.private_key()
    signature = b64url_bytes(RFC7515_SIGNATURE)
    key.public_key().verify(signature, RFC7515_SIGNING_INPUT.encode(), padding.PKCS1v15(), hashes.SHA256())
    assert key.sign(RFC7515_SIGNING_INPUT.encode(), padding.PKCS1v15(), hashes.SHA256()) == signature
    os.makedirs(folder, exist_ok=True)
    write(os.path.join(folder, "key.pk1.pem"), key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()))
    write(os.path.join(folder, "key.pub.pem"), key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    write(os.path.join(folder, "signing_input.txt"), RFC7515_SIGNING_INPUT.encode())
    write(os.path.join(folder, "signature.b64url"), RFC7515_SIGNATURE.encode())


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def load_cert(path):
    with open(path, "rb") as f:
        return x509.load_pem_x509_certificate(f.read())


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "DrexKyt Tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def builder(subject, issuer_cert, public_key, serial):
    return (x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(issuer_cert.subject if issuer_cert is not None else subject)
            .public_key(public_key)
            .serial_number(serial)
            .not_valid_before(NOT_BEFORE)
            .not_valid_after(NOT_AFTER)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False))


def with_aki(b, issuer_cert):
    ski = issuer_cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    return b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(ski), critical=False)


def leaf_constraints(b):
    return b.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)


def write_cert(path, cert):
    write(path, cert.public_bytes(serialization.Encoding.PEM))


def certificates(data):
    chain = os.path.join(data, "chain")
    keys = os.path.join(data, "keys")
    root = load_cert(os.path.join(chain, "root.pem"))
    root_key = load_key(os.path.join(chain, "root.key.pem"))
    leaf_key = load_key(os.path.join(chain, "leaf.key.pem"))
    nc_key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    write(os.path.join(chain, "int_nc.key.pem"), nc_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))

    ec_key = ec.generate_private_key(ec.SECP256R1())
    write(os.path.join(keys, "ec_p256.pk8.pem"), ec_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))
    write(os.path.join(keys, "ec_p256.pub.pem"), ec_key.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))

    # Name constraints.
    directory = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "DrexKyt Tests")])
    constraints = x509.NameConstraints(
        permitted_subtrees=[x509.DNSName("kyt.test"), x509.RFC822Name("kyt.test"),
                            x509.UniformResourceIdentifier(".kyt.test"),
                            x509.IPAddress(ipaddress.ip_network("10.0.0.0/8")),
                            x509.IPAddress(ipaddress.ip_network("fd00::/8")), x509.DirectoryName(directory)],
        excluded_subtrees=[x509.DNSName("bad.kyt.test"), x509.IPAddress(ipaddress.ip_network("10.9.0.0/16"))])
    b = builder(name("Kyt Test Constrained"), root, nc_key.public_key(), 2001)
    b = with_aki(b, root).add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    b = b.add_extension(constraints, critical=True)
    write_cert(os.path.join(chain, "int_nc.pem"), b.sign(root_key, hashes.SHA256()))

    # Every kind of general name.
    other_name_value = bytes([0x0C, 0x09]) + b"peer-0001"  # UTF8String "peer-0001"
    names = [x509.DNSName("names.kyt.test"), x509.RFC822Name("peer@kyt.test"),
             x509.UniformResourceIdentifier("https://names.kyt.test/peer"),
             x509.IPAddress(ipaddress.ip_address("10.1.2.3")), x509.IPAddress(ipaddress.ip_address("fd00::1")),
             x509.DirectoryName(name("Kyt Directory Name")),
             x509.RegisteredID(ObjectIdentifier("1.3.6.1.4.1.55555.2.1")),
             x509.OtherName(ObjectIdentifier("1.3.6.1.4.1.55555.2.2"), other_name_value)]
    root_ski = root.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    b = leaf_constraints(builder(name("names.kyt.test"), root, leaf_key.public_key(), 2002))
    b = b.add_extension(x509.AuthorityKeyIdentifier(root_ski.digest, [x509.DirectoryName(root.subject)],
                                                    root.serial_number), critical=False)
    b = b.add_extension(x509.SubjectAlternativeName(names), critical=False)
    b = b.add_extension(x509.IssuerAlternativeName([x509.DNSName("root.kyt.test"),
                                                    x509.RFC822Name("ca@kyt.test")]), critical=False)
    write_cert(os.path.join(chain, "leaf_names.pem"), b.sign(root_key, hashes.SHA256()))

    # A critical extension nobody knows.
    unknown = x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.55555.1.1"), bytes([0x04, 0x02, 0xCA, 0xFE]))
    b = with_aki(leaf_constraints(builder(name("unknown.kyt.test"), root, leaf_key.public_key(), 2003)), root)
    b = b.add_extension(unknown, critical=True)
    write_cert(os.path.join(chain, "leaf_critical_unknown.pem"), b.sign(root_key, hashes.SHA256()))

    # An elliptic-curve subject key under an RSA signature.
    b = with_aki(leaf_constraints(builder(name("ec-key.kyt.test"), root, ec_key.public_key(), 2004)), root)
    write_cert(os.path.join(chain, "leaf_ec_key.pem"), b.sign(root_key, hashes.SHA256()))

    # An ECDSA-signed leaf under an EC root.
    b = builder(name("Kyt Test EC Root"), None, ec_key.public_key(), 2005)
    b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    ec_root = b.sign(ec_key, hashes.SHA256())
    write_cert(os.path.join(chain, "ec_root.pem"), ec_root)
    b = with_aki(leaf_constraints(builder(name("ecdsa.kyt.test"), ec_root, leaf_key.public_key(), 2006)), ec_root)
    write_cert(os.path.join(chain, "leaf_ecdsa.pem"), b.sign(ec_key, hashes.SHA256()))


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    rfc7515(os.path.join(data, "rfc7515"))
    certificates(data)


if __name__ == "__main__":
    main()

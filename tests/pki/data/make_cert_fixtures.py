#!/usr/bin/python3
"""Certificates for the certificate and chain-validation tests that the shared chain/ fixtures do not hold; made once,
committed in cert/ beside this script. Needs Debian's python3 with python3-cryptography. Every run makes new keys, so
every output changes: commit them together.

usage: make_cert_fixtures.py [DATA_FOLDER]

All are signed with sha256WithRSAEncryption under a CA of their own (the set does not depend on chain/):
  ca.pem                  CN=Kyt Cert Test CA: self-signed, CA:TRUE (critical), key identifiers
  names.pem               signed by ca.pem; general names of every supported kind in its subject alternative name
                          (DNS, e-mail, URI, IPv4, IPv6, directory name, two EDIPartyNames in RFC 5280's explicit
                          form, one without a name assigner, registered id), written as raw DER since the library
                          cannot write EDIPartyName; an authority key identifier holding only the issuer's name and
                          serial (no key identifier); key usage, extended key usage, issuer alternative name, a
                          critical extension of an unknown identifier; a 20-byte serial number; not_before a UTCTime
                          and not_after in 2050, a GeneralizedTime
  int_no_ski.pem          CA:TRUE signed by ca.pem, without a subject key identifier
  leaf_no_ski_issuer.pem  signed by int_no_ski.pem, whose authority key identifier it carries all the same
  int_no_bc.pem           signed by ca.pem, without basic constraints
  leaf_under_no_bc.pem    signed by int_no_bc.pem
  forged.pem              ca.pem's name as issuer, no authority key identifier, signed by a key that is not ca.pem's:
                          only its signature is wrong
"""

import datetime
import ipaddress
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, NameOID, ObjectIdentifier

NOT_BEFORE = datetime.datetime(2020, 1, 1, 0, 0, 0)
NOT_AFTER = datetime.datetime(2049, 12, 31, 23, 59, 59)
NOT_AFTER_2050 = datetime.datetime(2050, 6, 30, 12, 0, 0)


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        digits = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(digits)]) + digits
    return bytes([tag]) + length + content


def oid_content(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = bytearray([arcs[0] * 40 + arcs[1]])
    for arc in arcs[2:]:
        chunk = [arc & 0x7F]
        arc >>= 7
        while arc:
            chunk.append(0x80 | (arc & 0x7F))
            arc >>= 7
        out += bytes(reversed(chunk))
    return bytes(out)


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "DrexKyt Tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=1024)


def builder(subject, issuer_name, public_key, serial, not_after=NOT_AFTER):
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name).public_key(public_key)
            .serial_number(serial).not_valid_before(NOT_BEFORE).not_valid_after(not_after))


def ski(public_key):
    return x509.SubjectKeyIdentifier.from_public_key(public_key)


def aki_of(issuer_key):
    return x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key())


def ca_constraints(b):
    return b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)


def leaf_constraints(b):
    return b.add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)


def subject_alt_names():
    directory = name("Kyt Directory Name").public_bytes()
    assigner = tlv(0xA0, tlv(0x0C, "Kyt Assigner é".encode()))
    party = tlv(0xA1, tlv(0x13, b"Kyt Party"))
    names = [
        tlv(0x82, b"names.cert.kyt.test"),
        tlv(0x81, b"peer@kyt.test"),
        tlv(0x86, b"https://names.cert.kyt.test/peer"),
        tlv(0x87, ipaddress.ip_address("10.1.2.3").packed),
        tlv(0x87, ipaddress.ip_address("fd00::1").packed),
        tlv(0xA4, directory),
        tlv(0xA5, assigner + party),
        tlv(0xA5, tlv(0xA1, tlv(0x0C, b"party-only"))),
        tlv(0x88, oid_content("1.3.6.1.4.1.55555.2.1")),
    ]
    return tlv(0x30, b"".join(names))


def write_cert(folder, file_name, cert):
    with open(os.path.join(folder, file_name), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))


def main():
    data = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    folder = os.path.join(data, "cert")
    os.makedirs(folder, exist_ok=True)
    ca_key, leaf_key, no_ski_key, no_bc_key, forger_key = new_key(), new_key(), new_key(), new_key(), new_key()

    ca_name = name("Kyt Cert Test CA")
    b = ca_constraints(builder(ca_name, ca_name, ca_key.public_key(), 3001))
    b = b.add_extension(ski(ca_key.public_key()), critical=False).add_extension(aki_of(ca_key), critical=False)
    ca = b.sign(ca_key, hashes.SHA256())
    write_cert(folder, "ca.pem", ca)

    b = builder(name("names.cert.kyt.test"), ca_name, leaf_key.public_key(), 0x5A << 152 | 0x0102030405,
                NOT_AFTER_2050)
    b = b.add_extension(ski(leaf_key.public_key()), critical=False)
    b = b.add_extension(x509.AuthorityKeyIdentifier(None, [x509.DirectoryName(ca_name)], ca.serial_number),
                        critical=False)
    b = leaf_constraints(b)
    b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                                      data_encipherment=False, key_agreement=False, key_cert_sign=False,
                                      crl_sign=False, encipher_only=False, decipher_only=False), critical=True)
    b = b.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH]),
                        critical=False)
    b = b.add_extension(x509.UnrecognizedExtension(ExtensionOID.SUBJECT_ALTERNATIVE_NAME, subject_alt_names()),
                        critical=False)
    b = b.add_extension(x509.IssuerAlternativeName([x509.DNSName("ca.cert.kyt.test"),
                                                    x509.UniformResourceIdentifier("https://ca.cert.kyt.test/")]),
                        critical=False)
    b = b.add_extension(x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.55555.1.2"), b"\x05\x00"),
                        critical=True)
    write_cert(folder, "names.pem", b.sign(ca_key, hashes.SHA256()))

    no_ski_name = name("Kyt Cert No SKI")
    b = ca_constraints(builder(no_ski_name, ca_name, no_ski_key.public_key(), 3002))
    int_no_ski = b.add_extension(aki_of(ca_key), critical=False).sign(ca_key, hashes.SHA256())
    write_cert(folder, "int_no_ski.pem", int_no_ski)
    b = leaf_constraints(builder(name("no-ski-issuer.cert.kyt.test"), no_ski_name, leaf_key.public_key(), 3003))
    b = b.add_extension(ski(leaf_key.public_key()), critical=False).add_extension(aki_of(no_ski_key), critical=False)
    write_cert(folder, "leaf_no_ski_issuer.pem", b.sign(no_ski_key, hashes.SHA256()))

    no_bc_name = name("Kyt Cert No BC")
    b = builder(no_bc_name, ca_name, no_bc_key.public_key(), 3004)
    b = b.add_extension(ski(no_bc_key.public_key()), critical=False).add_extension(aki_of(ca_key), critical=False)
    write_cert(folder, "int_no_bc.pem", b.sign(ca_key, hashes.SHA256()))
    b = leaf_constraints(builder(name("under-no-bc.cert.kyt.test"), no_bc_name, leaf_key.public_key(), 3005))
    b = b.add_extension(ski(leaf_key.public_key()), critical=False).add_extension(aki_of(no_bc_key), critical=False)
    write_cert(folder, "leaf_under_no_bc.pem", b.sign(no_bc_key, hashes.SHA256()))

    b = leaf_constraints(builder(name("forged.cert.kyt.test"), ca_name, leaf_key.public_key(), 3006))
    write_cert(folder, "forged.pem", b.add_extension(ski(leaf_key.public_key()), critical=False)
               .sign(forger_key, hashes.SHA256()))


if __name__ == "__main__":
    main()

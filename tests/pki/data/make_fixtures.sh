#!/usr/bin/env bash
# Makes the public-key library's test fixtures once; the outputs are committed beside this script and the tests
# read them (nothing here runs at test time). Run it from anywhere: bash tests/pki/data/make_fixtures.sh
# Needs openssl and Debian's python3 with python3-cryptography (make_fixtures.py makes what openssl's command line
# cannot). Every run makes new keys, so every output changes: commit them together.
#
# What each fixture is for:
#   keys/rsa2048.*, keys/rsa1024.*  two RSA keys (exponent 65537) in the four PEM forms the key readers take:
#       .pk8.pem     "PRIVATE KEY" (PKCS #8)          .pk1.pem     "RSA PRIVATE KEY" (PKCS #1)
#       .pub.pem     "PUBLIC KEY" (SubjectPublicKeyInfo) .rsapub.pem "RSA PUBLIC KEY" (PKCS #1)
#     rsa1024 where speed matters (signing under the sanitizers), rsa2048 for the sizes of real requests.
#   keys/ec_p256.pk8.pem, keys/ec_p256.pub.pem  an elliptic-curve key: read as a public key, refused as a
#     private key and for signing (make_fixtures.py).
#   rfc7515/  the RSA key of RFC 7515 appendix A.2 and its published RS256 example (make_fixtures.py).
#   csr/openssl_cn.csr.pem     a request for CN=peer-0001 with keys/rsa2048, as openssl writes it: read and
#     re-encoded to the same bytes, its subject and key compared with ours.
#   csr/openssl_dn.csr.pem     the same key with C (PrintableString), ST, L, O, OU and CN: a name of several sets.
#   chain/  certificates with fixed validity (2020-01-01 00:00:00 to 2049-12-31 23:59:59 UTC unless said
#     otherwise), all signed with sha256WithRSAEncryption, for chain validation. CA keys are committed
#     (chain/<name>.key.pem, PKCS #8) so that tests can sign more with openssl; every leaf uses chain/leaf.key.pem.
#       root.pem              CN=Kyt Test Root: self-signed, CA:TRUE (critical), key identifiers
#       int.pem               CN=Kyt Test Intermediate: signed by root, CA:TRUE without a path length
#       int_len0.pem          CN=Kyt Test Intermediate Len0: signed by root, CA:TRUE, pathlen 0
#       int_deep.pem          CN=Kyt Test Intermediate Deep: signed by int_len0, CA:TRUE; a chain through it
#                             and int_len0 breaks int_len0's path length
#       int_not_ca.pem        CN=Kyt Test Not CA: signed by root, CA:FALSE
#       other_root.pem        CN=Kyt Test Other Root: an unrelated self-signed CA with a key of its own
#       leaf.pem              CN=leaf.kyt.test: signed by int, CA:FALSE, key identifiers, DNS names
#       leaf_len0.pem         signed by int_len0 (passes: the leaf's issuer may have pathlen 0)
#       leaf_deep.pem         signed by int_deep (fails: int_len0 is two links above it)
#       leaf_expired.pem      signed by int, valid 2001-01-01 to 2002-01-01 only
#       leaf_not_yet_valid.pem signed by int, valid 2090-01-01 to 2091-01-01 only (GeneralizedTime)
#       leaf_wrong_aki.pem    signed by int's key under int's name, but its authority key identifier is not int's
#       leaf_under_not_ca.pem signed by int_not_ca
#       leaf_other_root.pem   signed by other_root (its issuer name and key identifier are other_root's)
#       leaf_forged.pem       issuer name int's, no authority key identifier, signed by other_root's key: only
#                             its signature is wrong
#     From make_fixtures.py (python3-cryptography), signed by root unless said otherwise:
#       int_nc.pem            CA with critical name constraints (permitted and excluded subtrees of DNS, e-mail,
#                             URI, IP and directory names)
#       leaf_names.pem        subject and issuer alternative names of every kind it can write: DNS, e-mail, URI,
#                             IPv4, IPv6, directory name, registered id, other name; an authority key identifier
#                             with issuer and serial too
#       leaf_critical_unknown.pem  a critical extension of an unknown OID beside the usual ones
#       leaf_ec_key.pem       an elliptic-curve public key (keys/ec_p256), signed by root with RSA
#       leaf_ecdsa.pem        signed with ecdsa-with-SHA256 by ec_root.pem (self-signed with keys/ec_p256)
set -euo pipefail
cd "$(dirname "$0")"
data=$PWD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p keys csr chain rfc7515

# --- keys ---
for bits in 2048 1024; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out keys/rsa$bits.pk8.pem 2>/dev/null
  openssl pkey -in keys/rsa$bits.pk8.pem -traditional -out keys/rsa$bits.pk1.pem
  openssl pkey -in keys/rsa$bits.pk8.pem -pubout -out keys/rsa$bits.pub.pem
  openssl rsa -in keys/rsa$bits.pk8.pem -RSAPublicKey_out -out keys/rsa$bits.rsapub.pem 2>/dev/null
done

# --- certification requests ---
openssl req -new -key keys/rsa2048.pk8.pem -subj "/CN=peer-0001" -sha256 -out csr/openssl_cn.csr.pem
openssl req -new -key keys/rsa2048.pk8.pem -sha256 -out csr/openssl_dn.csr.pem \
  -subj "/C=FR/ST=Ile-de-France/L=Paris/O=DrexKyt Tests/OU=Signing/CN=peer-0002"

# --- chain ---
for name in root int int_len0 int_deep int_not_ca other_root leaf; do
  bits=1024
  [ "$name" = root ] && bits=2048
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out chain/$name.key.pem 2>/dev/null
done

cat > "$work/ca.cnf" <<'EOF'
[ca]
default_ca = fixture
[fixture]
dir = WORK
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
countryName = optional
stateOrProvinceName = optional
localityName = optional
organizationName = optional
organizationalUnitName = optional
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[int]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[int_len0]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[not_ca]
basicConstraints = critical, CA:FALSE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
subjectAltName = DNS:leaf.kyt.test, DNS:*.leaf.kyt.test
[leaf_no_aki]
basicConstraints = critical, CA:FALSE
subjectKeyIdentifier = hash
[int_other_ski]
basicConstraints = critical, CA:TRUE
subjectKeyIdentifier = 00112233445566778899aabbccddeeff00112233
EOF
sed -i "s|WORK|$work|" "$work/ca.cnf"
mkdir -p "$work/new"
: > "$work/index.txt"
echo 1000 > "$work/serial"

from=200101000000Z
to=491231235959Z
# sign NAME SUBJECT SECTION ISSUER_CERT ISSUER_KEY [START END]: chain/NAME.pem from chain/NAME.key.pem (or the
# key given as KEY=...).
sign() {
  local name=$1 subject=$2 section=$3 issuer_cert=$4 issuer_key=$5 start=${6:-$from} end=${7:-$to}
  local key=chain/${KEY:-$name}.key.pem
  openssl req -new -key "$key" -subj "$subject" -out "$work/$name.csr"
  if [ "$issuer_cert" = self ]; then
    openssl ca -config "$work/ca.cnf" -batch -notext -selfsign -keyfile "$key" -extensions "$section" \
      -startdate "$start" -enddate "$end" -preserveDN -in "$work/$name.csr" -out chain/$name.pem 2>/dev/null
  else
    openssl ca -config "$work/ca.cnf" -batch -notext -cert "$issuer_cert" -keyfile "$issuer_key" \
      -extensions "$section" -startdate "$start" -enddate "$end" -preserveDN -in "$work/$name.csr" \
      -out chain/$name.pem 2>/dev/null
  fi
}

org="/O=DrexKyt Tests"
sign root "$org/CN=Kyt Test Root" root self ""
sign other_root "$org/CN=Kyt Test Other Root" root self ""
sign int "$org/CN=Kyt Test Intermediate" int chain/root.pem chain/root.key.pem
sign int_len0 "$org/CN=Kyt Test Intermediate Len0" int_len0 chain/root.pem chain/root.key.pem
sign int_deep "$org/CN=Kyt Test Intermediate Deep" int chain/int_len0.pem chain/int_len0.key.pem
sign int_not_ca "$org/CN=Kyt Test Not CA" not_ca chain/root.pem chain/root.key.pem
KEY=leaf sign leaf "$org/CN=leaf.kyt.test" leaf chain/int.pem chain/int.key.pem
KEY=leaf sign leaf_len0 "$org/CN=leaf-len0.kyt.test" leaf chain/int_len0.pem chain/int_len0.key.pem
KEY=leaf sign leaf_deep "$org/CN=leaf-deep.kyt.test" leaf chain/int_deep.pem chain/int_deep.key.pem
KEY=leaf sign leaf_expired "$org/CN=leaf-expired.kyt.test" leaf chain/int.pem chain/int.key.pem \
  010101000000Z 020101000000Z
KEY=leaf sign leaf_not_yet_valid "$org/CN=leaf-future.kyt.test" leaf chain/int.pem chain/int.key.pem \
  20900101000000Z 20910101000000Z
KEY=leaf sign leaf_under_not_ca "$org/CN=leaf-not-ca.kyt.test" leaf chain/int_not_ca.pem chain/int_not_ca.key.pem
KEY=leaf sign leaf_other_root "$org/CN=leaf-other.kyt.test" leaf chain/other_root.pem chain/other_root.key.pem

# Wrong authority key identifier: a stand-in certificate of int's name and key with another subject key
# identifier, used only as the issuer of this leaf (it is not kept).
KEY=int sign int_other_ski "$org/CN=Kyt Test Intermediate" int_other_ski chain/root.pem chain/root.key.pem
mv chain/int_other_ski.pem "$work/int_other_ski.pem"
KEY=leaf sign leaf_wrong_aki "$org/CN=leaf-wrong-aki.kyt.test" leaf "$work/int_other_ski.pem" chain/int.key.pem

# Forged: int's name as issuer, signed by other_root's key. A stand-in issuer certificate with int's name and
# other_root's key, not kept.
KEY=other_root sign int_forger "$org/CN=Kyt Test Intermediate" int_other_ski chain/root.pem chain/root.key.pem
mv chain/int_forger.pem "$work/int_forger.pem"
KEY=leaf sign leaf_forged "$org/CN=leaf-forged.kyt.test" leaf_no_aki "$work/int_forger.pem" \
  chain/other_root.key.pem

# The rest: the RFC 7515 key, elliptic-curve keys, certificates with extensions openssl's command line cannot make.
/usr/bin/python3 "$data/make_fixtures.py" "$data"

echo "fixtures made in $data ($(du -sk "$data" | cut -f1) KB)"

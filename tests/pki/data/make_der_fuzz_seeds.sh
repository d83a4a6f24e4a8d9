#!/usr/bin/env bash
# Writes the seeds of the DER fuzz target (tests/fuzz/corpus/der_fuzz) anew with openssl: a certificate with an
# AuthorityKeyIdentifier of issuer and serial only, a 1,180-byte one with seven extensions (also the benchmark's
# certificate, bench/pki_bench.cpp), a request, an RSA key (PKCS #8) and an EC key, and a few short values.
# The keys are throwaway test keys. Run from the repository's root.
set -euo pipefail
out=tests/fuzz/corpus/der_fuzz
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$tmp/seed.pem" 2>/dev/null
openssl req -x509 -key "$tmp/seed.pem" -outform DER -out "$out/cert.der" -days 3650 \
  -subj "/C=DE/O=Drex Test/CN=seed.example" -addext "subjectAltName=DNS:seed.example,IP:127.0.0.1" \
  -addext "authorityKeyIdentifier=keyid,issuer:always"
openssl req -new -key "$tmp/seed.pem" -outform DER -out "$out/csr.der" -subj "/CN=seed.example"
openssl pkey -in "$tmp/seed.pem" -outform DER -out "$out/key.der"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -outform DER -out "$out/ec_key.der"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/bench.pem" 2>/dev/null
openssl req -x509 -key "$tmp/bench.pem" -outform DER -out "$out/cert_ext.der" -days 3650 \
  -subj "/C=DE/ST=Berlin/L=Berlin/O=Drex Test/OU=Benchmarks/CN=bench.example/emailAddress=bench@drex.example" \
  -addext "subjectAltName=DNS:bench.example,DNS:www.bench.example,DNS:api.bench.example,IP:127.0.0.1,URI:https://bench.example/" \
  -addext "keyUsage=critical,digitalSignature,keyEncipherment" -addext "extendedKeyUsage=serverAuth,clientAuth"
printf '\x01\x01\xff' > "$out/boolean.der"
printf '\x02\x02\x00\x80' > "$out/integer.der"
printf '\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b' > "$out/oid.der"
printf '\x17\x0d491231235959Z' > "$out/utctime.der"
printf '\x18\x0f20500101000000Z' > "$out/generalized.der"
# SEQUENCE { [1] EXPLICIT INTEGER 7, [2] IMPLICIT INTEGER 9, [5] IMPLICIT SEQUENCE { [0] "ab" } }
printf '\x30\x0e\xa1\x03\x02\x01\x07\x82\x01\x09\xa5\x04\x80\x02\x61\x62' > "$out/optional_record.der"
printf '1.2.840.113549.1.1.11' > "$out/oid.txt"
chmod 644 "$out"/*
echo "Regenerated $out; bench/pki_bench.cpp holds cert_ext.der's bytes, update it when that file changes."

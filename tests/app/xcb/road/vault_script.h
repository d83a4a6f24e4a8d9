// A vault for the road tests, made by python3 with standard primitives (AES, SHA-1, BLAKE2b, ChaCha20-Poly1305
// after HChaCha20), independently of the program: the script's arguments are the data folder, the entry's host, the
// host its SRP password is sealed for and the password.
#pragma once

namespace road {

// Writes DrexKyt.vault and the master password's credential file into `data`: one entry, `host`, whose SRP password
// `password` is sealed for `sealedFor` (the host it was stored for).
constexpr const char* kMakeVault = R"(import hashlib, json, os, struct, sys, uuid
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
data, host, sealed_for, password = sys.argv[1:5]
M = 0xffffffff
def ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()
def rotl(v, c):
    return ((v << c) & M) | (v >> (32 - c))
def qr(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & M; s[d] = rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & M; s[b] = rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & M; s[d] = rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & M; s[b] = rotl(s[b] ^ s[c], 7)
def hchacha20(key, nonce):
    s = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574] + list(struct.unpack('<8I', key)) + \
        list(struct.unpack('<4I', nonce))
    for _ in range(10):
        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
    return struct.pack('<8I', *(s[0:4] + s[12:16]))
master = b'road-master-password'
ident = uuid.uuid4()
data_key = os.urandom(16)
kek = hashlib.sha1(ident.bytes_le + master + b'\0').digest()[:16]
seal_key = hashlib.blake2b(b'DrexKyt vault seal key', key=data_key, digest_size=32).digest()
nonce = os.urandom(24)
identity = b'DrexKyt vault entry\0' + ident.bytes_le + b'\x01' + sealed_for.lower().encode() + b'\0'
sealed = nonce + ChaCha20Poly1305(hchacha20(seal_key, nonce[:16])).encrypt(
    b'\0' * 4 + nonce[16:], password.encode().ljust(64, b'\0'), identity)
vault = {'version': 2, 'identifier': str(ident),
         'verifier': str(uuid.UUID(bytes_le=ecb(kek, ident.bytes_le))), 'key': ecb(kek, data_key).hex(),
         'entries': {host: {'autoType': 1, 'srp': {'password': sealed.hex()}}}, 'sharedEntries': {}}
for name, content in (('DrexKyt.credential', master + b'\0'), ('DrexKyt.vault', (json.dumps(vault, indent=4) + '\n').encode())):
    fd = os.open(os.path.join(data, name), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, content)
    os.close(fd)
)";

} // namespace road

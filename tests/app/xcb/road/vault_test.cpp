// The viewer's remembered password: a vault entry sealed for the sharer's address logs the viewer in without asking;
// the same sealed password moved to the sharer's address from another host's entry is not handed out, so the
// viewer asks for the password, and says why in its log. The vault and its master password are made here by python3 with
// standard primitives (AES, SHA-1, BLAKE2b, ChaCha20-Poly1305 after HChaCha20), independently of the program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "road.h" // Xlib last: it defines Bool, None, ...

#include <X11/keysym.h>

namespace {

using namespace road;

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

struct Outcome {
    bool asked = false;    // the credentials window came up
    bool session = false;  // the session window came up
};

// Connects the viewer to the sharer, answering the certificate prompt; the credentials window is answered with the
// sharer's password when it comes.
Outcome ConnectWithVault(Road& road, const Budget& budget)
{
    Outcome outcome;
    if (!road.TypeTarget(road.target(), budget))
        return outcome;
    Desktop& screen = road.viewing();
    Window certificate = 0;
    for (auto end = budget.Deadline(150s); Clock::now() < end; std::this_thread::sleep_for(300ms)) {
        if (auto prompt = screen.FindNamed("Certificate"); prompt && prompt->window != certificate) {
            std::this_thread::sleep_for(300ms);
            screen.Focus(*prompt);
            screen.Key(XK_Return);
            certificate = prompt->window;
            continue;
        }
        if (auto login = screen.FindNamed("Security"); login && !outcome.asked) {
            outcome.asked = true;
            std::this_thread::sleep_for(300ms);
            screen.Focus(*login);
            screen.Chord({XK_Control_L, XK_a});
            screen.Type(road.password());
            screen.Key(XK_Return);
            continue;
        }
        if (!screen.FindNamed("Security") && !screen.FindNamed("Certificate") &&
            screen.Find([](const TopLevel& t) { return t.name.rfind("Drex Kyt - ", 0) == 0; })) {
            outcome.session = true;
            return outcome;
        }
    }
    return outcome;
}

TEST(VaultRoad, ARememberedPasswordLogsInOnlyForTheHostItWasStoredFor)
{
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    struct Case {
        const char* what;
        const char* sealedFor; // empty: the sharer's own address
        bool asked;
    } cases[] = {
        {"stored for the sharer's address", "", false},
        {"moved from another host's entry", "elsewhere.example", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Budget budget(200s);
        RoadOptions options;
        options.viewerConfig = "{\"LoggingLevel\": 3}"; // warnings reach the viewer's log file
        Road road(options);
        ASSERT_TRUE(road.ok()) << "the sharer did not start or never printed its address";
        const std::string data = road.viewerFolder() + "/data";
        ASSERT_EQ(std::system(("mkdir -p '" + data + "'").c_str()), 0);
        const std::string script = road.folder() + "/make_vault.py";
        ASSERT_TRUE(WriteFile(script, kMakeVault));
        const std::string sealedFor = *c.sealedFor ? c.sealedFor : road.target();
        ASSERT_EQ(std::system(("python3 '" + script + "' '" + data + "' '" + road.target() + "' '" + sealedFor +
                               "' '" + road.password() + "'")
                                  .c_str()),
                  0);

        const Outcome outcome = ConnectWithVault(road, budget);
        EXPECT_TRUE(outcome.session) << "the session window never came up";
        EXPECT_EQ(outcome.asked, c.asked);
        if (c.asked) {
            const std::string logged = ReadFile(LogFileOf(road.viewerFolder()));
            EXPECT_NE(logged.find("does not authenticate; it is not used"), std::string::npos) << logged;
        }
    }
}

} // namespace

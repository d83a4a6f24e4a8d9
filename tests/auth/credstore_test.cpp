/*
 * Runs the credential store against real files in temporary folders and compares what it hands
 * out, logs and writes back. Most cases share a fixture that opens any number of stores on one
 * vault path and one key-file path; a store reads the vault when it is created, so a test writes
 * the file first and opens afterwards. The master password comes either from a registered callback
 * or, without one, from the key file. A fixed vault in the earlier form anchors the reading and
 * conversion cases, and a sealed vault is altered field by field to see what is refused. The last
 * cases cover the type mapping and the reference-counted shared store.
 */
#include "auth/credstore.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "utils/app.h"
#include "core/settings.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/env.h"
#include "utils/log.h"

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

// The master password the golden vault and the golden key-file record were made with; another one
// fails the verifier check.
constexpr const char* MASTER = "master-pass-1";
constexpr const char* ZEROS32 = "00000000000000000000000000000000";

// One byte is two hex digits, so Zeros(48) is 96 characters long.
std::string Zeros(size_t bytes)
{
    return std::string(bytes * 2, '0');
}

// A vault made with the identifier 00112233-4455-6677-8899-aabbccddeeff, the data key 00 01 .. 0f and the master
// password "master-pass-1"; the encrypted values were computed with openssl (SHA-1, AES-128-ECB).
const std::string SRP_HEX = "06b69c92a90d0d689ebe7f3b4fc48863" + Zeros(48);
// Both old-form fields are 64 bytes, 128 digits. The SRP password of 10 characters takes one
// 16-byte block and 48 bytes of zeros; this one has 17 characters, so it takes two blocks and 32
// bytes of zeros.
const std::string SRD_HEX = "39c4b78fc8f6160f6e2a5b974af0725b9c3b7333b8d0ec8463c664feb28bbb2f" + Zeros(32);
// Built from the two constants above, which must stay defined before it: objects of one source
// file are initialised in the order of their definitions. The autoId repeats the id of the SRD
// record, which makes alice the automatic login.
const std::string GOLDEN_VAULT = "{\n"
                                 "    \"identifier\": \"00112233-4455-6677-8899-aabbccddeeff\",\n"
                                 "    \"verifier\": \"d62f3d55-d729-d959-3c49-1cbcc3bc232d\",\n"
                                 "    \"key\": \"531f6f503c6dc3fe89775b27e843d5e2\",\n"
                                 "    \"entries\": {\n"
                                 "        \"host.example\": {\n"
                                 "            \"autoType\": 3,\n"
                                 "            \"autoId\": \"10000000-0000-0000-0000-000000000001\",\n"
                                 "            \"srp\": {\n"
                                 "                \"password\": \"" +
                                 SRP_HEX +
                                 "\"\n"
                                 "            },\n"
                                 "            \"srd\": [\n"
                                 "                {\n"
                                 "                    \"username\": \"alice\",\n"
                                 "                    \"id\": \"10000000-0000-0000-0000-000000000001\",\n"
                                 "                    \"password\": \"" +
                                 SRD_HEX +
                                 "\"\n"
                                 "                }\n"
                                 "            ]\n"
                                 "        }\n"
                                 "    },\n"
                                 "    \"sharedEntries\": {}\n"
                                 "}\n";
// The key-file record of "master-pass-1" under the default key-file key (openssl AES-256-ECB).
constexpr const char* GOLDEN_KEY_FILE =
    "554b45590d000000c1cace9ffa87e7d6c6270d3eab279ee9dc9ee479fe52f8e826d502725548e9dedc9ee479fe52f8e826d50272554"
    "8e9dedc9ee479fe52f8e826d502725548e9de00000000";

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteAll(const std::string& path, const std::string& content)
{
    // The temporary stream is closed at the end of the statement, so the whole content is on disk
    // before a store opens the path. Earlier content is replaced.
    std::ofstream(path, std::ios::binary) << content;
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

// Permission bits alone, without the file type. A file that is missing gives 0, which no expected
// mode equals.
unsigned Mode(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// Names that begin with a dot are left out, which drops "." and "..". The order is whatever
// readdir gives, so callers compare lists of a single name.
std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* item = readdir(dir)) {
            if (item->d_name[0] != '.')
                names.push_back(item->d_name);
        }
        closedir(dir);
    }
    return names;
}

// Lower-case digits, to match the hex constants above.
std::string Hex(const uint8_t* data, size_t length)
{
    std::string text;
    char two[3];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(two, sizeof(two), "%02x", data[i]);
        text += two;
    }
    return text;
}

// Stands in for the callback that supplies the master password. The context is the password text
// itself; each call returns a new heap copy of it, so the constant is never handed out.
char* FixedMaster(void* context, KytCredStore*)
{
    return strdup(static_cast<const char*>(context));
}

// Context of KeepMaster: answer is what the callback returns, calls counts every request, and
// password records the last one accepted, so a refused change leaves it as it was.
struct Kept {
    std::string password;
    bool answer = true;
    int calls = 0;
};

bool KeepMaster(void* context, KytCredStore*, const char* password)
{
    auto* kept = static_cast<Kept*>(context);
    ++kept->calls;
    if (kept->answer)
        kept->password = password;
    return kept->answer;
}

// All other bytes are zero. Id(0x10000000, 1) is 10000000-0000-0000-0000-000000000001 in text, the
// id of alice's record in the golden vault.
KytGuid Id(uint32_t first, uint8_t last)
{
    KytGuid guid{};
    guid.Data1 = first;
    guid.Data4[7] = last;
    return guid;
}

// Gives each test its own folder with paths for the vault and the key file, neither of which
// exists yet. Stores made through Open belong to the fixture, so a test can hold several on the
// same vault, for example one that wrote it and one that reads it back.
class CredStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder_.ok());
        vault_ = folder_.Path("DrexKyt.vault");
        key_ = folder_.Path("DrexKyt.ukey");
    }
    void TearDown() override
    {
        // Freed here rather than in the tests, because a failed ASSERT leaves the test body early.
        for (KytCredStore* store : stores_)
            KytCredStore_Free(store);
    }
    // With a master password the store asks FixedMaster for it; without one it has to rely on the
    // key file. The callback context is a plain void pointer, hence the const_cast; FixedMaster
    // just reads it. The text must live as long as the store may ask for it.
    KytCredStore* Open(const char* master = nullptr)
    {
        KytCredStore* store = KytCredStore_New(vault_.c_str(), key_.c_str());
        EXPECT_NE(store, nullptr);
        if (store && master)
            KytCredStore_RegisterCallback(store, "GetMasterPassword", FixedMaster, const_cast<char*>(master));
        stores_.push_back(store);
        return store;
    }
    std::string Password(KytCredStore* store, KytCredStoreEntry* entry, KytCredStoreType type, const KytGuid* id)
    {
        char* password = nullptr;
        if (!KytCredStoreEntry_GetPassword(store, entry, type, id, &password))
            return "<none>";
        std::string text = password;
        std::free(password);
        return text;
    }

    kyt_test::TempDir folder_;
    std::string vault_;
    std::string key_;
    std::vector<KytCredStore*> stores_;
};

// A vault of the earlier form (no version mark, AES-ECB passwords) reads, and is written in the sealed form: the
// same identifier, verifier and key, each password sealed; that file reads again and saves byte for byte.
TEST_F(CredStore, GoldenVaultReadsAndIsRewrittenSealed)
{
    WriteAll(vault_, GOLDEN_VAULT);
    KytCredStore* store = Open(MASTER);
    ASSERT_TRUE(KytCredStore_CheckMasterPassword(store));
    // The stored name is "host.example". The lookup ignores case and drops the default port 4489,
    // so this spelling finds it too.
    KytCredStoreEntry* entry = KytCredStore_GetEntry(store, "HOST.Example:4489");
    ASSERT_NE(entry, nullptr);
    const KytGuid id = Id(0x10000000, 1);
    EXPECT_EQ(Password(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr), "srp-secret");
    EXPECT_EQ(Password(store, entry, KYT_CREDSTORE_TYPE_SRD, &id), "alice-pw-16chars!");

    KytCredStoreType type = 0;
    char* user = nullptr;
    char* password = nullptr;
    // The host has both an SRP and an SRD password. The stored autoType and autoId decide which
    // one is the login: alice's SRD record.
    ASSERT_TRUE(KytCredStore_GetLoginForHost(store, "host.example", &type, &user, &password));
    EXPECT_EQ(type, KYT_CREDSTORE_TYPE_SRD);
    EXPECT_STREQ(user, "alice");
    EXPECT_STREQ(password, "alice-pw-16chars!");
    std::free(user);
    std::free(password);

    ASSERT_TRUE(KytCredStore_Save(store));
    EXPECT_EQ(Mode(vault_), 0600u);
    const std::string rewritten = ReadAll(vault_);
    const Json golden = Json::parse(GOLDEN_VAULT);
    const Json doc = Json::parse(rewritten);
    EXPECT_EQ(doc["version"], 2);
    // Json keeps the fields in file order, so this checks that the version is written first and
    // not merely present.
    EXPECT_EQ(doc.begin().key(), "version");
    for (const char* field : {"identifier", "verifier", "key"})
        EXPECT_EQ(doc[field], golden[field]) << field;
    const Json& host = doc["entries"]["host.example"];
    EXPECT_EQ(host["autoType"], 3);
    EXPECT_EQ(host["autoId"], "10000000-0000-0000-0000-000000000001");
    EXPECT_EQ(host["srd"][0]["username"], "alice");
    EXPECT_EQ(host["srd"][0]["id"], "10000000-0000-0000-0000-000000000001");
    // The sealed size is in bytes and the file holds two hex digits for each, hence the factor of
    // two.
    for (const Json* field : {&host["srp"]["password"], &host["srd"][0]["password"]}) {
        ASSERT_TRUE(field->is_string());
        EXPECT_EQ(field->get<std::string>().size(), 2 * KYT_CREDSTORE_SEALED_SIZE);
    }
    // The first 32 digits are the first 16-byte cipher block of the old form. Finding them would
    // mean that an old field had been copied instead of sealed.
    EXPECT_EQ(rewritten.find(SRP_HEX.substr(0, 32)), std::string::npos);
    EXPECT_EQ(rewritten.find(SRD_HEX.substr(0, 32)), std::string::npos);
    {
        // A second store reads the rewritten file while the first one stays open with its own
        // state, which is used again below.
        KytCredStore* again = Open(MASTER);
        KytCredStoreEntry* read = KytCredStore_GetEntry(again, "host.example");
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(Password(again, read, KYT_CREDSTORE_TYPE_SRP, nullptr), "srp-secret");
        EXPECT_EQ(Password(again, read, KYT_CREDSTORE_TYPE_SRD, &id), "alice-pw-16chars!");
        ASSERT_TRUE(KytCredStore_Save(again));
        // Sealing anew would draw another nonce and change the bytes, so equality shows that
        // fields already sealed are written back as they were read.
        EXPECT_EQ(ReadAll(vault_), rewritten);
    }

    // a password added is sealed, with a fresh nonce each time
    KytCredStoreEntry* added = KytCredStore_AddEntry(store, "other:4489");
    ASSERT_TRUE(KytCredStoreEntry_SetData(store, added, KYT_CREDSTORE_TYPE_SRP, nullptr, "new-pass", false));
    EXPECT_EQ(added->srp.form, KYT_CREDSTORE_FORM_SEALED);
    const std::string first = Hex(added->srp.password, sizeof(added->srp.password));
    // Same host, kind and password as before; the nonce is what makes the sealed bytes differ.
    ASSERT_TRUE(KytCredStoreEntry_SetData(store, added, KYT_CREDSTORE_TYPE_SRP, nullptr, "new-pass", false));
    EXPECT_NE(Hex(added->srp.password, sizeof(added->srp.password)), first);
    EXPECT_EQ(Password(store, added, KYT_CREDSTORE_TYPE_SRP, nullptr), "new-pass");
    ASSERT_TRUE(KytCredStore_Save(store));
    const std::string saved = ReadAll(vault_);
    // The name is saved without the default port, and autoType is 0 because the automatic login
    // flag was false. No autoId stands between autoType and srp in that case.
    EXPECT_NE(saved.find("\"other\": {\n            \"autoType\": 0,\n            \"srp\""), std::string::npos)
        << saved;
}

TEST_F(CredStore, KeyFileRecords)
{
    // 76 bytes: the magic in the first 4, the password length at offset 4, 64 bytes for the
    // password from offset 8, and a last field at offset 72.
    uint8_t record[KYT_CREDSTORE_KEY_FILE_SIZE];
    ASSERT_TRUE(KytCredStore_MakeKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, MASTER, record));
    // The record holds nothing random, so the same key and password give the same bytes and can be
    // compared with a constant.
    EXPECT_EQ(Hex(record, sizeof(record)), GOLDEN_KEY_FILE);
    char* read = KytCredStore_ReadKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, record, sizeof(record));
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read, MASTER);
    std::free(read);

    // a 64-byte password fills the record; 65 bytes are refused
    const std::string longest(64, 'p');
    ASSERT_TRUE(KytCredStore_MakeKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, longest.c_str(), record));
    read = KytCredStore_ReadKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, record, sizeof(record));
    ASSERT_NE(read, nullptr);
    // With 64 characters the password part has no spare byte for a terminator, yet the text handed
    // back has to end after them.
    EXPECT_EQ(std::string(read), longest);
    std::free(read);
    EXPECT_FALSE(KytCredStore_MakeKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, std::string(65, 'p').c_str(), record));
    // The key has to be 32 letters and digits; a shorter one is refused before a record is made.
    EXPECT_FALSE(KytCredStore_MakeKeyData("short", MASTER, record));

    struct Damage {
        const char* what;
        size_t offset;
        uint8_t value;
        size_t length;
    };
    // Each row spoils one thing. 65 is one more than the longest password. The last row writes the
    // 'U' that is already at offset 0, so the record is intact and the length of 75 alone has to
    // make it fail.
    const Damage damages[] = {
        {"magic", 0, 'X', 76},
        {"length 65", 4, 65, 76},
        {"last field", 72, 1, 76},
        {"short file", 0, 'U', 75},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        uint8_t bad[KYT_CREDSTORE_KEY_FILE_SIZE];
        // A new record for each row, so that the damage does not add up.
        ASSERT_TRUE(KytCredStore_MakeKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, MASTER, bad));
        bad[damage.offset] = damage.value;
        EXPECT_EQ(KytCredStore_ReadKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, bad, damage.length), nullptr);
    }
}

TEST_F(CredStore, NewVaultGeneratesMasterPasswordInKeyFile)
{
    // No callback is registered and no key file exists, so the store has to make up a master
    // password and keep it in the key file.
    KytCredStore* store = Open();
    KytCredStoreEntry* entry = KytCredStore_AddEntry(store, "host");
    ASSERT_TRUE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRD, "bob", "bob-pw", true));
    ASSERT_TRUE(KytCredStore_Save(store));
    EXPECT_EQ(Mode(vault_), 0600u);
    EXPECT_EQ(Mode(key_), 0600u);

    const std::string record = ReadAll(key_);
    ASSERT_EQ(record.size(), KYT_CREDSTORE_KEY_FILE_SIZE);
    // No settings were applied to the store, so the record must open with the default key.
    char* master = KytCredStore_ReadKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY,
                                            reinterpret_cast<const uint8_t*>(record.data()), record.size());
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(std::strlen(master), KYT_CREDSTORE_MASTER_PASSWORD_LENGTH);
    // find_first_not_of returns npos when every character comes from the given set, whatever the
    // random choice was.
    EXPECT_EQ(std::string(master).find_first_not_of(
                  "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM0123456789-*/+!@#$%^&()=_~;:"),
              std::string::npos);
    std::free(master);

    // This store has nothing but the two files to go by. Getting bob's password back shows that
    // the generated master password in the key file opens the vault.
    KytCredStore* again = Open();
    KytCredStoreType type = 0;
    char* user = nullptr;
    char* password = nullptr;
    ASSERT_TRUE(KytCredStore_GetLoginForHost(again, "HOST", &type, &user, &password));
    EXPECT_EQ(type, KYT_CREDSTORE_TYPE_SRD);
    EXPECT_STREQ(user, "bob");
    EXPECT_STREQ(password, "bob-pw");
    std::free(user);
    std::free(password);
}

// The key of the key file is a setting: a key file written under another key does not open with the default.
TEST_F(CredStore, KeyFileKeyComesFromTheSettings)
{
    const char* key = "Q1w2E3r4T5y6U7i8O9p0A1s2D3f4G5h6";
    KytSettings* settings = KytSettings_New(0, nullptr);
    ASSERT_NE(settings, nullptr);
    ASSERT_EQ(KytSettings_SetStrValue(settings, "VaultKeyFileKey", key), 1);
    KytCredStore* store = Open();
    // The settings come before the first use of the key file: the check below creates it, and a
    // key set later would not have been the one that encrypted the record.
    ASSERT_TRUE(KytCredStore_ApplySettings(store, settings));
    ASSERT_TRUE(KytCredStore_CheckMasterPassword(store));
    const std::string record = ReadAll(key_);
    ASSERT_EQ(record.size(), KYT_CREDSTORE_KEY_FILE_SIZE);
    const auto* bytes = reinterpret_cast<const uint8_t*>(record.data());
    char* mine = KytCredStore_ReadKeyData(key, bytes, record.size());
    ASSERT_NE(mine, nullptr);
    char* other = KytCredStore_ReadKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, bytes, record.size());
    // A wrong key turns the password into other bytes, but nothing guarantees that the reader
    // notices. Null and a different text are therefore both accepted; the same text is not.
    EXPECT_TRUE(other == nullptr || std::strcmp(other, mine) != 0);
    std::free(mine);
    std::free(other);
    EXPECT_FALSE(KytCredStore_SetKeyFileKey(store, "not-32-letters-and-digits"));
    KytSettings_Free(settings);
}

TEST_F(CredStore, FailedSaveIsReported)
{
    KytCredStore* store = Open(MASTER);
    KytCredStoreEntry* entry = KytCredStore_AddEntry(store, "host");
    // Stored while the vault path is still free, so the store has an unsaved password when the
    // save fails.
    ASSERT_TRUE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr, "pw", false));
    // A file cannot be renamed over a directory, so the last step of the save fails after the new
    // content has been written elsewhere. This works for root too, unlike taking away write
    // permission.
    ASSERT_EQ(mkdir(vault_.c_str(), 0700), 0); // the rename into place fails
    kyt_test::LogCapture capture;
    EXPECT_FALSE(KytCredStore_Save(store));
    EXPECT_EQ(capture.Count(KYT_LOG_ERROR, "failed to save credential store in " + vault_), 1);
    // The remaining name is the directory made above.
    EXPECT_EQ(Names(folder_.path()), std::vector<std::string>{"DrexKyt.vault"}); // no temporary file left
    rmdir(vault_.c_str());
    // Once the obstacle is gone the same store saves: the failure did not make it unusable.
    EXPECT_TRUE(KytCredStore_Save(store));
}

TEST_F(CredStore, DamagedVaultIsKeptAside)
{
    // Four ways to be damaged: not JSON, JSON whose top level is an array, an object without its
    // key, and an identifier that is a number instead of text.
    const char* damaged[] = {
        "not json at all",
        "[1, 2, 3]",
        "{\"identifier\": \"00112233-4455-6677-8899-aabbccddeeff\", \"verifier\": \"x\", \"entries\": {\"h\": {}}}",
        "{\"identifier\": 5, \"verifier\": \"x\", \"key\": \"00\"}",
    };
    for (const char* content : damaged) {
        SCOPED_TRACE(content);
        // Each row has its own folder, so that the files kept from earlier rows do not disturb the
        // count of names.
        kyt_test::TempDir folder;
        const std::string vault = folder.Path("DrexKyt.vault");
        WriteAll(vault, content);
        // The capture has to exist before the store does, because the vault is read, found damaged
        // and moved aside while it is being created.
        kyt_test::LogCapture capture;
        KytCredStore* store = KytCredStore_New(vault.c_str(), folder.Path("DrexKyt.ukey").c_str());
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(capture.Count(KYT_LOG_WARN, "is damaged; kept as " + vault + ".damaged-"), 1);
        EXPECT_FALSE(Exists(vault));
        const std::vector<std::string> names = Names(folder.path());
        ASSERT_EQ(names.size(), 1u);
        // rfind with position 0 can match at the start alone, which makes it a prefix test. The
        // rest of the name varies.
        EXPECT_EQ(names[0].rfind("DrexKyt.vault.damaged-", 0), 0u);
        EXPECT_EQ(ReadAll(folder.Path(names[0])), content);
        EXPECT_EQ(KytCredStore_GetEntries(store), nullptr);
        // The store starts empty, and with a master password at hand it can write a new vault at
        // the old path. The file kept aside must not change through that save.
        KytCredStore_RegisterCallback(store, "GetMasterPassword", FixedMaster, const_cast<char*>(MASTER));
        EXPECT_TRUE(KytCredStore_Save(store));
        EXPECT_EQ(ReadAll(folder.Path(names[0])), content);
        // Not made through Open, so the fixture does not free it.
        KytCredStore_Free(store);
    }
}

TEST_F(CredStore, UnreadableKeyFileIsNeverReplaced)
{
    WriteAll(vault_, GOLDEN_VAULT);
    // The right size for a record, so it is the content that makes it unreadable, not the length.
    const std::string garbage(76, 'Z');
    WriteAll(key_, garbage);
    KytCredStore* store = Open();
    kyt_test::LogCapture capture;
    EXPECT_FALSE(KytCredStore_CheckMasterPassword(store));
    EXPECT_FALSE(KytCredStore_Save(store));
    // Host names are not encrypted, so the entry can be found without the master password. Storing
    // a password needs the vault's key and is refused.
    KytCredStoreEntry* entry = KytCredStore_GetEntry(store, "host.example");
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr, "x", false));
    // Several of the calls above need the master password and may each report it, hence at least
    // one message.
    EXPECT_GE(capture.Count(KYT_LOG_ERROR, "cannot be read; no new one is made"), 1);
    // Overwriting the key file would destroy the one copy of a master password that might still be
    // recovered, and overwriting the vault would lose what it protects.
    EXPECT_EQ(ReadAll(key_), garbage);
    EXPECT_EQ(ReadAll(vault_), GOLDEN_VAULT);

    // with the right key file back in place the vault opens
    uint8_t record[KYT_CREDSTORE_KEY_FILE_SIZE];
    ASSERT_TRUE(KytCredStore_MakeKeyData(KYT_CREDSTORE_DEFAULT_KEY_FILE_KEY, MASTER, record));
    WriteAll(key_, std::string(reinterpret_cast<char*>(record), sizeof(record)));
    // A store opened after the repair is used, so nothing the first one remembers can play a part.
    EXPECT_TRUE(KytCredStore_CheckMasterPassword(Open()));
}

TEST_F(CredStore, WrongMasterPasswordOpensNothing)
{
    WriteAll(vault_, GOLDEN_VAULT);
    KytCredStore* store = Open("wrong-master");
    kyt_test::LogCapture capture;
    EXPECT_FALSE(KytCredStore_CheckMasterPassword(store));
    // The verifier in the vault is compared with one worked out from the given password; this is
    // how a wrong one is noticed before anything is decrypted.
    EXPECT_GE(capture.Count(KYT_LOG_WARN, "verification uuid mismatch"), 1);
    KytCredStoreEntry* entry = KytCredStore_GetEntry(store, "host.example");
    // The entry itself is there, since names are readable, but its password is not handed out.
    EXPECT_EQ(Password(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr), "<none>");
    EXPECT_FALSE(KytCredStore_Save(store));
    EXPECT_EQ(ReadAll(vault_), GOLDEN_VAULT);
}

TEST_F(CredStore, MasterPasswordChange)
{
    WriteAll(vault_, GOLDEN_VAULT);
    const KytGuid id = Id(0x10000000, 1);
    {
        KytCredStore* store = Open(MASTER);
        Kept kept;
        // The callback refuses to keep the new password. The change must then be undone, or the
        // vault would need a password that nobody has stored.
        kept.answer = false;
        KytCredStore_RegisterCallback(store, "SetMasterPassword", KeepMaster, &kept);
        EXPECT_FALSE(KytCredStore_ChangeMasterPassword(store, "other-master"));
        EXPECT_EQ(kept.calls, 1);
        // saved back under the old one (in the sealed form)
        const Json saved = Json::parse(ReadAll(vault_));
        const Json golden = Json::parse(GOLDEN_VAULT);
        // The same three fields as in the golden vault mean that the old master password still
        // opens it.
        for (const char* field : {"identifier", "verifier", "key"})
            EXPECT_EQ(saved[field], golden[field]) << field;
        kept.answer = true;
        ASSERT_TRUE(KytCredStore_ChangeMasterPassword(store, "other-master"));
        EXPECT_EQ(kept.password, "other-master");
        // 65 characters are one too many. The refusal leaves "other-master" in force, as the
        // reopening below shows.
        EXPECT_FALSE(KytCredStore_ChangeMasterPassword(store, std::string(65, 'm').c_str()));
    }
    // Opened from the file after the change, the vault no longer accepts the old password.
    EXPECT_FALSE(KytCredStore_CheckMasterPassword(Open(MASTER)));
    KytCredStore* reopened = Open("other-master");
    ASSERT_TRUE(KytCredStore_CheckMasterPassword(reopened));
    KytCredStoreEntry* entry = KytCredStore_GetEntry(reopened, "host.example");
    EXPECT_EQ(Password(reopened, entry, KYT_CREDSTORE_TYPE_SRD, &id), "alice-pw-16chars!");
    // The identifier stays the same through the change. It is part of the identity each sealed
    // password is bound to, so a new one would make them all unreadable unless they were sealed
    // again.
    EXPECT_NE(ReadAll(vault_).find("\"identifier\": \"00112233-4455-6677-8899-aabbccddeeff\""), std::string::npos);
}

TEST_F(CredStore, HostKeysMatchWithoutTheDefaultPort)
{
    KytCredStore* store = Open(MASTER);
    // 4489 is the default port and is dropped from the key; 5000 is not and stays, so the two
    // names are separate entries.
    KytCredStoreEntry* plain = KytCredStore_AddEntry(store, "Server.Example:4489");
    KytCredStoreEntry* other = KytCredStore_AddEntry(store, "server.example:5000");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(plain, other);
    struct Case {
        const char* query;
        KytCredStoreEntry* expected;
    };
    // "server.example:50" and "server" are both beginnings of stored names. They must find
    // nothing, so the comparison has to cover the whole name.
    const Case cases[] = {
        {"server.example", plain},      {"SERVER.EXAMPLE", plain},      {"server.example:4489", plain},
        {"server.example:5000", other}, {"server.example:50", nullptr}, {"server", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(KytCredStore_GetEntry(store, c.query), c.expected);
    }
    // Adding a host that is already there returns the existing entry, in whatever case and with or
    // without the default port.
    EXPECT_EQ(KytCredStore_AddEntry(store, "server.example"), plain);
    EXPECT_EQ(KytCredStore_AddEntry(store, ""), nullptr);
    EXPECT_EQ(KytCredStore_AddEntry(store, std::string(256, 'h').c_str()), nullptr);
    EXPECT_NE(KytCredStore_AddEntry(store, std::string(255, 'h').c_str()), nullptr);
    // The two above and the name of 255 characters. The refused names, empty and 256 long, left
    // nothing behind, and the repeated host added nothing.
    EXPECT_EQ(KytCredStore_GetElementCount(KytCredStore_GetEntries(store)), 3);
    char* name = KytCredStoreEntry_GetHostname(plain);
    // Case is ignored when comparing but kept as first given, here and in the saved file.
    EXPECT_STREQ(name, "Server.Example");
    std::free(name);

    ASSERT_TRUE(KytCredStoreEntry_SetData(store, plain, KYT_CREDSTORE_TYPE_SRP, nullptr, "a", false));
    ASSERT_TRUE(KytCredStore_Save(store));
    const std::string saved = ReadAll(vault_);
    EXPECT_NE(saved.find("\"Server.Example\": {"), std::string::npos);
    EXPECT_NE(saved.find("\"server.example:5000\": {"), std::string::npos);

    // unlinking: the entry itself when first, else its predecessor
    KytCredStoreEntry* third = KytCredStoreEntry_GetNext(other);
    EXPECT_EQ(KytCredStore_RemoveEntry(store, other), plain);
    // An entry that is no longer in the list gives null, which tells a repeated removal from a
    // successful one.
    EXPECT_EQ(KytCredStore_RemoveEntry(store, other), nullptr);
    EXPECT_EQ(KytCredStore_RemoveEntry(store, plain), plain);
    // Removing only unlinks; the caller owns the entry afterwards and frees it. The third entry is
    // still linked and stays with the store.
    KytCredStoreEntry_Free(other);
    KytCredStoreEntry_Free(plain);
    EXPECT_EQ(KytCredStore_GetEntries(store), third);
}

TEST_F(CredStore, SrdCredentialsAndAutomaticLogin)
{
    KytCredStore* store = Open(MASTER);
    KytCredStoreEntry* entry = KytCredStore_AddEntry(store, "host");
    ASSERT_TRUE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr, "srp", false));
    // The SRP password was stored without the automatic flag, yet it counts as the login as long
    // as no other is chosen.
    EXPECT_EQ(KytCredStoreEntry_HasAutoLogin(store, entry, nullptr), KYT_CREDSTORE_TYPE_SRP); // SRP alone
    // 16 users fill the list; user3 alone is marked for automatic login, and storing the later
    // ones must not take that away.
    for (int i = 0; i < 16; ++i) {
        const std::string user = "user" + std::to_string(i);
        ASSERT_TRUE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRD, user.c_str(), "pw", i == 3));
    }
    EXPECT_EQ(KytCredStoreEntry_GetElementCount(store, entry, KYT_CREDSTORE_TYPE_SRD), 16);
    EXPECT_FALSE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRD, "user16", "pw", false));

    KytCredStoreSrdRecord record{};
    // Positions count from 0 in the order of adding, so 5 is user5 and 15 is the last; 16 fails
    // below.
    ASSERT_TRUE(KytCredStoreEntry_GetData(store, entry, KYT_CREDSTORE_TYPE_SRD, 5, &record));
    EXPECT_STREQ(record.username, "user5");
    // Copied, because the record is filled again further down and the id is needed to compare and
    // to clear.
    const KytGuid fifth = record.id;
    EXPECT_FALSE(KytCredStoreEntry_GetData(store, entry, KYT_CREDSTORE_TYPE_SRD, 16, &record));
    // the same user name in another case replaces the password and keeps the id
    ASSERT_TRUE(KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRD, "USER5", "changed", false));
    ASSERT_TRUE(KytCredStoreEntry_GetData(store, entry, KYT_CREDSTORE_TYPE_SRD, 5, &record));
    EXPECT_TRUE(KytGuid_IsEqual(&record.id, &fifth));
    // Read through the id taken before the change, so anything else holding that id gets the new
    // password.
    EXPECT_EQ(Password(store, entry, KYT_CREDSTORE_TYPE_SRD, &fifth), "changed");

    // passwords of 63 characters are kept whole; 64 are refused
    EXPECT_TRUE(
        KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRD, "user0", std::string(63, 'x').c_str(), false));
    // user0 is already in the list, so storing for it works although all 16 places are taken.
    ASSERT_TRUE(KytCredStoreEntry_GetData(store, entry, KYT_CREDSTORE_TYPE_SRD, 0, &record));
    EXPECT_EQ(Password(store, entry, KYT_CREDSTORE_TYPE_SRD, &record.id), std::string(63, 'x'));
    EXPECT_FALSE(
        KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRD, "user0", std::string(64, 'x').c_str(), false));
    EXPECT_FALSE(
        KytCredStoreEntry_SetData(store, entry, KYT_CREDSTORE_TYPE_SRD, std::string(128, 'u').c_str(), "pw", false));

    // The id is handed back as a heap copy that the caller frees. It therefore stays usable for
    // clearing the credential below.
    KytGuid* autoId = nullptr;
    EXPECT_EQ(KytCredStoreEntry_HasAutoLogin(store, entry, &autoId), KYT_CREDSTORE_TYPE_SRD);
    ASSERT_NE(autoId, nullptr);
    char* user = nullptr;
    ASSERT_TRUE(KytCredStoreEntry_GetUsername(store, entry, KYT_CREDSTORE_TYPE_SRD, autoId, &user));
    EXPECT_STREQ(user, "user3");
    std::free(user);
    // clearing the SRP password keeps an SRD automatic login
    ASSERT_TRUE(KytCredStoreEntry_ClearData(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr));
    EXPECT_EQ(KytCredStoreEntry_GetElementCount(store, entry, KYT_CREDSTORE_TYPE_SRP), 0);
    EXPECT_EQ(KytCredStoreEntry_HasAutoLogin(store, entry, nullptr), KYT_CREDSTORE_TYPE_SRD);
    // clearing an SRD credential moves the later ones down
    ASSERT_TRUE(KytCredStoreEntry_ClearData(store, entry, KYT_CREDSTORE_TYPE_SRD, &fifth));
    // The id is gone after the first clearing, so a second one reports failure.
    EXPECT_FALSE(KytCredStoreEntry_ClearData(store, entry, KYT_CREDSTORE_TYPE_SRD, &fifth));
    EXPECT_EQ(KytCredStoreEntry_GetElementCount(store, entry, KYT_CREDSTORE_TYPE_SRD), 15);
    ASSERT_TRUE(KytCredStoreEntry_GetData(store, entry, KYT_CREDSTORE_TYPE_SRD, 5, &record));
    // user6 moved from position 6 to position 5, where user5 was.
    EXPECT_STREQ(record.username, "user6");
    ASSERT_TRUE(KytCredStoreEntry_ClearData(store, entry, KYT_CREDSTORE_TYPE_SRD, autoId));
    // Both fallbacks are gone: the SRP password was cleared earlier and the chosen SRD record just
    // now. The remaining 14 users are not picked on their own.
    EXPECT_EQ(KytCredStoreEntry_HasAutoLogin(store, entry, nullptr), KYT_CREDSTORE_TYPE_NONE);
    std::free(autoId);
    // Null arguments have results of their own: INVALID rather than NONE, and -1 rather than a
    // count of 0.
    EXPECT_EQ(KytCredStoreEntry_HasAutoLogin(nullptr, entry, nullptr), KYT_CREDSTORE_TYPE_INVALID);
    EXPECT_EQ(KytCredStoreEntry_GetElementCount(store, nullptr, KYT_CREDSTORE_TYPE_SRD), -1);
}

TEST_F(CredStore, LongSrdListLoadsSixteen)
{
    std::string list;
    // Twenty records with nothing but a user name; the missing id and password do not keep them
    // from being counted.
    for (int i = 0; i < 20; ++i)
        list += std::string(i ? "," : "") + "{\"username\": \"u" + std::to_string(i) + "\"}";
    WriteAll(vault_, "{\"identifier\": \"00112233-4455-6677-8899-aabbccddeeff\", \"verifier\": \"" +
                         std::string("d62f3d55-d729-d959-3c49-1cbcc3bc232d") + "\", \"key\": \"" + ZEROS32 +
                         "\", \"entries\": {\"h\": {\"srd\": [" + list + "]}}}");
    // The list is cut while the vault is read, so the capture is set up before Open.
    kyt_test::LogCapture capture;
    KytCredStore* store = Open(MASTER);
    // The message gives the length found in the file, 20, not the 16 that are kept.
    EXPECT_EQ(capture.Count(KYT_LOG_WARN, "entry exceeds max srd length (20)"), 1);
    EXPECT_EQ(KytCredStoreEntry_GetElementCount(store, KytCredStore_GetEntry(store, "h"), KYT_CREDSTORE_TYPE_SRD), 16);
}

TEST_F(CredStore, SharedEntries)
{
    KytCredStore* store = Open(MASTER);
    const KytGuid id = Id(0xabcdef01, 7);
    const KytGuid absent = Id(0x12345678, 9);
    // Type 0 removes an entry. Removing one that does not exist succeeds as well, so callers need
    // not look first.
    EXPECT_TRUE(KytCredStore_SetSharedEntry(store, &absent, 0, nullptr, nullptr));
    ASSERT_TRUE(KytCredStore_SetSharedEntry(store, &id, KYT_CREDSTORE_TYPE_SRD, "carol", "carol-pw"));
    // A password of 64 characters is refused and the one stored before stays, as the read below
    // shows.
    EXPECT_FALSE(
        KytCredStore_SetSharedEntry(store, &id, KYT_CREDSTORE_TYPE_SRD, "carol", std::string(64, 'c').c_str()));

    // Deliberately too small for "carol": the name is cut to three characters and a terminator,
    // and the call still succeeds.
    char user[4];
    char password[64];
    EXPECT_EQ(KytCredStore_GetSharedEntry(store, &id, user, sizeof(user), password, sizeof(password)),
              KYT_CREDSTORE_TYPE_SRD);
    EXPECT_STREQ(user, "car");
    EXPECT_STREQ(password, "carol-pw");
    EXPECT_EQ(KytCredStore_GetSharedEntry(store, &absent, user, sizeof(user), password, sizeof(password)), 0);

    ASSERT_TRUE(KytCredStore_Save(store));
    KytCredStore* again = Open(MASTER);
    KytCredStoreType type = 0;
    char* name = nullptr;
    char* secret = nullptr;
    // Read by another store from the file, and without the cut, since this call allocates the
    // strings itself.
    ASSERT_TRUE(KytCredStore_GetLoginForId(again, &id, &type, &name, &secret));
    EXPECT_EQ(type, KYT_CREDSTORE_TYPE_SRD);
    EXPECT_STREQ(name, "carol");
    EXPECT_STREQ(secret, "carol-pw");
    std::free(name);
    std::free(secret);
    EXPECT_FALSE(KytCredStore_GetLoginForId(again, &absent, &type, &name, &secret));
    ASSERT_TRUE(KytCredStore_SetSharedEntry(again, &id, 0, nullptr, nullptr));
    EXPECT_FALSE(KytCredStore_GetLoginForId(again, &id, &type, &name, &secret));
}

// The sealed vault the tampering cases start from: two hosts, two SRD users on one, two shared entries.
struct Sample {
    // The ids of the two SRD records. The store assigns them when the records are added, so the
    // test has to look them up before it can ask for the passwords again.
    KytGuid alice{}, bob{};
};

// Ids of shared entries are chosen by the caller, so these can be constants.
const KytGuid SHARED_1 = Id(0x5a000001, 1);
const KytGuid SHARED_2 = Id(0x5a000002, 2);

// The text form of an id as it is used for the keys under sharedEntries, so that the tampering
// functions can reach an entry in the parsed file.
std::string GuidKey(const KytGuid& guid)
{
    char text[KYT_GUID_STRING_LENGTH + 1] = {};
    KytGuid_BinToStr(&guid, text, 0);
    return text;
}

// Each credential's password as the store hands it out ("<none>" when refused), in a fixed order.
std::vector<std::string> HandedOut(KytCredStore* store, const Sample& sample, const char* alpha)
{
    std::vector<std::string> out;
    auto take = [&](KytCredStoreEntry* entry, KytCredStoreType type, const KytGuid* id) {
        char* password = nullptr;
        if (entry && KytCredStoreEntry_GetPassword(store, entry, type, id, &password)) {
            out.emplace_back(password);
            std::free(password);
        } else {
            out.emplace_back("<none>");
        }
    };
    take(KytCredStore_GetEntry(store, alpha), KYT_CREDSTORE_TYPE_SRP, nullptr);
    take(KytCredStore_GetEntry(store, alpha), KYT_CREDSTORE_TYPE_SRD, &sample.alice);
    take(KytCredStore_GetEntry(store, alpha), KYT_CREDSTORE_TYPE_SRD, &sample.bob);
    take(KytCredStore_GetEntry(store, "beta"), KYT_CREDSTORE_TYPE_SRP, nullptr);
    for (const KytGuid* id : {&SHARED_1, &SHARED_2}) {
        char user[KYT_CREDSTORE_USERNAME_SIZE];
        char password[KYT_CREDSTORE_PASSWORD_SIZE];
        out.emplace_back(KytCredStore_GetSharedEntry(store, id, user, sizeof(user), password, sizeof(password)) != 0
                             ? password
                             : "<none>");
    }
    return out;
}

// Password fields moved between hosts, kinds and users, changed by one digit, read under a changed data key, or not
// readable at all: each is refused (not handed out, logged) and written back as it was read at the next save.
TEST_F(CredStore, TamperedPasswordsAreRefusedAndKept)
{
    Sample sample;
    {
        KytCredStore* store = Open(MASTER);
        KytCredStoreEntry* alpha = KytCredStore_AddEntry(store, "Alpha.example:4489");
        KytCredStoreEntry* beta = KytCredStore_AddEntry(store, "beta");
        ASSERT_TRUE(KytCredStoreEntry_SetData(store, alpha, KYT_CREDSTORE_TYPE_SRP, nullptr, "alpha-srp", false));
        ASSERT_TRUE(KytCredStoreEntry_SetData(store, alpha, KYT_CREDSTORE_TYPE_SRD, "alice", "alice-pw", true));
        ASSERT_TRUE(KytCredStoreEntry_SetData(store, alpha, KYT_CREDSTORE_TYPE_SRD, "bob", "bob-pw", false));
        ASSERT_TRUE(KytCredStoreEntry_SetData(store, beta, KYT_CREDSTORE_TYPE_SRP, nullptr, "beta-srp", false));
        ASSERT_TRUE(KytCredStore_SetSharedEntry(store, &SHARED_1, KYT_CREDSTORE_TYPE_SRD, "carol", "carol-pw"));
        ASSERT_TRUE(KytCredStore_SetSharedEntry(store, &SHARED_2, KYT_CREDSTORE_TYPE_SRD, "dave", "dave-pw"));
        KytCredStoreSrdRecord record{};
        // Records keep the order of adding: alice is at 0 and bob at 1.
        ASSERT_TRUE(KytCredStoreEntry_GetData(store, alpha, KYT_CREDSTORE_TYPE_SRD, 0, &record));
        sample.alice = record.id;
        ASSERT_TRUE(KytCredStoreEntry_GetData(store, alpha, KYT_CREDSTORE_TYPE_SRD, 1, &record));
        sample.bob = record.id;
        ASSERT_TRUE(KytCredStore_Save(store));
    }
    // The starting point of all cases. It is never changed; each case works on a copy.
    const Json sealed = Json::parse(ReadAll(vault_));
    const std::string s1 = GuidKey(SHARED_1), s2 = GuidKey(SHARED_2);
    // These return references into the document, so that a case can assign to a field or swap two
    // of them in place. The host is spelled as it was added, without the default port.
    auto srp = [](Json& d, const char* host) -> Json& { return d["entries"][host]["srp"]["password"]; };
    auto srd = [](Json& d, int i) -> Json& { return d["entries"]["Alpha.example"]["srd"][i]["password"]; };
    auto shared = [](Json& d, const std::string& id) -> Json& { return d["sharedEntries"][id]["password"]; };
    // '0' becomes '1' and anything else becomes '0'. The digit always changes and the field
    // remains valid hex, so the refusal has to come from the check and not from decoding.
    auto digit = [](Json& field, size_t at) {
        std::string text = field.get<std::string>();
        text[at] = text[at] == '0' ? '1' : '0';
        field = text;
    };
    const std::string N = "<none>";
    struct Case {
        const char* what;
        std::function<void(Json&)> tamper;
        std::vector<std::string> handed; // alpha SRP, alice, bob, beta SRP, shared 1, shared 2
        // The lower-case spelling finds "Alpha.example", since lookups ignore case. The case that
        // moves the entry names its new host instead.
        const char* host = "alpha.example";
    } cases[] = {
        {"untouched", [](Json&) {}, {"alpha-srp", "alice-pw", "bob-pw", "beta-srp", "carol-pw", "dave-pw"}},
        {"SRP passwords swapped between hosts",
         [&](Json& d) { std::swap(srp(d, "Alpha.example"), srp(d, "beta")); },
         {N, "alice-pw", "bob-pw", N, "carol-pw", "dave-pw"}},
        {"SRD passwords swapped between users",
         [&](Json& d) { std::swap(srd(d, 0), srd(d, 1)); },
         {"alpha-srp", N, N, "beta-srp", "carol-pw", "dave-pw"}},
        {"an SRD password in the SRP field",
         [&](Json& d) { srp(d, "Alpha.example") = srd(d, 0); },
         {N, "alice-pw", "bob-pw", "beta-srp", "carol-pw", "dave-pw"}},
        {"SRD user names swapped",
         [&](Json& d) {
             Json& list = d["entries"]["Alpha.example"]["srd"];
             // The passwords and ids stay where they were. Both are refused all the same, because
             // the user name is part of what an SRD password is sealed with.
             std::swap(list[0]["username"], list[1]["username"]);
         },
         {"alpha-srp", N, N, "beta-srp", "carol-pw", "dave-pw"}},
        {"entry moved to another host",
         [&](Json& d) {
             // Nothing inside the entry changes, but its three passwords were sealed for another
             // host name. Those of beta and the shared entries are not affected.
             d["entries"]["gamma"] = d["entries"]["Alpha.example"];
             d["entries"].erase("Alpha.example");
         },
         {N, N, N, "beta-srp", "carol-pw", "dave-pw"},
         "gamma"},
        {"shared passwords swapped",
         [&](Json& d) { std::swap(shared(d, s1), shared(d, s2)); },
         {"alpha-srp", "alice-pw", "bob-pw", "beta-srp", N, N}},
        {"shared user name changed",
         [&](Json& d) { d["sharedEntries"][s1]["username"] = "mallory"; },
         {"alpha-srp", "alice-pw", "bob-pw", "beta-srp", N, "dave-pw"}},
        {"a digit of a nonce, a cipher text and a tag changed",
         [&](Json& d) {
             // The nonce is the first 24 bytes, digits 0 to 47, so digit 3 falls into it. Digit
             // 100 belongs to byte 50, in the cipher text, and the last digit to the tag at the
             // end.
             digit(srp(d, "Alpha.example"), 3);
             digit(srd(d, 1), 100);
             digit(shared(d, s2), 2 * KYT_CREDSTORE_SEALED_SIZE - 1);
         },
         {N, "alice-pw", N, "beta-srp", "carol-pw", N}},
        {"a digit of the data key changed", [&](Json& d) { digit(d["key"], 5); }, {N, N, N, N, N, N}},
        {"fields that do not decode",
         [&](Json& d) {
             // Four kinds of unreadable field: text that is not hex, a number, hex that is too
             // short, and "zzabcd", which is made from the value set on the line before.
             srp(d, "Alpha.example") = "not hex at all";
             srd(d, 0) = 12345;
             srd(d, 1) = "abcd";
             shared(d, s1) = "zz" + srd(d, 1).get<std::string>();
         },
         {N, N, N, "beta-srp", N, "dave-pw"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Json tampered = sealed;
        c.tamper(tampered);
        // The same indentation and final line break as the store writes, so that the file can be
        // compared byte for byte after the save.
        const std::string text = tampered.dump(4) + "\n";
        WriteAll(vault_, text);
        kyt_test::LogCapture capture;
        KytCredStore* store = Open(MASTER);
        // The check goes by the verifier, so it passes even with the changed data key. In that
        // case it is the seal of each password that has to refuse.
        ASSERT_TRUE(KytCredStore_CheckMasterPassword(store));
        const std::vector<std::string> handed = HandedOut(store, sample, c.host);
        EXPECT_EQ(handed, c.handed);
        // Counted from the expected list: 0 for the untouched vault and 6 for the changed data
        // key.
        const auto refused = static_cast<int>(std::count(c.handed.begin(), c.handed.end(), N));
        // A refused field is reported by one message or the other, depending on whether it
        // decoded, so the two counts are added. A field may be reported more than once, hence at
        // least.
        EXPECT_GE(capture.Count(KYT_LOG_WARN, "does not authenticate; it is not used") +
                      capture.Count(KYT_LOG_WARN, "does not read; it is kept as it is and not used"),
                  refused);
        // what does not authenticate stays present, and the next save writes it back as it was read
        KytCredStoreEntry* alpha = KytCredStore_GetEntry(store, c.host);
        ASSERT_NE(alpha, nullptr);
        // Still counted although it may not be usable: to the store a refused password is present,
        // not absent.
        EXPECT_EQ(KytCredStoreEntry_GetElementCount(store, alpha, KYT_CREDSTORE_TYPE_SRP), 1);
        EXPECT_TRUE(KytCredStoreEntry_HasPassword(store, alpha, KYT_CREDSTORE_TYPE_SRD, &sample.bob));
        ASSERT_TRUE(KytCredStore_Save(store));
        EXPECT_EQ(Json::parse(ReadAll(vault_)), tampered);
        // Stricter than comparing the parsed documents: order of fields, spacing and the damaged
        // values must all be the same.
        EXPECT_EQ(ReadAll(vault_), text);
        // a refused password is replaced by storing a new one
        ASSERT_TRUE(KytCredStoreEntry_SetData(store, alpha, KYT_CREDSTORE_TYPE_SRP, nullptr, "renewed", false));
        char* renewed = nullptr;
        ASSERT_TRUE(KytCredStoreEntry_GetPassword(store, alpha, KYT_CREDSTORE_TYPE_SRP, nullptr, &renewed));
        EXPECT_STREQ(renewed, "renewed");
        std::free(renewed);
    }
}

// A vault of the earlier form carries no check of its own; a changed data key is caught by the padding of what it
// decrypts to: refused, and the field kept as it was at the next save.
TEST_F(CredStore, OldFormVaultUnderAChangedKeyIsRefusedAndKept)
{
    Json golden = Json::parse(GOLDEN_VAULT);
    std::string key = golden["key"];
    // The key starts with '5', so this makes it '6'; the other branch keeps the change real should
    // the constant ever differ.
    key[0] = key[0] == '5' ? '6' : '5';
    golden["key"] = key;
    WriteAll(vault_, golden.dump(4) + "\n");
    kyt_test::LogCapture capture;
    KytCredStore* store = Open(MASTER);
    // The verifier is untouched and the master password is right, so the vault itself opens.
    ASSERT_TRUE(KytCredStore_CheckMasterPassword(store));
    KytCredStoreEntry* entry = KytCredStore_GetEntry(store, "host.example");
    ASSERT_NE(entry, nullptr);
    const KytGuid id = Id(0x10000000, 1);
    EXPECT_EQ(Password(store, entry, KYT_CREDSTORE_TYPE_SRP, nullptr), "<none>");
    EXPECT_EQ(Password(store, entry, KYT_CREDSTORE_TYPE_SRD, &id), "<none>");
    // One message for each of the two password fields.
    EXPECT_EQ(capture.Count(KYT_LOG_WARN, "does not read under the vault's key; it is kept as it is and not used"), 2);
    ASSERT_TRUE(KytCredStore_Save(store));
    const Json saved = Json::parse(ReadAll(vault_));
    // The file gets the new version although both fields are still in the old form: they could not
    // be decrypted, so they could not be sealed, and dropping them would lose them for good.
    EXPECT_EQ(saved["version"], 2);
    EXPECT_EQ(saved["entries"]["host.example"]["srp"]["password"], SRP_HEX);
    EXPECT_EQ(saved["entries"]["host.example"]["srd"][0]["password"], SRD_HEX);
}

// A vault marked with a version this program does not know is neither read nor overwritten.
TEST_F(CredStore, UnknownVersionIsLeftAlone)
{
    Json golden = Json::parse(GOLDEN_VAULT);
    // One above the version the store writes. The field lands at the end of the object, so it has
    // to be noticed there too.
    golden["version"] = 3;
    const std::string text = golden.dump(4) + "\n";
    WriteAll(vault_, text);
    kyt_test::LogCapture capture;
    KytCredStore* store = Open(MASTER);
    EXPECT_EQ(capture.Count(KYT_LOG_ERROR, "is of a form this program does not read"), 1);
    EXPECT_EQ(KytCredStore_GetEntry(store, "host.example"), nullptr);
    // The master password is right; it is the unknown form that forbids saving. The store holds no
    // entries, so a save would replace the vault with an empty one.
    EXPECT_FALSE(KytCredStore_Save(store));
    EXPECT_EQ(ReadAll(vault_), text);
}

// The sealed form, opened by python3 with standard primitives of its own (hashlib's keyed BLAKE2b, cryptography's
// ChaCha20-Poly1305 after HChaCha20): the golden vault's data key 00 01 .. 0f, the identity its documented bytes.
TEST_F(CredStore, SealedFormOpensWithIndependentPrimitives)
{
    // The exit status is also non-zero when python3 itself is missing, so either gap skips the
    // test.
    if (std::system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-cryptography is not installed";
    WriteAll(vault_, GOLDEN_VAULT);
    KytCredStore* store = Open(MASTER);
    ASSERT_TRUE(KytCredStore_Save(store));
    const std::string script = folder_.Path("open.py");
    // A sealed field is a 24-byte nonce followed by cipher text and tag. The first 16 nonce bytes
    // and the sealing key go through HChaCha20; the other 8, after four zero bytes, are the nonce
    // of the cipher. The identity is a label, the vault identifier, the kind (1 for SRP, 3 for
    // SRD) and the lower-case host name; SRD adds the record id and the user name. A change to any
    // of these in the store makes decryption fail here.
    WriteAll(script, R"(import hashlib, json, struct, sys, uuid
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
M = 0xffffffff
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
def open_sealed(hex_text, identity):
    sealed = bytes.fromhex(hex_text)
    nonce, body = sealed[:24], sealed[24:]
    key = hashlib.blake2b(b'DrexKyt vault seal key', key=bytes(range(16)), digest_size=32).digest()
    plain = ChaCha20Poly1305(hchacha20(key, nonce[:16])).decrypt(b'\0' * 4 + nonce[16:], body, identity)
    return plain.rstrip(b'\0').decode()
doc = json.load(open(sys.argv[1]))
vault = uuid.UUID(doc['identifier']).bytes_le
host = doc['entries']['host.example']
base = b'DrexKyt vault entry\0' + vault
print(open_sealed(host['srp']['password'], base + b'\x01' + b'host.example\0'))
srd = host['srd'][0]
print(open_sealed(srd['password'], base + b'\x03' + b'host.example\0' + uuid.UUID(srd['id']).bytes_le +
                  srd['username'].encode() + b'\0'))
)");
    // Error output is joined to the normal output, so a Python failure shows up in the comparison
    // below instead of vanishing.
    const std::string command = "python3 " + script + " " + vault_ + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        // Reads until the pipe ends, since one fread need not return all of the output.
        for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
            output.append(buffer, n);
        pclose(pipe);
    }
    EXPECT_EQ(output, "srp-secret\nalice-pw-16chars!\n");
}

TEST(CredStoreTypes, MapToAndFromAuthenticationTypes)
{
    // Pairs of authentication type and store type: the first are 0, 2, 4 and 8, the second 0 to 3.
    // Each pair is checked in both directions.
    const std::pair<uint32_t, KytCredStoreType> pairs[] = {{0, 0}, {2, 1}, {4, 2}, {8, 3}};
    for (const auto& [auth, store] : pairs) {
        EXPECT_EQ(KytCredStore_KytAuthTypeToCredStoreType(auth), store);
        EXPECT_EQ(KytCredStore_KytCredStoreTypeToKytAuthType(store), auth);
    }
    // 1 and 4 have no partner. The two directions signal that differently: INVALID for a store
    // type, 255 for an authentication type.
    EXPECT_EQ(KytCredStore_KytAuthTypeToCredStoreType(1), KYT_CREDSTORE_TYPE_INVALID);
    EXPECT_EQ(KytCredStore_KytCredStoreTypeToKytAuthType(4), 255u);
}

TEST(CredStoreSingleton, LivesInTheDataFolderWhileReferenced)
{
    kyt_test::TempDir root;
    ASSERT_TRUE(root.ok());
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"DREX_DATA_PATH", "DREX_SYSTEM_PATH", "DREX_DOWNLOAD_PATH"}) {
        char* value = KytEnv_GetString(name);
        // "\x01" marks a variable that was not set, so that the end of the test can tell it from
        // one set to an empty text.
        saved.push_back({name, value ? value : std::string("\x01")});
        std::free(value);
    }
    // The variables have to be set before the first Get, since that decides where the shared store
    // keeps its files. They point into the temporary folder, away from the user's own vault.
    KytEnv_Set("DREX_DATA_PATH", root.Path("data").c_str());
    KytEnv_Set("DREX_SYSTEM_PATH", root.Path("system").c_str());
    KytEnv_Set("DREX_DOWNLOAD_PATH", root.Path("downloads").c_str());

    KytCredStore* store = KytCredStore_Get();
    ASSERT_NE(store, nullptr);
    // The second Get returns the same store and adds a reference, so two releases are needed.
    EXPECT_EQ(KytCredStore_Get(), store);
    KytCredStore_RegisterCallback(store, "GetMasterPassword", FixedMaster, const_cast<char*>(MASTER));
    ASSERT_TRUE(KytCredStore_Save(store));
    EXPECT_EQ(Mode(root.Path("data/DrexKyt.vault")), 0600u);
    // Release returns the references left: 1, then 0. One release too many stays at 0 and does not
    // go below.
    EXPECT_EQ(KytCredStore_Release(), 1);
    EXPECT_EQ(KytCredStore_Release(), 0);
    EXPECT_EQ(KytCredStore_Release(), 0);

    // Puts the environment back for the tests that run later in the same process, passing null for
    // a variable that had no value.
    for (const auto& [name, value] : saved)
        KytEnv_Set(name.c_str(), value == "\x01" ? nullptr : value.c_str());
}

} // namespace

// Chain validation: a table of chains from the committed fixtures with the exact failure texts, the mended rules
// (an empty chain, a CA:FALSE issuer, an empty signature), the date checks to the second with an exact time and a
// window, the flags and the verifier's one-shot chain, and openssl's verdict on the same chains.
#include "pki/x509/verifier.h"

#include "pki/x509/base64.h"
#include "pki_files.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

using kyt_test::PkiFixture;
using pki::Date;
using pki::x509::Certificate;
using pki::x509::CertificateVerifier;
using pki::x509::Pem;
using pki::x509::VerificationTime;

// A fixed time keeps the verdicts independent of the day the tests run. It is also spelled out in
// the expected date errors as "now: 2026-06-01 12:00:00", so changing it means changing those
// texts.
const Date kNow{2026, 6, 1, 12, 0, 0};

// Each fixture read once per test program.
const Certificate& Cert(const std::string& fixture)
{
    // Adding to a std::map does not move its existing elements, so the references handed out stay
    // valid while more fixtures are loaded.
    static std::map<std::string, Certificate> loaded;
    auto it = loaded.find(fixture);
    if (it == loaded.end()) {
        Certificate certificate;
        auto pem = Pem::parse(PkiFixture(fixture));
        // EXPECT and not ASSERT, because ASSERT needs a function returning void. A fixture that
        // fails to load is stored as a default Certificate, so the load failure is reported at
        // first use only and later calls get that default.
        EXPECT_TRUE(pem) << fixture;
        if (pem) {
            auto read = Certificate::from_pem(*pem);
            EXPECT_TRUE(read) << fixture;
            if (read)
                certificate = std::move(read).value();
        }
        it = loaded.emplace(fixture, std::move(certificate)).first;
    }
    return it->second;
}

std::vector<Certificate> Chain(std::initializer_list<const char*> fixtures)
{
    // The certificates are copied in the order given: the leaf's issuer first, the root last.
    std::vector<Certificate> chain;
    for (const char* f : fixtures)
        chain.push_back(Cert(f));
    return chain;
}

// "" for success, else the error's text.
std::string Verify(const Certificate& leaf, const std::vector<Certificate>& chain, VerificationTime time)
{
    // A new verifier for each call, since a verify that reaches the chain step uses up the chain
    // it was given. The date and chain checks are left at their defaults, which are on.
    CertificateVerifier verifier(leaf);
    verifier.set_time(time).set_chain(chain);
    auto result = verifier.verify();
    return result ? "" : result.error().text();
}

// Gives the fixture's subject key identifier in base64, the form the error texts use, so the table
// follows the fixture and does not repeat its key. Without such an extension the result is empty.
std::string Ski(const char* fixture)
{
    auto ski = Cert(fixture).subject_key_identifier();
    return ski ? pki::x509::base64_encode(*ski) : "";
}

// One row serves two tests: Chains compares the exact error text, and OpensslAgrees only whether
// the text is empty. The chain runs from the leaf's issuer up to the root, and its last entry is
// what openssl gets as trust anchor.
struct ChainCase {
    const char* what;
    const char* leaf;
    std::vector<const char*> chain;
    std::string error;        // empty: trusted
    bool openssl_alike = true; // openssl verify comes to the same verdict
};

// The table is built inside the running test, so a fixture that Ski cannot load is reported as a
// failure of that test.
std::vector<ChainCase> ChainCases()
{
    const std::string missing_root = "CA chain error: chain is missing a root certificate";
    // A failing link is reported under its child: with leaf, int and other_root the text names the
    // intermediate, whose authority key identifier is the "expected" value, while the candidate
    // issuer's own is "got". Path length counts the CAs below an issuer and not the leaf, so
    // int_len0 passes directly above a leaf but fails once int_deep stands between them. The two
    // forged.pem rows show the order of checks: under a wrongly named issuer the name error comes
    // before the signature error.
    return {
        {"leaf, intermediate, root", "chain/leaf.pem", {"chain/int.pem", "chain/root.pem"}, ""},
        {"issuer with path length 0 next to the leaf", "chain/leaf_len0.pem", {"chain/int_len0.pem", "chain/root.pem"},
         ""},
        {"path length 0 exceeded", "chain/leaf_deep.pem", {"chain/int_deep.pem", "chain/int_len0.pem", "chain/root.pem"},
         "CA chain error: chain depth doesn't satisfy basic constraints extension: certificate 'O=DrexKyt Tests,CN=Kyt "
         "Test Intermediate Len0' has pathlen of 0"},
        {"leaf expired", "chain/leaf_expired.pem", {"chain/int.pem", "chain/root.pem"},
         "invalid certificate 'O=DrexKyt Tests,CN=leaf-expired.kyt.test': certificate expired (not after: 2002-01-01 "
         "00:00:00, now: 2026-06-01 12:00:00)"},
        {"leaf not yet valid", "chain/leaf_not_yet_valid.pem", {"chain/int.pem", "chain/root.pem"},
         "invalid certificate 'O=DrexKyt Tests,CN=leaf-future.kyt.test': certificate is not yet valid (not before: "
         "2090-01-01 00:00:00, now: 2026-06-01 12:00:00)"},
        {"authority key identifier not the issuer's", "chain/leaf_wrong_aki.pem", {"chain/int.pem", "chain/root.pem"},
         "invalid certificate 'O=DrexKyt Tests,CN=leaf-wrong-aki.kyt.test': CA chain error: authority key id doesn't "
         "match (expected: ABEiM0RVZneImaq7zN3u/wARIjM=, got: " +
             Ski("chain/int.pem") + ")"},
        {"unrelated root", "chain/leaf.pem", {"chain/int.pem", "chain/other_root.pem"},
         "invalid certificate 'O=DrexKyt Tests,CN=Kyt Test Intermediate': CA chain error: authority key id doesn't "
         "match (expected: " + Ski("chain/root.pem") + ", got: " + Ski("chain/other_root.pem") + ")"},
        {"a leaf of the unrelated root under it", "chain/leaf_other_root.pem", {"chain/other_root.pem"}, ""},
        {"missing root", "chain/leaf.pem", {"chain/int.pem"}, missing_root},
        {"root given as an intermediate only", "chain/int.pem", {"chain/int.pem"},
         "invalid certificate 'O=DrexKyt Tests,CN=Kyt Test Intermediate': CA chain error: authority key id doesn't "
         "match (expected: " + Ski("chain/root.pem") + ", got: " + Ski("chain/int.pem") + ")"},
        // openssl is not asked about an empty chain: it would trust a self-signed leaf given as its own anchor.
        {"empty chain, end-entity leaf", "chain/leaf.pem", {}, missing_root, false},
        {"empty chain, self-signed CA leaf", "chain/root.pem", {}, missing_root, false},
        {"self-signed CA leaf under itself", "chain/root.pem", {"chain/root.pem"}, ""},
        {"CA:FALSE intermediate", "chain/leaf_under_not_ca.pem", {"chain/int_not_ca.pem", "chain/root.pem"},
         "CA chain error: issuer certificate 'O=DrexKyt Tests,CN=Kyt Test Not CA' is not a CA"},
        // Kept as the rules say, where openssl is stricter: an issuer without basic constraints passes.
        {"intermediate without basic constraints", "cert/leaf_under_no_bc.pem", {"cert/int_no_bc.pem", "cert/ca.pem"},
         "", false},
        // Stricter than openssl: a child naming its issuer's key needs the issuer to name its own.
        {"issuer without a subject key identifier", "cert/leaf_no_ski_issuer.pem", {"cert/int_no_ski.pem", "cert/ca.pem"},
         "invalid certificate 'O=DrexKyt Tests,CN=Kyt Cert No SKI': extension not found: subject key identifier",
         false},
        // openssl refuses names.pem's unknown critical extension.
        {"linked by name, authority key identifier without a key identifier", "cert/names.pem", {"cert/ca.pem"}, "",
         false},
        {"only the signature wrong", "cert/forged.pem", {"cert/ca.pem"},
         "invalid certificate 'O=DrexKyt Tests,CN=forged.cert.kyt.test': signature error: invalid signature"},
        {"issuer name not the child's", "cert/forged.pem", {"chain/root.pem"},
         "invalid certificate 'O=DrexKyt Tests,CN=forged.cert.kyt.test': CA chain error: issuer name doesn't match "
         "(expected: O=DrexKyt Tests,CN=Kyt Cert Test CA, got: O=DrexKyt Tests,CN=Kyt Test Root)"},
        {"signed with ECDSA", "chain/leaf_ecdsa.pem", {"chain/ec_root.pem"},
         "signature error: unsupported algorithm: 1.2.840.10045.4.3.2", false},
    };
}

TEST(CertificateVerifier, Chains)
{
    for (const ChainCase& c : ChainCases()) {
        // The trace names the row in a failure message; EXPECT then lets the remaining rows run.
        SCOPED_TRACE(c.what);
        std::vector<Certificate> chain;
        for (const char* f : c.chain)
            chain.push_back(Cert(f));
        EXPECT_EQ(Verify(Cert(c.leaf), chain, VerificationTime::exact(kNow)), c.error);
    }
}

// openssl verify with the chain's last certificate as its trust anchor and the others as untrusted intermediates,
// on the chains where its rules and ours meet.
TEST(CertificateVerifier, OpensslAgrees)
{
    kyt_test::TempDir dir("kyt_verify");
    ASSERT_TRUE(dir.ok());
    // openssl's -attime takes Unix seconds, so it judges the chain at the same moment as the
    // verifier and not at today's date.
    const std::string at = std::to_string(kNow.to_unix_seconds());
    for (const ChainCase& c : ChainCases()) {
        // This skip also drops the rows with an empty chain, for which the call to back() below
        // would be undefined.
        if (!c.openssl_alike)
            continue;
        SCOPED_TRACE(c.what);
        std::string untrusted;
        // Stops before the last certificate, which goes to -CAfile instead: for int.pem and
        // root.pem only int.pem is untrusted. Writing i + 1 < size() avoids the wrap-around of
        // size() - 1 when a list is empty.
        for (size_t i = 0; i + 1 < c.chain.size(); ++i)
            untrusted += PkiFixture(c.chain[i]);
        ASSERT_TRUE(kyt_test::WriteFileText(dir.Path("untrusted.pem"), untrusted + "\n"));
        std::string command = "openssl verify -attime " + at + " -CAfile '" +
                              kyt_test::PkiFixturePath(c.chain.back()) + "'";
        // With a root as the only chain entry there are no intermediates, and the option is left
        // out so that openssl is not handed a file without certificates.
        if (!untrusted.empty())
            command += " -untrusted '" + dir.Path("untrusted.pem") + "'";
        command += " '" + kyt_test::PkiFixturePath(c.leaf) + "' >/dev/null 2>&1";
        const bool openssl_trusts = kyt_test::RunShell(command) == 0;
        // Only trusted or not is compared, since openssl's reasons are worded differently from the
        // verifier's.
        EXPECT_EQ(openssl_trusts, c.error.empty()) << command;
    }
}

TEST(CertificateVerifier, FlippedByteInTheSignedPart)
{
    auto pem = Pem::parse(PkiFixture("chain/leaf.pem"));
    ASSERT_TRUE(pem);
    std::vector<uint8_t> der = pem->data;
    const std::string name = "leaf.kyt.test";
    // The search finds the first occurrence, and replacing one letter by another keeps the DER
    // lengths right. The certificate therefore still parses, and only the signed content has
    // changed.
    auto at = std::search(der.begin(), der.end(), name.begin(), name.end());
    ASSERT_NE(at, der.end());
    *at = 'm'; // the subject's common name now reads meaf.kyt.test
    auto forged = Certificate::from_der(der);
    ASSERT_TRUE(forged);
    // Issuer name, key identifiers and dates are untouched, so the checks before the signature
    // pass and the signature is what fails. The text already carries the altered name because it
    // is read from the certificate.
    EXPECT_EQ(Verify(*forged, Chain({"chain/int.pem", "chain/root.pem"}), VerificationTime::exact(kNow)),
              "invalid certificate 'O=DrexKyt Tests,CN=meaf.kyt.test': signature error: invalid signature");

    kyt_test::TempDir dir("kyt_verify");
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(kyt_test::WriteFileText(dir.Path("forged.der"), std::string(der.begin(), der.end())));
    // The same altered certificate is turned into PEM for openssl, which must not end with exit
    // code 0 either.
    EXPECT_NE(kyt_test::RunShell("openssl x509 -inform DER -in '" + dir.Path("forged.der") + "' -out '" +
                                 dir.Path("forged.pem") + "' && openssl verify -attime " +
                                 std::to_string(kNow.to_unix_seconds()) + " -CAfile '" +
                                 kyt_test::PkiFixturePath("chain/root.pem") + "' -untrusted '" +
                                 kyt_test::PkiFixturePath("chain/int.pem") + "' '" + dir.Path("forged.pem") +
                                 "' >/dev/null 2>&1"),
              0);
}

// A signature BIT STRING without content has no unused-bits byte to skip: the link fails, nothing is read past it.
TEST(CertificateVerifier, EmptySignatureBitStringFailsTheLink)
{
    // The first content lacks even the unused-bits byte; the second has that byte and no signature
    // after it. Both leave zero signature bytes and must end in the same error.
    for (const std::vector<uint8_t>& content : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x00}}) {
        SCOPED_TRACE(content.size());
        // Taken by value, because Cert returns a reference into the shared cache and a change
        // there would reach the other tests.
        Certificate leaf = Cert("chain/leaf.pem");
        leaf.signature_value.content = content;
        // Written to DER and read back, so that the verifier gets the certificate as a parser
        // delivers it. Both steps must accept the short signature, which leaves the refusal to the
        // verifier.
        auto der = leaf.to_der();
        ASSERT_TRUE(der);
        auto read = Certificate::from_der(*der);
        ASSERT_TRUE(read);
        EXPECT_EQ(Verify(*read, Chain({"chain/int.pem", "chain/root.pem"}), VerificationTime::exact(kNow)),
                  "invalid certificate 'O=DrexKyt Tests,CN=leaf.kyt.test': signature error: invalid signature");
    }
}

// The signed bytes are written anew: a child that reads but cannot be written back fails its link. A UTCTime whose
// first digit is '/' reads as the year 2050, which a UTCTime cannot hold.
TEST(CertificateVerifier, ChildThatCannotBeWrittenBack)
{
    auto pem = Pem::parse(PkiFixture("chain/leaf.pem"));
    ASSERT_TRUE(pem);
    std::vector<uint8_t> der = pem->data;
    // Tag 17, length 13 and the first six digits, 200101, of the leaf's not_before. In a
    // certificate not_before is written ahead of not_after, which here begins with 49.
    const std::vector<uint8_t> utc_time = {0x17, 0x0D, '2', '0', '0', '1', '0', '1'};
    auto at = std::search(der.begin(), der.end(), utc_time.begin(), utc_time.end());
    ASSERT_NE(at, der.end());
    // Skips the tag and length bytes to reach the first year digit. '/' is the character just
    // before '0'.
    at[2] = '/';
    auto leaf = Certificate::from_der(der);
    ASSERT_TRUE(leaf) << leaf.error().to_string();
    // Confirms the premise of the test: a UTCTime covers 1950 to 2049, so a year of 2050 is what
    // cannot be written back.
    EXPECT_EQ(leaf->tbs_certificate.validity.not_before.date().year, 2050);
    CertificateVerifier verifier(*leaf);
    const std::vector<Certificate> chain = Chain({"chain/int.pem", "chain/root.pem"});
    // The not_before check has to be off: the altered date lies in 2050, after kNow, and would
    // fail first, so the link to the issuer would never be tried.
    auto result = verifier.set_check_not_before(false).set_time(VerificationTime::exact(kNow)).set_chain(chain).verify();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "invalid certificate 'O=DrexKyt Tests,CN=leaf.kyt.test': (asn1) couldn't serialize tbs certificate: "
              "UnsupportedValue");
}

// An issuer's dates are checked like the leaf's.
TEST(CertificateVerifier, IssuerDates)
{
    // names.pem is valid into 2050, its CA to the end of 2049.
    EXPECT_EQ(Verify(Cert("cert/names.pem"), Chain({"cert/ca.pem"}), VerificationTime::exact({2050, 1, 1, 0, 0, 0})),
              "invalid certificate 'O=DrexKyt Tests,CN=Kyt Cert Test CA': certificate expired (not after: 2049-12-31 "
              "23:59:59, now: 2050-01-01 00:00:00)");
    // One second earlier the same two certificates pass, so the failure above comes from the CA's
    // end date alone; the last second itself still counts as valid.
    EXPECT_EQ(Verify(Cert("cert/names.pem"), Chain({"cert/ca.pem"}), VerificationTime::exact({2049, 12, 31, 23, 59, 59})),
              "");
}

// Going through Unix seconds carries over minutes, days and years: 2020-01-01 00:00:00 plus -1
// gives 2019-12-31 23:59:59. The result has to be a time that Date can hold, as value() is taken
// unchecked.
Date Plus(Date date, int64_t seconds)
{
    return Date::from_unix_seconds(date.to_unix_seconds() + seconds).value();
}

TEST(CertificateVerifier, DatesToTheSecond)
{
    const Certificate& leaf = Cert("chain/leaf.pem"); // 2020-01-01 00:00:00 to 2049-12-31 23:59:59
    const Date not_before{2020, 1, 1, 0, 0, 0};
    const Date not_after{2049, 12, 31, 23, 59, 59};
    // With the chain check off no chain is needed, and an error can only come from the leaf's own
    // dates.
    const auto check = [&](VerificationTime time) {
        CertificateVerifier verifier(leaf);
        auto result = verifier.set_time(time).set_check_chain(false).verify();
        return result ? std::string() : result.error().text();
    };
    const std::string id = "invalid certificate 'O=DrexKyt Tests,CN=leaf.kyt.test': ";
    // Both ends of the validity period are inclusive. For a window, not_before is compared with
    // its end and not_after with its start, and that end is the "now" in the text: the window from
    // 122 s to 1 s before not_before reports 23:59:59, which is its end, and the one from 1 s to
    // 121 s after not_after reports 00:00:00, its start.
    const struct {
        const char* what;
        VerificationTime time;
        std::string error;
    } cases[] = {
        {"at not_before", VerificationTime::exact(not_before), ""},
        {"a second before", VerificationTime::exact(Plus(not_before, -1)),
         id + "certificate is not yet valid (not before: 2020-01-01 00:00:00, now: 2019-12-31 23:59:59)"},
        {"at not_after", VerificationTime::exact(not_after), ""},
        {"a second after", VerificationTime::exact(Plus(not_after, 1)),
         id + "certificate expired (not after: 2049-12-31 23:59:59, now: 2050-01-01 00:00:00)"},
        // The window of 60 s around t: not_before may be up to 60 s after t, not_after up to 60 s before it.
        {"window, not_before 60 s ahead", VerificationTime::window(Plus(not_before, -120), not_before), ""},
        {"window, not_before 61 s ahead", VerificationTime::window(Plus(not_before, -122), Plus(not_before, -1)),
         id + "certificate is not yet valid (not before: 2020-01-01 00:00:00, now: 2019-12-31 23:59:59)"},
        {"window, not_after 60 s behind", VerificationTime::window(not_after, Plus(not_after, 120)), ""},
        {"window, not_after 61 s behind", VerificationTime::window(Plus(not_after, 1), Plus(not_after, 121)),
         id + "certificate expired (not after: 2049-12-31 23:59:59, now: 2050-01-01 00:00:00)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(check(c.time), c.error);
    }
}

TEST(CertificateVerifier, Flags)
{
    const Certificate& future = Cert("chain/leaf_not_yet_valid.pem");
    const Certificate& expired = Cert("chain/leaf_expired.pem");
    // Takes a reference to the caller's verifier, so a second call runs on whatever state the
    // first one left.
    const auto run = [](CertificateVerifier& verifier) {
        auto result = verifier.verify();
        return result ? std::string() : result.error().text();
    };

    // Neither time nor chain is set here, and the missing time is the one reported: it is looked
    // for before the chain.
    CertificateVerifier no_time(Cert("chain/leaf.pem"));
    EXPECT_EQ(run(no_time), "missing required builder argument `now`");

    CertificateVerifier not_before_off(future);
    // The leaf is valid from 2090 only, so it passes at kNow solely because this check is off;
    // not_after is still checked.
    not_before_off.set_time(VerificationTime::exact(kNow)).set_check_not_before(false).set_check_chain(false);
    EXPECT_EQ(run(not_before_off), "");

    CertificateVerifier not_after_on(expired);
    // Turning off not_before must leave the not_after check working. With the chain check off too,
    // nothing is used up, and run can be called again for the failure message.
    not_after_on.set_time(VerificationTime::exact(kNow)).set_check_not_before(false).set_check_chain(false);
    EXPECT_NE(run(not_after_on).find("certificate expired"), std::string::npos) << run(not_after_on);

    CertificateVerifier dates_off(expired);
    // With both date checks off no time is needed: set_time is not called, and there is no error
    // about `now`.
    dates_off.set_check_not_before(false).set_check_not_after(false).set_check_chain(false);
    EXPECT_EQ(run(dates_off), "");

    CertificateVerifier no_chain(Cert("chain/leaf.pem"));
    // The chain check is on unless turned off. The leaf's dates hold at kNow, so verify gets as
    // far as the chain and finds none.
    no_chain.set_time(VerificationTime::exact(kNow));
    EXPECT_EQ(run(no_chain), "missing required builder argument `chain`");
}

TEST(CertificateVerifier, TheChainServesOneCheck)
{
    const std::vector<Certificate> chain = Chain({"chain/int.pem", "chain/root.pem"});
    CertificateVerifier verifier(Cert("chain/leaf.pem"));
    // 2060 lies after the leaf's not_after at the end of 2049, so this verify stops at the dates.
    verifier.set_time(VerificationTime::exact({2060, 1, 1, 0, 0, 0})).set_chain(chain);
    // A failure before the chain step leaves the chain in place...
    ASSERT_FALSE(verifier.verify());
    // Only the time is set anew. If the failed run had used up the chain, the next verify would
    // report it missing.
    verifier.set_time(VerificationTime::exact(kNow));
    EXPECT_TRUE(verifier.verify());
    // ...and once the chain step has run, it is gone.
    auto again = verifier.verify();
    // A chain that has been used gives the same error as one that was never set, even though the
    // check itself succeeded.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "missing required builder argument `chain`");
    // The time and the leaf are kept between runs; giving the chain again is enough for another
    // check.
    verifier.set_chain(chain);
    EXPECT_TRUE(verifier.verify());
}

} // namespace

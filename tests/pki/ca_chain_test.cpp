// The CA-chain reader: certificates in text order, each block read on its own, and the failure texts.
#include "pki/x509/ca_chain.h"

#include "pki_files.h"

#include <gtest/gtest.h>

namespace {

using kyt_test::PkiFixture;
using pki::x509::Certificate;
using pki::x509::Pem;
using pki::x509::parse_ca_chain_pem;

// Reads one certificate by the single-block route, Pem::parse and then from_pem, so the chain
// reader's results are compared with a reading that does not pass through it.
Certificate Load(const std::string& fixture)
{
    return Certificate::from_pem(Pem::parse(PkiFixture(fixture)).value()).value();
}

TEST(CaChain, CertificatesInTextOrder)
{
    // Text before, between and after the blocks must be skipped, and the result keeps the order of
    // the text: the intermediate stays ahead of the root that issued it.
    const std::string text = "a CA chain\n" + PkiFixture("chain/int.pem") + PkiFixture("chain/root.pem") + "\n-- end";
    auto chain = parse_ca_chain_pem(text);
    ASSERT_TRUE(chain) << chain.error();
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_EQ((*chain)[0], Load("chain/int.pem"));
    EXPECT_EQ((*chain)[1], Load("chain/root.pem"));

    auto one = parse_ca_chain_pem(PkiFixture("chain/root.pem"));
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->size(), 1u);
}

TEST(CaChain, Failures)
{
    const std::string root = PkiFixture("chain/root.pem");
    const std::string intermediate = PkiFixture("chain/int.pem");
    // Five past the first newline is four digits into the body, so the space lands between two
    // base64 digits and leaves the header line untouched.
    const size_t in_body = intermediate.find('\n') + 5;
    std::string bad_base64; // a space in the body
    bad_base64.append(intermediate, 0, in_body).append(" ").append(intermediate, in_body);
    const std::string key = PkiFixture("keys/rsa1024.pk8.pem");
    // The header keeps its newline and the body stops just before the footer, so header + body is
    // a root block that lacks only its footer.
    const std::string header = root.substr(0, root.find('\n') + 1);
    const std::string body = root.substr(header.size(), root.find("-----END") - header.size());
    // In several rows a good root stands first: one bad block fails the whole call, and no partial
    // chain comes back. The base64 row takes its inner text from Pem::parse, which pins the prefix
    // and the passing on rather than the wording. "MAA=" decodes to 30 00, an empty SEQUENCE,
    // hence the length 0 in the last row.
    const struct {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"no block", "just text\n", "couldn't parse pem: header not found"},
        {"empty", "", "couldn't parse pem: header not found"},
        {"a block whose body is no base64", root + bad_base64,
         "couldn't parse pem: " + Pem::parse(bad_base64).error().text()},
        {"a header cut short", root + "-----BEGIN CERT", "couldn't parse pem: invalid pem header"},
        // Each block ends where the next begins: a footer further on does not belong to it.
        {"a block without its footer", header + body + root, "couldn't parse pem: footer not found"},
        {"a block of another label", root + key, "couldn't parse cert from Pem: invalid PEM label: PRIVATE KEY"},
        {"a certificate block that is no certificate", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----",
         "couldn't parse cert from Pem: (asn1) couldn't deserialize certificate: Message(\"invalid length 0, expected "
         "struct Certificate with 3 elements\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto chain = parse_ca_chain_pem(c.text);
        ASSERT_FALSE(chain);
        EXPECT_EQ(chain.error(), c.error);
    }
}

} // namespace

// The object-identifier constants: each accessor's value, and copies that are equal but share nothing.
#include "pki/x509/oids.h"

#include <gtest/gtest.h>

namespace {

TEST(Oids, ConstantsHaveTheirDottedTexts)
{
    const struct {
        pki::ObjectIdentifier (*accessor)();
        const char* dotted;
    } cases[] = {
        {pki::oids::rsa_encryption, "1.2.840.113549.1.1.1"},
        {pki::oids::sha1_with_rsa_encryption, "1.2.840.113549.1.1.5"},
        {pki::oids::sha256_with_rsa_encryption, "1.2.840.113549.1.1.11"},
        {pki::oids::sha384_with_rsa_encryption, "1.2.840.113549.1.1.12"},
        {pki::oids::sha512_with_rsa_encryption, "1.2.840.113549.1.1.13"},
        {pki::oids::sha224_with_rsa_encryption, "1.2.840.113549.1.1.14"},
        {pki::oids::at_common_name, "2.5.4.3"},
        {pki::oids::subject_key_identifier, "2.5.29.14"},
        {pki::oids::basic_constraints, "2.5.29.19"},
        {pki::oids::authority_key_identifier, "2.5.29.35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dotted);
        pki::ObjectIdentifier first = c.accessor();
        const pki::ObjectIdentifier second = c.accessor();
        EXPECT_EQ(first.to_dotted_string(), c.dotted);
        EXPECT_EQ(first, second);
        ASSERT_FALSE(first.child_nodes.empty());
        EXPECT_NE(first.child_nodes.data(), second.child_nodes.data());
        first.child_nodes.push_back(7); // a caller's copy is its own
        EXPECT_EQ(c.accessor().to_dotted_string(), c.dotted);
    }
}

} // namespace

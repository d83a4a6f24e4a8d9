// Certificate chain validation: a certificate is trusted when its dates hold at the given time and a chain of CA
// certificates handed in by the caller leads from it to a self-issued root, each link named by issuer name and
// authority key identifier, each signature verified with the issuer's key over the re-encoded TBSCertificate,
// each issuer a CA whose path length allows the depth. The caller's chain is the trust anchor: nothing outside it
// is consulted and the root's own signature is not verified.
//
// CertificateVerifier is made for one certificate (the leaf, borrowed) with all three checks on, no time and no
// chain; the caller sets what it needs and calls verify(), which returns success or the first failure. The chain
// (borrowed, from the leaf's issuer up to the root) serves one check: verify() takes it once the chain step
// begins, and a second verify() without a new chain fails with MissingBuilderArgument "chain".
//
// Dates compare field by field, both bounds inclusive to the second. An Exact time is the comparison date of
// both bounds; a Window passes a certificate whose validity meets it (not_before against `latest`, not_after
// against `earliest`).
//
// Where the rules are stricter than a literal reading might allow (each listed here, each tested):
// - A chain with no certificate in it fails with MissingRoot, whatever the leaf: a self-signed leaf is never
//   trusted on its own say.
// - An issuer whose basic constraints do not say ca true (ca false, or ca left out, which is DER's encoding of
//   false) fails with IssuerNotCa. An issuer without a basic constraints extension still passes that step, and
//   key usage (keyCertSign) is not looked at; the root must be a self-issued CA all the same.
// - A signature BIT STRING with no content (not even its unused-bits byte) fails the link as an invalid signature.
// The leaf's own basic constraints and key usage, name constraints and critical extensions are not looked at.
#pragma once

#include <optional>
#include <span>
#include <variant>

#include "pki/asn1/date.h"
#include "pki/result.h"
#include "pki/x509/certificate.h"
#include "pki/x509/certificate_error.h"

namespace pki::x509 {

struct VerificationTime {
    struct Exact {
        Date date;
    };
    struct Window {
        Date earliest;
        Date latest;
    };
    std::variant<Exact, Window> value;

    static VerificationTime exact(Date date) { return {Exact{date}}; }
    static VerificationTime window(Date earliest, Date latest) { return {Window{earliest, latest}}; }
};

class CertificateVerifier {
public:
    explicit CertificateVerifier(const Certificate& certificate) : certificate_(&certificate) {}

    CertificateVerifier& set_time(VerificationTime time);
    // Ordered from the leaf's issuer to the root; the certificates must outlive the check.
    CertificateVerifier& set_chain(std::span<const Certificate> chain);
    CertificateVerifier& set_check_not_before(bool on);
    CertificateVerifier& set_check_not_after(bool on);
    CertificateVerifier& set_check_chain(bool on);

    Result<void, CertificateError> verify();

private:
    Result<void, CertificateError> check_dates(const Certificate& certificate) const;
    Result<void, CertificateError> check_chain(std::span<const Certificate> chain) const;

    const Certificate* certificate_;
    std::optional<VerificationTime> time_;
    std::optional<std::span<const Certificate>> chain_;
    bool check_not_before_ = true;
    bool check_not_after_ = true;
    bool check_chain_ = true;
};

} // namespace pki::x509

/*
 * Validates a certificate and the chain leading to its root, stopping at the first failure. The
 * setters store what the caller supplies; verify then checks the leaf's dates, takes the stored
 * chain and walks it upwards, testing each issuer's CA rights and dates before the link and
 * signature that join it to the certificate below. The last certificate must also be a self-issued
 * authority.
 */
#include "pki/x509/verifier.h"

#include <algorithm>
#include <utility>

namespace pki::x509 {
namespace {

std::string subject_text(const Certificate& certificate)
{
    return certificate.tbs_certificate.subject.text();
}

CertificateError invalid(const Certificate& certificate, CertificateError source)
{
    return CertificateError::invalid_certificate(subject_text(certificate), std::move(source));
}

CertificateError chain_failed(ChainError source)
{
    return CertificateError::chain_failed(std::move(source));
}

// The child named by its issuer: authority key identifier against the issuer's subject key identifier (when the
// child carries one), then the child's issuer name against the issuer's subject.
Result<void, CertificateError> check_link(const Certificate& child, const Certificate& issuer)
{
    auto authority = child.authority_key_identifier();
    if (authority && (*authority)->key_identifier) {
        // Once the child names a key identifier, the issuer must have one too: its absence is
        // reported against the issuer, a difference against the child. A match does not replace
        // the name comparison below.
        const KeyIdentifier& expected = *(*authority)->key_identifier;
        auto actual = issuer.subject_key_identifier();
        if (!actual)
            return Err{invalid(issuer, std::move(actual).error())};
        if (!std::ranges::equal(expected, *actual))
            return Err{invalid(child, chain_failed({ChainError::AuthorityKeyIdMismatch{
                                          expected, std::vector<uint8_t>(actual->begin(), actual->end())}}))};
    }
    if (!(child.tbs_certificate.issuer == issuer.tbs_certificate.subject))
        return Err{invalid(child, chain_failed({ChainError::IssuerNameMismatch{child.tbs_certificate.issuer.text(),
                                                                                 subject_text(issuer)}}))};
    return {};
}

// The issuer's signature over the child's re-encoded TBSCertificate.
Result<void, CertificateError> check_signature(const Certificate& child, const Certificate& issuer)
{
    auto algorithm = signature_algorithm::from_algorithm_identifier(child.signature_algorithm);
    if (!algorithm)
        return Err{CertificateError{CertificateError::SignatureFailed{std::move(algorithm).error()}}};
    // A signature covers exact bytes, so this depends on the encoder reproducing the DER that the
    // issuer signed.
    auto signed_bytes = child.tbs_certificate.to_der();
    if (!signed_bytes)
        return Err{invalid(child, {CertificateError::EncodeFailed{"tbs certificate", std::move(signed_bytes).error()}})};
    const std::vector<uint8_t>& value = child.signature_value.content;
    if (value.empty()) // no unused-bits byte: there is no signature to check
        return Err{invalid(child, {CertificateError::SignatureFailed{SignatureOpError::bad_signature()}})};
    // The first content byte of a BIT STRING counts unused bits and is not part of the signature,
    // so 257 content bytes give 256 signature bytes. The empty test above keeps subspan(1) within
    // range.
    auto verified = signature_algorithm::verify(*algorithm, issuer.tbs_certificate.subject_public_key_info,
                                                *signed_bytes, std::span<const uint8_t>(value).subspan(1));
    if (!verified)
        return Err{invalid(child, {CertificateError::SignatureFailed{std::move(verified).error()}})};
    return {};
}

} // namespace

CertificateVerifier& CertificateVerifier::set_time(VerificationTime time)
{
    time_ = time;
    return *this;
}

CertificateVerifier& CertificateVerifier::set_chain(std::span<const Certificate> chain)
{
    chain_ = chain;
    return *this;
}

CertificateVerifier& CertificateVerifier::set_check_not_before(bool on)
{
    check_not_before_ = on;
    return *this;
}

CertificateVerifier& CertificateVerifier::set_check_not_after(bool on)
{
    check_not_after_ = on;
    return *this;
}

CertificateVerifier& CertificateVerifier::set_check_chain(bool on)
{
    check_chain_ = on;
    return *this;
}

// Requires a set time, which both callers test first. For a window the bounds cross over: with 10
// to 20 March, a certificate starting on 15 March passes because 15 is not after 20, and one
// ending on 12 March passes because 12 is not before 10.
Result<void, CertificateError> CertificateVerifier::check_dates(const Certificate& certificate) const
{
    Date not_before_time, not_after_time;
    if (const auto* exact = std::get_if<VerificationTime::Exact>(&time_->value)) {
        not_before_time = not_after_time = exact->date;
    } else {
        const auto& window = std::get<VerificationTime::Window>(time_->value);
        not_before_time = window.latest;
        not_after_time = window.earliest;
    }
    const Validity& validity = certificate.tbs_certificate.validity;
    if (check_not_before_ && validity.not_before.date() > not_before_time)
        return Err{CertificateError{CertificateError::NotYetValid{validity.not_before.date(), not_before_time}}};
    if (check_not_after_ && validity.not_after.date() < not_after_time)
        return Err{CertificateError{CertificateError::Expired{validity.not_after.date(), not_after_time}}};
    return {};
}

Result<void, CertificateError> CertificateVerifier::check_chain(std::span<const Certificate> chain) const
{
    if (chain.empty())
        return Err{chain_failed({ChainError::MissingRoot{}})};
    const Certificate* child = certificate_;
    for (size_t i = 0; i < chain.size(); ++i) {
        const Certificate& issuer = chain[i];
        if (auto constraints = issuer.basic_constraints()) {
            const BasicConstraints& bc = **constraints;
            if (bc.ca != true)
                return Err{chain_failed({ChainError::IssuerNotCa{subject_text(issuer)}})};
            // The index equals the number of chain certificates between this issuer and the leaf.
            // A limit of 0 is met by chain[0], since 0 > 0 is false, but chain[1] fails with 1 >
            // 0.
            if (bc.path_len_constraint && i > *bc.path_len_constraint)
                return Err{chain_failed({ChainError::PathLengthExceeded{subject_text(issuer), *bc.path_len_constraint}})};
        }
        if (time_) {
            if (auto dates = check_dates(issuer); !dates)
                return Err{invalid(issuer, std::move(dates).error())};
        }
        PKI_TRY(check_link(*child, issuer));
        PKI_TRY(check_signature(*child, issuer));
        // This issuer becomes the next child, so its own signature is checked with the key of the
        // entry that follows it.
        child = &issuer;
    }
    // Reached only when every link held, so a broken link is reported ahead of a missing root. A
    // chain that stops at an intermediate fails here.
    if (chain.back().role() != CertificateRole::SelfIssuedAuthority)
        return Err{chain_failed({ChainError::MissingRoot{}})};
    return {};
}

Result<void, CertificateError> CertificateVerifier::verify()
{
    if ((check_not_before_ || check_not_after_) && !time_)
        return Err{CertificateError{CertificateError::MissingBuilderArgument{"now"}}};
    if (time_) {
        if (auto dates = check_dates(*certificate_); !dates)
            return Err{invalid(*certificate_, std::move(dates).error())};
    }
    if (!check_chain_)
        return {};
    // Empties chain_ whatever the walk then finds. Earlier returns leave it set, so after a date
    // failure on the leaf, or with the chain check off, a later verify can still use it.
    const std::optional<std::span<const Certificate>> chain = std::exchange(chain_, std::nullopt);
    if (!chain)
        return Err{CertificateError{CertificateError::MissingBuilderArgument{"chain"}}};
    return check_chain(*chain);
}

} // namespace pki::x509

// The CA-chain reader: a text of one or more "CERTIFICATE" PEM blocks (the chain a caller trusts, leaf's issuer
// first) turned into certificates in text order.
//
// The text is cut at every "-----BEGIN"; each piece, from its "-----BEGIN" to the next one, is read with
// Pem::parse and then Certificate::from_pem. Text before the first block is ignored; a text with no block at all
// fails as Pem::parse fails on it ("header not found"), so the result is never an empty chain. The first failure
// ends the reading, as a text: "couldn't parse pem: " + the PEM error, or "couldn't parse cert from Pem: " + the
// certificate error. Pure; keeps nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pki/result.h"
#include "pki/x509/certificate.h"

namespace pki::x509 {

Result<std::vector<Certificate>, std::string> parse_ca_chain_pem(std::string_view text);

} // namespace pki::x509

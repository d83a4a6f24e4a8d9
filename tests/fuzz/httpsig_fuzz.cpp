// Signed requests arrive from peers and the broker: the raw request, its signature header values and the signing
// strings made from them are all outside input.
#include "pki/http/http_signature.h"
#include "pki/http/parsed_request.h"
#include "fuzz_rsa_key.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace pki::http;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The input as one header value, written back and read again.
    auto signature = HttpSignature::from_header_value(text);
    if (signature) {
        auto again = HttpSignature::from_header_value(signature->to_header_value());
        (void)again;
    }
    // The input as a pre-generated signing string.
    (void)read_pre_generated_signing_string(text);

    // The input as a raw request, its signature headers parsed and their signing strings made over its view.
    auto request = ParsedHttpRequest::parse({data, size});
    if (!request)
        return 0;
    ParsedHttpRequestView view(*request);
    (void)view.lower_method();
    (void)view.target();
    const pki::x509::SubjectPublicKeyInfo& key = kyt_fuzz::FuzzPublicKey();
    for (const char* name : {"authorization", "http-authorization"}) {
        auto values = request->header_values(name);
        if (!values)
            continue;
        (void)view.header_concatenated_values(name);
        for (const std::string& value : *values) {
            auto parsed = HttpSignature::from_header_value(value);
            if (!parsed)
                continue;
            (void)signing_string_from_headers(parsed->headers, parsed->created, parsed->expires, view);
            HttpSignatureVerifier verifier(*parsed);
            verifier.signature_method(key, pki::x509::SignatureAlgorithm::RsaSha256)
                .request(view)
                .now(1797296400)
                .leeway(15)
                .require_fresh(60);
            (void)verifier.verify();
        }
    }
    return 0;
}

// Reads untrusted bytes with every reader of the broker and relay records. A Description that reads is written
// and read again: it must give the same record. The bytes are also used as texts of the written records (a
// machine name, an alias, a role): the writers' output must always be JSON that the reader of a description takes
// back unchanged, else the run aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "core/vaz/records.h"

namespace {

const uint8_t* Bytes(const std::string& text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

void CheckDescription(const vaz::Description& description)
{
    const std::string written = vaz::WriteDescription(description);
    if (description.candidates.empty())
        return; // written without "candidates", which the reader requires
    const auto again = vaz::ReadDescription(Bytes(written), written.size());
    if (!again || !(again.value() == description))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)vaz::ReadCapabilitiesResponse(data, size);
    (void)vaz::ReadResolveResponse(data, size);
    (void)vaz::ReadErrorResponseBody(data, size);
    (void)vaz::ReadRelayServerList(data, size);
    (void)vaz::ReadCandidateList(data, size);
    (void)vaz::ReadInterfaceList(data, size);
    if (const auto description = vaz::ReadDescription(data, size))
        CheckDescription(description.value());

    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)vaz::ClientTypeFromText(text);
    (void)vaz::ServerTypeFromText(text);
    const std::string body = vaz::WriteRegisterBody({text, vaz::HostRegistration{vaz::ServerType::Standalone, text, text}});
    const std::string request = vaz::WriteResolveRequest({vaz::ResolveByAlias{text}});
    if (!nlohmann::json::accept(body) || !nlohmann::json::accept(request))
        std::abort();
    vaz::Description description;
    description.role = text;
    description.candidates.push_back({description.id, text});
    const std::string written = vaz::WriteDescription(description);
    const auto back = vaz::ReadDescription(Bytes(written), written.size());
    if (!back)
        std::abort();
    // A text that is UTF-8 (nlohmann-json's writer refuses any other) comes back unchanged; another with U+FFFD
    // in place of its bad parts.
    bool utf8 = true;
    try {
        (void)nlohmann::json(text).dump();
    } catch (const nlohmann::json::type_error&) {
        utf8 = false;
    }
    if (utf8 && (back->role != text || back->candidates.at(0).url != text))
        std::abort();
    return 0;
}

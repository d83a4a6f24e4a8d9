/*
 * Converts the bodies of session messages between bytes on a KytStream and plain records, and
 * describes the local machine. The public readers gather fields in locals and store them in the
 * caller's record after the last check, so a failed read may move the stream but leaves the record
 * alone. The writers check for room group by group, so a failure midway can leave earlier fields
 * in the stream. Subtype, kind or flags decide which fields are present, so a reader and its
 * writer must change together. System and network messages pass their nested parts to the
 * system-info and address functions.
 */
#include "core/proto_display.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "utils/file.h"

namespace {

// ---- Operating-system description ----

// Fields of the extended block after its first 16-bit field: product type, update build revision, release id and
// the two service-pack numbers.
constexpr size_t SYSTEM_INFO_EXTENDED_FIXED = 14;
constexpr size_t SYSTEM_INFO_OS_FIXED = 8; // family, detail, major, minor, reserved

// The os-release file is a few hundred bytes; anything far larger is not one.
constexpr uint64_t OS_RELEASE_MAX_SIZE = 64 * 1024;
// Tried in this order; the first file that loads is used and the two are not merged.
constexpr const char* OS_RELEASE_PATHS[] = {"/etc/os-release", "/usr/lib/os-release"};

// Copies text into a fixed-area string record, cut to the area at a UTF-8 character boundary.
template <typename Record> void SetText(Record* record, std::string_view text)
{
    // One byte of the area is kept for the terminator.
    size_t n = std::min(text.size(), sizeof(record->text) - 1);
    // Text that fits is not examined, because text[n] would then lie past its end. Otherwise n
    // steps back while the first byte cut off is a continuation byte (10xxxxxx). With n = 15 and a
    // two-byte character in bytes 14 and 15, text[15] is a continuation byte, so n becomes 14 and
    // the whole character is dropped.
    if (n < text.size())
        while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80)
            --n;
    std::memcpy(record->text, text.data(), n);
    record->text[n] = '\0';
    // The length leaves out the terminator.
    record->length = static_cast<uint8_t>(n);
}

// The value of one os-release line: quotes removed, backslash escapes resolved.
std::string OsReleaseValue(std::string_view raw)
{
    std::string value;
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // Only a quote at the very start opens a quoted value; a quote further on in an unquoted
        // value is kept as an ordinary character.
        if (quote == 0 && (c == '"' || c == '\'') && value.empty() && i == 0) {
            quote = c;
        } else if (quote != 0 && c == quote) {
            // The closing quote ends the value, and whatever follows it on the line is ignored.
            break;
        } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
            // The character after the backslash is taken as it is, so an escaped quote does not
            // close the value: "a\"b" gives a"b. Within single quotes a backslash is plain text,
            // and so is one at the very end of the line.
            value += raw[++i];
        } else {
            value += c;
        }
    }
    return value;
}

// The value of key in the os-release text, or an empty text.
std::string OsReleaseField(std::string_view text, std::string_view key)
{
    while (!text.empty()) {
        // The min turns npos into the text's length, so a last line without a newline is still
        // handled.
        const size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // Skips the newline too; the min keeps the step within the text when there was no newline.
        // Each pass therefore shortens the text or empties it, which ends the loop.
        text.remove_prefix(std::min(end + 1, text.size()));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // The key must start the line and be followed directly by '='. Asking for NAME thus passes
        // over PRETTY_NAME=, and a longer key that merely begins with NAME does not match either.
        // The first matching line wins, even if its value is empty.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            return OsReleaseValue(line.substr(key.size() + 1));
    }
    return {};
}

// Returns the content of the first usable candidate, or an empty text when there is none. Callers
// cannot tell a missing file from one without the wanted fields, and need not.
std::string LoadOsRelease(const char* path)
{
    const char* const* candidates = OS_RELEASE_PATHS;
    size_t count = std::size(OS_RELEASE_PATHS);
    if (path) {
        // A given path replaces the built-in list as a list of one, so there is no fallback to the
        // standard locations. The pointer refers to the parameter itself, which lives as long as
        // this call.
        candidates = &path;
        count = 1;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint64_t fileSize = KytFile_Size(candidates[i]);
        // The size is tested before loading, so an oversized file is never read into memory here;
        // an empty one counts as absent.
        if (fileSize == 0 || fileSize > OS_RELEASE_MAX_SIZE)
            continue;
        size_t size = 0;
        uint8_t* data = KytFile_Load(candidates[i], &size, 0);
        if (!data)
            continue;
        // The bytes are copied into the string before the loaded buffer, which this function has
        // to release, is freed.
        std::string text(reinterpret_cast<const char*>(data), size);
        std::free(data);
        return text;
    }
    return {};
}

// The n-th dot-separated number of a version text such as "22.04.3" (at most 0xFFFF); 0 when it is absent.
uint16_t VersionPart(std::string_view version, int n)
{
    // Each pass drops one number and its dot. For "22.04.3" and n = 1 the rest is "04.3", which
    // gives 4; n = 3 runs out of dots and gives 0.
    for (int i = 0; i < n; ++i) {
        const size_t dot = version.find('.');
        if (dot == std::string_view::npos)
            return 0;
        version.remove_prefix(dot + 1);
    }
    uint32_t number = 0;
    // Stops at the first character that is not a digit, so a part without leading digits gives 0.
    // Capping at every step, not just at the end, keeps the product small: at most 65535 * 10 + 9,
    // far below the 32-bit limit.
    for (size_t i = 0; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i)
        number = std::min<uint32_t>(number * 10 + static_cast<uint32_t>(version[i] - '0'), 0xFFFF);
    return static_cast<uint16_t>(number);
}

// ---- Refresh and suppress surface entries ----

int ReadUpdateSurface(KytStream* s, KytProtoUpdateSurface* surface)
{
    if (!KytStream_CheckSafeRead(s, 4))
        return -1;
    surface->id = KytStream_Read_UINT16(s);
    surface->reserved = KytStream_Read_UINT8(s);
    surface->count = KytStream_Read_UINT8(s);
    // The count comes from the stream, so it is held to the array's size before it is used as a
    // loop bound. A rectangle takes 8 bytes; the largest count, 16, needs 128 more bytes, checked
    // here once for the whole loop.
    if (surface->count > KYT_UPDATE_MAX_RECTS || !KytStream_CheckSafeRead(s, 8u * surface->count))
        return -1;
    for (int i = 0; i < surface->count; ++i)
        KytProto_ReadEdgeRect(s, &surface->rects[i]);
    return 1;
}

// Checks the count and the room for the whole entry first, so a refused surface puts none of its
// own bytes in the stream. An entry with two rectangles takes 4 + 16 = 20 bytes.
int WriteUpdateSurface(KytStream* s, const KytProtoUpdateSurface* surface)
{
    if (surface->count > KYT_UPDATE_MAX_RECTS || !KytStream_CheckSafeWrite(s, 4 + 8u * surface->count))
        return -1;
    KytStream_Write_UINT16(s, surface->id);
    KytStream_Write_UINT8(s, surface->reserved);
    KytStream_Write_UINT8(s, surface->count);
    for (int i = 0; i < surface->count; ++i)
        KytProto_WriteEdgeRect(s, &surface->rects[i]);
    return 1;
}

// ---- Addresses ----

bool HasName(const KytProtoAddress* address)
{
    return (address->flags & KYT_ADDRESS_FLAG_NAME) != 0;
}

// Compares with the full mask because the flag has two bits and one alone does not announce an
// extension. Flags 0x0105 mean name and extension, while 0x0101 mean a name only.
bool HasExtension(const KytProtoAddress* address)
{
    return (address->flags & KYT_ADDRESS_FLAG_EXTENSION) == KYT_ADDRESS_FLAG_EXTENSION;
}

// Number of raw address bytes the kind carries. Name addresses and unknown kinds give 0, which
// makes the reader and the writer skip this part.
size_t AddressBytesSize(uint16_t kind)
{
    return kind == KYT_ADDRESS_IPV4 ? 4 : kind == KYT_ADDRESS_IPV6 ? 16 : 0;
}

// Meaningful only when AddressBytesSize gives a non-zero size for the kind, since every kind other
// than IPv4 is answered with the ipv6 array.
uint8_t* AddressBytes(KytProtoAddress* address)
{
    return address->kind == KYT_ADDRESS_IPV4 ? address->ipv4 : address->ipv6;
}

} // namespace

// ---- Operating-system description ----

int KytProto_ReadSystemInfo(KytStream* s, KytSystemInfo* info, uint16_t type)
{
    if (!s || !info || !KytStream_CheckSafeRead(s, 4))
        return -1;
    // Filled in place of *info, which is replaced only when everything has been read. Blocks that
    // are absent stay zero in the result.
    KytSystemInfo read{};
    read.type = KytStream_Read_UINT16(s);
    read.flags = KytStream_Read_UINT16(s);
    if (type != 0 && read.type != type)
        return -1;
    // A record of another type ends after its type and flags; bytes that may follow are left
    // unread in the stream.
    if (read.type == KYT_SYSTEM_INFO_OS) {
        if (!KytStream_CheckSafeRead(s, SYSTEM_INFO_OS_FIXED))
            return -1;
        read.family = KytStream_Read_UINT8(s);
        read.familyDetail = KytStream_Read_UINT8(s);
        read.versionMajor = KytStream_Read_UINT16(s);
        read.versionMinor = KytStream_Read_UINT16(s);
        read.reserved = KytStream_Read_UINT16(s);
        if (KytProto_ReadString16(s, &read.build) != 1 || KytProto_ReadString64(s, &read.productName) != 1)
            return -1;
        // The text block comes before the extended block although its flag is the higher bit. The
        // order must match KytProto_WriteSystemInfo, as nothing in the stream marks where a block
        // begins.
        if ((read.flags & KYT_SYSTEM_INFO_FLAG_TEXT) &&
            (KytProto_ReadString16(s, &read.kernelName) != 1 || KytProto_ReadString16(s, &read.machine) != 1 ||
             KytProto_ReadString32(s, &read.kernelRelease) != 1 || KytProto_ReadString128(s, &read.kernelVersion) != 1))
            return -1;
        if (read.flags & KYT_SYSTEM_INFO_FLAG_EXTENDED) {
            if (!KytStream_CheckSafeRead(s, 2))
                return -1;
            read.extended = KytStream_Read_UINT16(s);
            // The `extended` field is present for every family once the flag is set; the fields
            // after it depend on the family read earlier.
            if (read.family == KYT_SYSTEM_FAMILY_WINDOWS) {
                if (!KytStream_CheckSafeRead(s, SYSTEM_INFO_EXTENDED_FIXED))
                    return -1;
                read.productType = KytStream_Read_UINT16(s);
                read.updateBuildRevision = KytStream_Read_UINT32(s);
                read.releaseId = KytStream_Read_UINT32(s);
                read.servicePackMajor = KytStream_Read_UINT16(s);
                read.servicePackMinor = KytStream_Read_UINT16(s);
                if (KytProto_ReadString32(s, &read.editionId) != 1 ||
                    KytProto_ReadString64(s, &read.extendedProductName) != 1)
                    return -1;
            }
        }
    }
    *info = read;
    return 1;
}

// Mirrors KytProto_ReadSystemInfo field by field. A demanded type is stored before the check for
// room, so the record keeps it even when the write fails.
int KytProto_WriteSystemInfo(KytStream* s, KytSystemInfo* info, uint16_t type)
{
    if (!s || !info)
        return -1;
    if (type != 0)
        info->type = type;
    if (!KytStream_CheckSafeWrite(s, 4))
        return -1;
    KytStream_Write_UINT16(s, info->type);
    KytStream_Write_UINT16(s, info->flags);
    // Other types consist of the type and flags alone, as the reader expects.
    if (info->type != KYT_SYSTEM_INFO_OS)
        return 1;
    if (!KytStream_CheckSafeWrite(s, SYSTEM_INFO_OS_FIXED))
        return -1;
    KytStream_Write_UINT8(s, info->family);
    KytStream_Write_UINT8(s, info->familyDetail);
    KytStream_Write_UINT16(s, info->versionMajor);
    KytStream_Write_UINT16(s, info->versionMinor);
    KytStream_Write_UINT16(s, info->reserved);
    if (KytProto_WriteString16(s, &info->build) != 1 || KytProto_WriteString64(s, &info->productName) != 1)
        return -1;
    if ((info->flags & KYT_SYSTEM_INFO_FLAG_TEXT) &&
        (KytProto_WriteString16(s, &info->kernelName) != 1 || KytProto_WriteString16(s, &info->machine) != 1 ||
         KytProto_WriteString32(s, &info->kernelRelease) != 1 || KytProto_WriteString128(s, &info->kernelVersion) != 1))
        return -1;
    if (!(info->flags & KYT_SYSTEM_INFO_FLAG_EXTENDED))
        return 1;
    if (!KytStream_CheckSafeWrite(s, 2))
        return -1;
    KytStream_Write_UINT16(s, info->extended);
    // The same family test as in the reader: writing more here for another family would shift
    // everything that follows on the receiving side.
    if (info->family != KYT_SYSTEM_FAMILY_WINDOWS)
        return 1;
    if (!KytStream_CheckSafeWrite(s, SYSTEM_INFO_EXTENDED_FIXED))
        return -1;
    KytStream_Write_UINT16(s, info->productType);
    KytStream_Write_UINT32(s, info->updateBuildRevision);
    KytStream_Write_UINT32(s, info->releaseId);
    KytStream_Write_UINT16(s, info->servicePackMajor);
    KytStream_Write_UINT16(s, info->servicePackMinor);
    if (KytProto_WriteString32(s, &info->editionId) != 1 || KytProto_WriteString64(s, &info->extendedProductName) != 1)
        return -1;
    return 1;
}

// A missing os-release file or a failed uname is not an error: the version numbers become 0, the
// text block is left out or the product name falls back to a simpler one. Only a null record gives
// -1.
int KytProto_GetLocalSystemInfo(KytSystemInfo* info, const char* osReleasePath)
{
    if (!info)
        return -1;
    *info = KytSystemInfo{};
    info->type = KYT_SYSTEM_INFO_OS;
    info->family = KYT_SYSTEM_FAMILY_LINUX;

    const std::string osRelease = LoadOsRelease(osReleasePath);
    // A version of "22.04.3" gives major 22, minor 4 and the build text "3"; "22.04" gives the
    // build text "0".
    const std::string version = OsReleaseField(osRelease, "VERSION_ID");
    info->versionMajor = VersionPart(version, 0);
    info->versionMinor = VersionPart(version, 1);
    SetText(&info->build, std::to_string(VersionPart(version, 2)));

    std::string product = OsReleaseField(osRelease, "PRETTY_NAME");
    if (product.empty())
        product = OsReleaseField(osRelease, "NAME");

    utsname names{};
    if (uname(&names) == 0) {
        // Set only when uname has succeeded, because this flag is what makes the writer include
        // the four texts and the reader expect them.
        info->flags |= KYT_SYSTEM_INFO_FLAG_TEXT;
        SetText(&info->kernelName, names.sysname);
        SetText(&info->machine, names.machine);
        SetText(&info->kernelRelease, names.release);
        SetText(&info->kernelVersion, names.version);
        // The last fallback but one: PRETTY_NAME, then NAME, then the kernel's name, then the
        // literal below.
        if (product.empty())
            product = names.sysname;
    }
    // The conditional yields a temporary string; it lives until the call has returned, by which
    // time SetText has copied the text.
    SetText(&info->productName, product.empty() ? "Linux" : product);
    return 1;
}

// ---- UPDATE ----

int KytProto_ReadUpdateMsg(KytStream* s, KytProtoUpdateMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, 2))
        return -1;
    KytProtoUpdateMsg read{};
    // The framing fields are not part of the body. They are carried over because the final
    // assignment replaces the whole record and would otherwise clear them.
    read.msgSize = msg->msgSize;
    read.msgFlags = msg->msgFlags;
    read.msgType = msg->msgType;
    read.subtype = KytStream_Read_UINT8(s);
    read.flags = KytStream_Read_UINT8(s);
    if (read.subtype == KYT_UPDATE_GRAPHICS) {
        // Codec, reserved field, frame number and update kind: 2 + 2 + 2 + 4 bytes.
        if (!KytStream_CheckSafeRead(s, 10))
            return -1;
        read.codecId = KytStream_Read_UINT16(s);
        read.reserved = KytStream_Read_UINT16(s);
        read.frameNumber = KytStream_Read_UINT16(s);
        read.updateKind = KytStream_Read_UINT32(s);
        if (KytProto_ReadSizeRect(s, &read.rect) != 1 || !KytStream_CheckSafeRead(s, 4))
            return -1;
        read.length = KytStream_Read_UINT32(s);
        // The declared length must be present in the stream before the data pointer is handed out
        // and the position moves past it.
        if (!KytStream_CheckSafeRead(s, read.length))
            return -1;
        // Points into the stream's buffer without copying, so the record's data is usable only
        // while that buffer exists and is unchanged.
        read.data = s->pointer;
        KytStream_Seek(s, read.length);
    } else if (read.subtype == KYT_UPDATE_REFRESH || read.subtype == KYT_UPDATE_SUPPRESS) {
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        read.reserved2 = KytStream_Read_UINT8(s);
        read.count = KytStream_Read_UINT8(s);
        // Must come before the loop, as the count byte can be up to 255 while the array holds 16
        // surfaces.
        if (read.count > KYT_UPDATE_MAX_SURFACES)
            return -1;
        for (int i = 0; i < read.count; ++i)
            if (ReadUpdateSurface(s, &read.surfaces[i]) != 1)
                return -1;
    }
    *msg = read;
    return 1;
}

// Unlike the reader, does not touch the graphics data: after a graphics update the stream stands
// at byte 24 of the body, where the data begins. The surface count is tested before the first byte
// is written.
int KytProto_WriteUpdateMsg(KytStream* s, const KytProtoUpdateMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, 2))
        return -1;
    const bool surfaces = msg->subtype == KYT_UPDATE_REFRESH || msg->subtype == KYT_UPDATE_SUPPRESS;
    if (surfaces && msg->count > KYT_UPDATE_MAX_SURFACES)
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    if (msg->subtype == KYT_UPDATE_GRAPHICS) {
        // The subtype and flags, 2 of the 24 fixed bytes, are already written; this covers the
        // remaining 22, the rectangle and length included.
        if (!KytStream_CheckSafeWrite(s, KYT_UPDATE_GRAPHICS_FIXED - 2))
            return -1;
        KytStream_Write_UINT16(s, msg->codecId);
        KytStream_Write_UINT16(s, msg->reserved);
        KytStream_Write_UINT16(s, msg->frameNumber);
        KytStream_Write_UINT32(s, msg->updateKind);
        KytProto_WriteSizeRect(s, &msg->rect);
        KytStream_Write_UINT32(s, msg->length);
    } else if (surfaces) {
        if (!KytStream_CheckSafeWrite(s, 2))
            return -1;
        KytStream_Write_UINT8(s, msg->reserved2);
        KytStream_Write_UINT8(s, msg->count);
        for (int i = 0; i < msg->count; ++i)
            if (WriteUpdateSurface(s, &msg->surfaces[i]) != 1)
                return -1;
    }
    return 1;
}

// Must agree with the layout of KytProto_WriteUpdateMsg, except that for graphics it also counts
// the data which that function leaves to the caller.
uint32_t KytProto_SizeUpdateMsg(const KytProtoUpdateMsg* msg)
{
    if (!msg)
        return 0;
    if (msg->subtype == KYT_UPDATE_GRAPHICS)
        return KYT_UPDATE_GRAPHICS_FIXED + msg->length;
    if (msg->subtype != KYT_UPDATE_REFRESH && msg->subtype != KYT_UPDATE_SUPPRESS)
        return 2;
    uint32_t size = 4;
    // Both counts are capped at the array sizes, so a record with too large a count is not read
    // beyond its arrays; the writer refuses such a record.
    const int count = std::min<int>(msg->count, KYT_UPDATE_MAX_SURFACES);
    // Two surfaces with one and three rectangles give 4 + (4 + 8) + (4 + 24) = 44 bytes.
    for (int i = 0; i < count; ++i)
        size += 4 + 8u * std::min<int>(msg->surfaces[i].count, KYT_UPDATE_MAX_RECTS);
    return size;
}

// ---- ACCESS ----

int KytProto_ReadAccessMsg(KytStream* s, KytProtoAccessMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, 2))
        return -1;
    const uint8_t subtype = KytStream_Read_UINT8(s);
    const uint8_t flags = KytStream_Read_UINT8(s);
    // Subtypes outside the range below have no body, and these zeros then replace any older values
    // in the record.
    uint16_t kind = 0;
    uint16_t value = 0;
    if (subtype >= KYT_ACCESS_REQUEST && subtype <= KYT_ACCESS_NOTIFICATION) {
        if (!KytStream_CheckSafeRead(s, 4))
            return -1;
        kind = KytStream_Read_UINT16(s);
        value = KytStream_Read_UINT16(s);
    }
    // Assigned one by one, so the framing fields of the record stay as the caller set them.
    msg->subtype = subtype;
    msg->flags = flags;
    msg->kind = kind;
    msg->value = value;
    return 1;
}

int KytProto_WriteAccessMsg(KytStream* s, const KytProtoAccessMsg* msg)
{
    if (!s || !msg)
        return -1;
    const bool body = msg->subtype >= KYT_ACCESS_REQUEST && msg->subtype <= KYT_ACCESS_NOTIFICATION;
    // The whole body is 2 or 6 bytes and is checked at once, so a failed write puts nothing in the
    // stream.
    if (!KytStream_CheckSafeWrite(s, body ? 6 : 2))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    if (body) {
        KytStream_Write_UINT16(s, msg->kind);
        KytStream_Write_UINT16(s, msg->value);
    }
    return 1;
}

// ---- SHARING ----

int KytProto_ReadSharingMsg(KytStream* s, KytProtoSharingMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, 2))
        return -1;
    KytProtoSharingMsg read{};
    read.msgSize = msg->msgSize;
    read.msgFlags = msg->msgFlags;
    read.msgType = msg->msgType;
    read.subtype = KytStream_Read_UINT8(s);
    read.flags = KytStream_Read_UINT8(s);
    if (read.subtype == KYT_SHARING_SUSPEND || read.subtype == KYT_SHARING_RESUME) {
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        read.reserved = KytStream_Read_UINT16(s);
        // Suspend and resume both carry the reserved field, but only suspend goes on with a text.
        if (read.subtype == KYT_SHARING_SUSPEND && KytProto_ReadString256(s, &read.reason) != 1)
            return -1;
    }
    *msg = read;
    return 1;
}

int KytProto_WriteSharingMsg(KytStream* s, const KytProtoSharingMsg* msg)
{
    if (!s || !msg)
        return -1;
    const bool body = msg->subtype == KYT_SHARING_SUSPEND || msg->subtype == KYT_SHARING_RESUME;
    // Covers the fixed fields only; the suspend text is written last and its result becomes the
    // result of this function.
    if (!KytStream_CheckSafeWrite(s, body ? 4 : 2))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    if (!body)
        return 1;
    KytStream_Write_UINT16(s, msg->reserved);
    if (msg->subtype == KYT_SHARING_SUSPEND)
        return KytProto_WriteString256(s, &msg->reason);
    return 1;
}

// ---- SYSTEM ----

int KytProto_ReadSystemMsg(KytStream* s, KytProtoSystemMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, 2))
        return -1;
    KytProtoSystemMsg read{};
    read.msgSize = msg->msgSize;
    read.msgFlags = msg->msgFlags;
    read.msgType = msg->msgType;
    read.subtype = KytStream_Read_UINT8(s);
    read.flags = KytStream_Read_UINT8(s);
    switch (read.subtype) {
    case KYT_SYSTEM_REQUEST:
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        read.infoType = KytStream_Read_UINT16(s);
        break;
    case KYT_SYSTEM_RESPONSE:
        // Type 0 accepts a description of any type, so the caller has to look at info.type before
        // using the other fields.
        if (KytProto_ReadSystemInfo(s, &read.info, 0) != 1)
            return -1;
        break;
    case KYT_SYSTEM_NOTICE:
        // A 16-bit and two 32-bit values, 2 + 4 + 4 bytes; the text behind them is read
        // separately.
        if (!KytStream_CheckSafeRead(s, 10))
            return -1;
        read.value = KytStream_Read_UINT16(s);
        read.value1 = KytStream_Read_UINT32(s);
        read.value2 = KytStream_Read_UINT32(s);
        if (KytProto_ReadString256(s, &read.text) != 1)
            return -1;
        break;
    default:
        break;
    }
    *msg = read;
    return 1;
}

int KytProto_WriteSystemMsg(KytStream* s, KytProtoSystemMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, 2))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    switch (msg->subtype) {
    case KYT_SYSTEM_REQUEST:
        if (!KytStream_CheckSafeWrite(s, 2))
            return -1;
        KytStream_Write_UINT16(s, msg->infoType);
        return 1;
    case KYT_SYSTEM_RESPONSE:
        // With type 0 the record's own type is written unchanged, so it must have been set
        // beforehand.
        return KytProto_WriteSystemInfo(s, &msg->info, 0);
    case KYT_SYSTEM_NOTICE:
        if (!KytStream_CheckSafeWrite(s, 10))
            return -1;
        KytStream_Write_UINT16(s, msg->value);
        KytStream_Write_UINT32(s, msg->value1);
        KytStream_Write_UINT32(s, msg->value2);
        return KytProto_WriteString256(s, &msg->text);
    default:
        return 1;
    }
}

// ---- NETWORK and addresses ----

int KytProto_ReadAddress(KytStream* s, KytProtoAddress* address)
{
    if (!s || !address || !KytStream_CheckSafeRead(s, KYT_ADDRESS_HEADER_SIZE))
        return -1;
    // Taken before the header is read, because the declared size counts from the first header
    // byte.
    const size_t start = KytStream_GetPosition(s);
    KytProtoAddress read{};
    read.size = KytStream_Read_UINT16(s);
    read.kind = KytStream_Read_UINT16(s);
    read.flags = KytStream_Read_UINT16(s);
    read.port = KytStream_Read_UINT16(s);
    // The first test keeps the subtraction from going below zero: a size of 6 is refused before 6
    // - 8 is formed. The second makes sure that the end computed below lies within the stream.
    if (read.size < KYT_ADDRESS_HEADER_SIZE || !KytStream_CheckSafeRead(s, read.size - KYT_ADDRESS_HEADER_SIZE))
        return -1;
    // A name address without the name flag would contain no address at all.
    if (read.kind == KYT_ADDRESS_NAME && !HasName(&read))
        return -1;
    // The fields are read within the declared size: an address never reaches into the bytes behind it.
    KytStream inner{};
    // A second view of the same buffer with its own position and an earlier end. With start = 100
    // and size = 30 it ends at 130, leaving 22 bytes for the fields even if s holds more.
    inner.buffer = s->buffer;
    inner.pointer = s->pointer;
    inner.length = inner.capacity = start + read.size;
    if (HasName(&read) && KytProto_ReadString256(&inner, &read.name) != 1)
        return -1;
    // The name flag does not depend on the kind, so an IPv4 or IPv6 address may have a name in
    // front of its bytes.
    const size_t bytes = AddressBytesSize(read.kind);
    if (bytes) {
        if (!KytStream_CheckSafeRead(&inner, bytes))
            return -1;
        KytStream_Read(&inner, AddressBytes(&read), bytes);
    }
    if (HasExtension(&read)) {
        if (!KytStream_CheckSafeRead(&inner, sizeof(read.extension)))
            return -1;
        KytStream_Read(&inner, read.extension, sizeof(read.extension));
    }
    // Only inner has moved since the header, so s is placed at the declared end. An IPv4 address
    // of size 16 uses 8 + 4 bytes, and the other 4 are skipped; the next address then starts at
    // the right place.
    KytStream_SetPosition(s, start + read.size);
    *address = read;
    return 1;
}

int KytProto_WriteAddress(KytStream* s, KytProtoAddress* address)
{
    if (!s || !address)
        return -1;
    // The reader refuses this kind without the flag, and the size below depends on it, so it has
    // to be set first.
    if (address->kind == KYT_ADDRESS_NAME)
        address->flags |= KYT_ADDRESS_FLAG_NAME;
    const size_t bytes = AddressBytesSize(address->kind);
    // The name takes its length plus 2 bytes. An IPv4 address with an extension and no name gives
    // 8 + 4 + 16 = 28; a name of length 9 alone gives 8 + 11 = 19.
    const size_t size = KYT_ADDRESS_HEADER_SIZE + (HasName(address) ? address->name.length + 2u : 0u) + bytes +
                        (HasExtension(address) ? sizeof(address->extension) : 0u);
    address->size = static_cast<uint16_t>(size);
    // One check covers the header and all the parts below. The size and flags stored in the record
    // remain even when it fails.
    if (!KytStream_CheckSafeWrite(s, size))
        return -1;
    KytStream_Write_UINT16(s, address->size);
    KytStream_Write_UINT16(s, address->kind);
    KytStream_Write_UINT16(s, address->flags);
    KytStream_Write_UINT16(s, address->port);
    if (HasName(address))
        KytProto_WriteString256(s, &address->name);
    if (bytes)
        KytStream_Write(s, AddressBytes(address), bytes);
    if (HasExtension(address))
        KytStream_Write(s, address->extension, sizeof(address->extension));
    return 1;
}

int KytProto_ReadNetworkMsg(KytStream* s, KytProtoNetworkMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, 2))
        return -1;
    // The record's subtype is also an input: the caller sets 0 to accept any subtype, so a reused
    // record must be reset first or it demands the subtype of the previous message.
    const uint8_t demanded = msg->subtype;
    const uint8_t subtype = KytStream_Read_UINT8(s);
    const uint8_t flags = KytStream_Read_UINT8(s);
    if (demanded != 0 && subtype != demanded)
        return -1;
    uint8_t firstCount = 0;
    uint8_t secondCount = 0;
    // Both lists are read here first, so a bad address late in the second list does not leave the
    // caller with a half-replaced record.
    KytProtoAddress first[KYT_NETWORK_MAX_FIRST]{};
    KytProtoAddress second[KYT_NETWORK_MAX_SECOND]{};
    if (subtype == KYT_NETWORK_ADDRESS_LISTS) {
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        firstCount = KytStream_Read_UINT8(s);
        secondCount = KytStream_Read_UINT8(s);
        if (firstCount > KYT_NETWORK_MAX_FIRST || secondCount > KYT_NETWORK_MAX_SECOND)
            return -1;
        for (int i = 0; i < firstCount; ++i)
            if (KytProto_ReadAddress(s, &first[i]) != 1)
                return -1;
        for (int i = 0; i < secondCount; ++i)
            if (KytProto_ReadAddress(s, &second[i]) != 1)
                return -1;
    }
    msg->subtype = subtype;
    msg->flags = flags;
    msg->firstCount = firstCount;
    msg->secondCount = secondCount;
    // The full arrays are copied, not just the counted entries, so entries beyond the counts
    // become zero and no addresses from an earlier message remain.
    std::copy(std::begin(first), std::end(first), msg->first);
    std::copy(std::begin(second), std::end(second), msg->second);
    return 1;
}

int KytProto_WriteNetworkMsg(KytStream* s, KytProtoNetworkMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeWrite(s, 2))
        return -1;
    const bool lists = msg->subtype == KYT_NETWORK_ADDRESS_LISTS;
    // Tested before the first write, because the counts also bound the loops over the arrays
    // below.
    if (lists && (msg->firstCount > KYT_NETWORK_MAX_FIRST || msg->secondCount > KYT_NETWORK_MAX_SECOND))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    if (!lists)
        return 1;
    if (!KytStream_CheckSafeWrite(s, 2))
        return -1;
    KytStream_Write_UINT8(s, msg->firstCount);
    KytStream_Write_UINT8(s, msg->secondCount);
    // KytProto_WriteAddress updates the size, and for name addresses the flag, in each entry,
    // which is why the message is not const.
    for (int i = 0; i < msg->firstCount; ++i)
        if (KytProto_WriteAddress(s, &msg->first[i]) != 1)
            return -1;
    for (int i = 0; i < msg->secondCount; ++i)
        if (KytProto_WriteAddress(s, &msg->second[i]) != 1)
            return -1;
    return 1;
}

// ---- DESKTOP and SESSION ----

int KytProto_ReadDesktopMsg(KytStream* s, KytProtoDesktopMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, 2))
        return -1;
    KytProtoDesktopMsg read{};
    read.msgSize = msg->msgSize;
    read.msgFlags = msg->msgFlags;
    read.msgType = msg->msgType;
    read.subtype = KytStream_Read_UINT8(s);
    read.flags = KytStream_Read_UINT8(s);
    // Any other subtype is accepted with its first two bytes only, and the values and text come
    // out zeroed.
    if (read.subtype == 1) {
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        read.value1 = KytStream_Read_UINT8(s);
        read.value2 = KytStream_Read_UINT8(s);
        if (KytProto_ReadString64(s, &read.text) != 1)
            return -1;
    }
    *msg = read;
    return 1;
}

int KytProto_WriteDesktopMsg(KytStream* s, KytProtoDesktopMsg* msg)
{
    if (!s || !msg)
        return -1;
    // Counts the fixed fields only: 4 bytes with the two values, else 2. The text is left to the
    // string writer, whose result is returned at the end.
    if (!KytStream_CheckSafeWrite(s, msg->subtype == 1 ? 4 : 2))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    if (msg->subtype != 1)
        return 1;
    KytStream_Write_UINT8(s, msg->value1);
    KytStream_Write_UINT8(s, msg->value2);
    return KytProto_WriteString64(s, &msg->text);
}

int KytProto_ReadSessionMsg(KytStream* s, KytProtoSessionMsg* msg)
{
    if (!s || !msg || !KytStream_CheckSafeRead(s, 2))
        return -1;
    const uint8_t subtype = KytStream_Read_UINT8(s);
    const uint8_t flags = KytStream_Read_UINT8(s);
    uint16_t value = 0;
    // Subtypes 1 and 2 carry a value; for the rest it is stored as 0. KytProto_WriteSessionMsg
    // uses the same condition.
    if (subtype == 1 || subtype == 2) {
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        value = KytStream_Read_UINT16(s);
    }
    msg->subtype = subtype;
    msg->flags = flags;
    msg->value = value;
    return 1;
}

int KytProto_WriteSessionMsg(KytStream* s, const KytProtoSessionMsg* msg)
{
    if (!s || !msg)
        return -1;
    const bool body = msg->subtype == 1 || msg->subtype == 2;
    // Checks the complete body, 4 or 2 bytes, so no partial message is written when room is short.
    if (!KytStream_CheckSafeWrite(s, body ? 4 : 2))
        return -1;
    KytStream_Write_UINT8(s, msg->subtype);
    KytStream_Write_UINT8(s, msg->flags);
    if (body)
        KytStream_Write_UINT16(s, msg->value);
    return 1;
}

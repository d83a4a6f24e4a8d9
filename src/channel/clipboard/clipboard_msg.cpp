/*
 * Converts clipboard messages between a KytStream and one flat KytClipboardMsg record, traces
 * them, and looks up formats by id or name. Reader and writer share one layout, a type byte and a
 * flags byte followed by a body chosen by type, so a change to one needs the same change in the
 * other. Types 1 to 8 and 10 carry just a 16-bit value; types 9, 11 and 12 have longer bodies.
 * Reading a format data response is the one step that allocates memory, and the buffer leaves in
 * the record's data field.
 */
#include "channel/clipboard/clipboard_msg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytClipboard";

// The position in the array is the format number, so the order must not change: entry 1 is
// CF_TEXT, entry 8 CF_DIB and entry 13 CF_UNICODETEXT, matching the KYT_CF constants.
constexpr const char* const STANDARD_NAMES[KYT_CF_STANDARD_COUNT] = {
    "CF_RAW",  "CF_TEXT",        "CF_BITMAP",      "CF_METAFILEPICT", "CF_SYLK",    "CF_DIF",
    "CF_TIFF", "CF_OEMTEXT",     "CF_DIB",         "CF_PALETTE",      "CF_PENDATA", "CF_RIFF",
    "CF_WAVE", "CF_UNICODETEXT", "CF_ENHMETAFILE", "CF_HDROP",        "CF_LOCALE",  "CF_DIBV5",
};

// Indexed directly by message type. Types start at 1, so entry 0 is a null filler that keeps, for
// example, type 9 at "ClipboardFormatListReq".
constexpr const char* const MSG_NAMES[] = {
    nullptr,
    "ClipboardCapabilitiesReq",
    "ClipboardCapabilitiesRsp",
    "ClipboardControlReq",
    "ClipboardControlRsp",
    "ClipboardSuspendReq",
    "ClipboardSuspendRsp",
    "ClipboardResumeReq",
    "ClipboardResumeRsp",
    "ClipboardFormatListReq",
    "ClipboardFormatListRsp",
    "ClipboardFormatDataReq",
    "ClipboardFormatDataRsp",
};

// The range test relies on types 1 to 8 staying contiguous. Reader and writer both ask this
// function, so a type added here changes its wire form in both directions.
bool HasValueOnly(uint8_t type)
{
    return (type >= KYT_CLIPBOARD_CAPABILITIES_REQ && type <= KYT_CLIPBOARD_RESUME_RSP) ||
           type == KYT_CLIPBOARD_FORMAT_LIST_RSP;
}

int ReadBody(KytStream* s, KytClipboardMsg* m)
{
    if (!KytStream_CheckSafeRead(s, 2))
        return -1;
    m->type = KytStream_Read_UINT8(s);
    m->flags = KytStream_Read_UINT8(s);
    if (HasValueOnly(m->type)) {
        if (!KytStream_CheckSafeRead(s, 2))
            return -1;
        m->value = KytStream_Read_UINT16(s);
        return 1;
    }
    switch (m->type) {
    case KYT_CLIPBOARD_FORMAT_LIST_REQ:
        if (!KytStream_CheckSafeRead(s, 3))
            return -1;
        m->value = KytStream_Read_UINT16(s);
        m->count = KytStream_Read_UINT8(s);
        // The count came from a single byte, so it is at most 255 and the index stays within the
        // 256 entries of formats without a further check.
        for (uint16_t i = 0; i < m->count; ++i) {
            // This check covers the 4-byte id alone; the name is left to KytProto_ReadString256,
            // and any result from it other than 1 ends the whole message with -1.
            if (!KytStream_CheckSafeRead(s, 4))
                return -1;
            m->formats[i].id = KytStream_Read_UINT32(s);
            if (KytProto_ReadString256(s, &m->formats[i].name) != 1)
                return -1;
        }
        return 1;
    case KYT_CLIPBOARD_FORMAT_DATA_REQ:
        if (!KytStream_CheckSafeRead(s, 6))
            return -1;
        m->value = KytStream_Read_UINT16(s);
        m->formatId = KytStream_Read_UINT32(s);
        return 1;
    case KYT_CLIPBOARD_FORMAT_DATA_RSP: {
        if (!KytStream_CheckSafeRead(s, 10))
            return -1;
        m->value = KytStream_Read_UINT16(s);
        m->formatId = KytStream_Read_UINT32(s);
        m->formatSize = KytStream_Read_UINT32(s);
        // The size is the peer's claim, so it is limited before anything is allocated from it.
        if (m->formatSize > KYT_CLIPBOARD_MAX_DATA_SIZE) {
            KYT_LOG_W(TAG, "format data of %u bytes refused (at most %u)", m->formatSize, KYT_CLIPBOARD_MAX_DATA_SIZE);
            return -1;
        }
        // The bytes must already be in the stream before memory is taken, so a header that
        // promises more than was sent costs no allocation.
        if (!KytStream_CheckSafeRead(s, m->formatSize))
            return -1;
        // An empty response succeeds with data still null, so a null pointer together with a
        // result of 1 means no content rather than an error. It also avoids malloc(0), whose
        // result varies by platform.
        if (m->formatSize == 0)
            return 1;
        auto* data = static_cast<uint8_t*>(std::malloc(m->formatSize));
        if (!data)
            return -1;
        KytStream_Read(s, data, m->formatSize);
        m->data = data;
        return 1;
    }
    // An unknown type is accepted after its two header bytes. Whatever follows stays unread in the
    // stream, and value and formatId are not set.
    default:
        return 1;
    }
}

} // namespace

int KytProto_ReadClipboardMsg(KytStream* s, KytClipboardMsg* message)
{
    if (!s || !message)
        return -1;
    // Cleared before the first read, so every failure after this point leaves data null and no
    // stale pointer or count. A buffer still held by the record is not freed here; the caller must
    // have released it.
    message->data = nullptr;
    message->count = 0;
    message->formatSize = 0;
    return ReadBody(s, message);
}

int KytProto_WriteClipboardMsg(KytStream* s, KytClipboardMsg* m)
{
    if (!s || !m || !KytStream_CheckSafeWrite(s, 2))
        return -1;
    KytStream_Write_UINT8(s, m->type);
    KytStream_Write_UINT8(s, m->flags);
    if (HasValueOnly(m->type)) {
        if (!KytStream_CheckSafeWrite(s, 2))
            return -1;
        KytStream_Write_UINT16(s, m->value);
        return 1;
    }
    switch (m->type) {
    case KYT_CLIPBOARD_FORMAT_LIST_REQ:
        // The count travels in one byte, where 256 would be cut to 0 while the entries still
        // followed. The limit is stored back, so the caller's record changes too: 256 becomes 255.
        m->count = std::min<uint16_t>(m->count, KYT_CLIPBOARD_MAX_SENT_FORMATS);
        if (!KytStream_CheckSafeWrite(s, 3))
            return -1;
        KytStream_Write_UINT16(s, m->value);
        KytStream_Write_UINT8(s, static_cast<uint8_t>(m->count));
        for (uint16_t i = 0; i < m->count; ++i) {
            if (!KytStream_CheckSafeWrite(s, 4))
                return -1;
            KytStream_Write_UINT32(s, m->formats[i].id);
            if (KytProto_WriteString256(s, &m->formats[i].name) != 1)
                return -1;
        }
        return 1;
    case KYT_CLIPBOARD_FORMAT_DATA_REQ:
        if (!KytStream_CheckSafeWrite(s, 6))
            return -1;
        KytStream_Write_UINT16(s, m->value);
        KytStream_Write_UINT32(s, m->formatId);
        return 1;
    case KYT_CLIPBOARD_FORMAT_DATA_RSP: {
        // Without data the size goes out as 0, whatever formatSize says, so the header matches the
        // bytes that follow.
        const uint32_t n = m->data ? m->formatSize : 0;
        // Starting the sum from a size_t keeps it from wrapping where size_t is 64 bits wide: in
        // 32 bits, 0xFFFFFFFF + 10 would come out as 9 and pass the check.
        if (!KytStream_CheckSafeWrite(s, size_t{10} + n))
            return -1;
        KytStream_Write_UINT16(s, m->value);
        KytStream_Write_UINT32(s, m->formatId);
        KytStream_Write_UINT32(s, n);
        KytStream_Write(s, m->data, n);
        return 1;
    }
    default:
        return 1;
    }
}

const char* KytClipboard_GetMsgName(uint8_t type)
{
    return type >= 1 && type <= 12 ? MSG_NAMES[type] : nullptr;
}

int KytProto_TraceClipboardMsg(const KytClipboardMsg* m, bool received)
{
    static KytLogger* const logger = KytLog_Get(TAG);
    // Tested before any formatting, so a long format list costs nothing when debug output is off.
    // A null message also returns 1.
    if (!m || !KytLog_IsLevelActive(logger, KYT_LOG_DEBUG))
        return 1;
    const char* dir = received ? "<<" : ">>";
    const char* name = KytClipboard_GetMsgName(m->type);
    switch (m->type) {
    case KYT_CLIPBOARD_CAPABILITIES_REQ:
    case KYT_CLIPBOARD_CAPABILITIES_RSP:
        KYT_LOG_D(TAG, "%s %s: flags: 0x%02X capabilities: 0x%04X", dir, name, m->flags, m->value);
        break;
    case KYT_CLIPBOARD_CONTROL_REQ:
    case KYT_CLIPBOARD_CONTROL_RSP:
        KYT_LOG_D(TAG, "%s %s: flags: 0x%02X controlState: 0x%04X", dir, name, m->flags, m->value);
        break;
    case KYT_CLIPBOARD_SUSPEND_REQ:
    case KYT_CLIPBOARD_SUSPEND_RSP:
    case KYT_CLIPBOARD_RESUME_REQ:
    case KYT_CLIPBOARD_RESUME_RSP:
        KYT_LOG_D(TAG, "%s %s: flags: 0x%02X", dir, name, m->flags);
        break;
    case KYT_CLIPBOARD_FORMAT_LIST_REQ: {
        // A record that did not come from the reader may hold a larger 16-bit count; 300, for
        // example, is traced as 256 so the loop stays inside the array.
        const int count = std::min<int>(m->count, KYT_CLIPBOARD_MAX_FORMATS);
        KYT_LOG_D(TAG, "%s %s: flags: 0x%02X sequenceId: 0x%04X formats (%d):", dir, name, m->flags, m->value, count);
        KYT_LOG_D(TAG, "{");
        for (int i = 0; i < count; ++i)
            KYT_LOG_D(TAG, "\t[%03d] 0x%08X %s", i, m->formats[i].id, m->formats[i].name.text);
        KYT_LOG_D(TAG, "}");
        break;
    }
    case KYT_CLIPBOARD_FORMAT_LIST_RSP:
        KYT_LOG_D(TAG, "%s %s: flags: 0x%02X sequenceId: 0x%04X", dir, name, m->flags, m->value);
        break;
    case KYT_CLIPBOARD_FORMAT_DATA_REQ:
        KYT_LOG_D(TAG, "%s %s: flags: 0x%02X sequenceId: 0x%04X formatId: 0x%08X", dir, name, m->flags, m->value,
                  m->formatId);
        break;
    case KYT_CLIPBOARD_FORMAT_DATA_RSP:
        // The size only: clipboard contents are the user's and stay out of the log.
        KYT_LOG_D(TAG, "%s %s: flags: 0x%02X sequenceId: 0x%04X formatId: 0x%08X formatSize: %d", dir, name, m->flags,
                  m->value, m->formatId, static_cast<int>(m->formatSize));
        break;
    default:
        break;
    }
    return 1;
}

namespace {

// Scans from the front, so the earliest of several equal entries wins. The result points into the
// table itself: changes through it alter the table, and it is valid only as long as the table is.
template <typename Match> KytClipboardFormatMapping* FindMapping(KytClipboardFormatMappingTable* table, Match match)
{
    if (!table)
        return nullptr;
    const int count = std::min<int>(table->count, KYT_CLIPBOARD_MAX_FORMATS);
    for (int i = 0; i < count; ++i) {
        if (match(table->entries[i]))
            return &table->entries[i];
    }
    return nullptr;
}

} // namespace

KytClipboardFormatMapping* KytClipboard_GetFormatMappingByLocalId(KytClipboardFormatMappingTable* table, uint32_t id)
{
    return FindMapping(table, [id](const KytClipboardFormatMapping& e) { return e.localId == id; });
}

KytClipboardFormatMapping* KytClipboard_GetFormatMappingByRemoteId(KytClipboardFormatMappingTable* table, uint32_t id)
{
    return FindMapping(table, [id](const KytClipboardFormatMapping& e) { return e.remoteId == id; });
}

KytClipboardFormatMapping* KytClipboard_GetFormatMappingByName(KytClipboardFormatMappingTable* table, const char* name)
{
    // strcmp must not be given a null pointer, so this is settled before the scan.
    if (!name)
        return nullptr;
    return FindMapping(table,
                       [name](const KytClipboardFormatMapping& e) { return std::strcmp(e.name.text, name) == 0; });
}

const char* KytClipboard_GetStandardFormatName(uint32_t index)
{
    return index < KYT_CF_STANDARD_COUNT ? STANDARD_NAMES[index] : nullptr;
}

bool KytClipboard_IsStandardFormatName(const char* name)
{
    // All 18 names pass this test themselves, so it does not change the result; it handles null
    // and spares the scan for most other names. "CF_" alone fails on length, "cf_text" on the
    // prefix.
    if (!name || std::strlen(name) <= 3 || std::strncmp(name, "CF_", 3) != 0)
        return false;
    for (const char* standard : STANDARD_NAMES) {
        if (std::strcmp(standard, name) == 0)
            return true;
    }
    return false;
}

/*
 * Encodes a chat message into a stream and decodes one from a byte range. Writer and reader each
 * switch on the type after a common header, so the two switches must keep the same fields in the
 * same order. Strings pass through one pair of helpers that hold the length limits, and only the
 * reader checks for UTF-8. Errors travel as return codes, which the naming functions turn into
 * text, and no state is kept between calls.
 */
#include "channel/chat/chat_msg.h"

namespace {

int WriteString(KytStream* s, const std::string& text, size_t limit)
{
    // Tested before the caller's limit, so a 65536-byte name gives the serialization error while a
    // 65-byte one gives the invalid error. For a text, whose limit is itself 65535, this is the
    // test that fires.
    if (text.size() > 0xFFFF)
        return KYT_CHAT_MSG_ERROR_SERIALIZATION;
    if (text.size() > limit)
        return KYT_CHAT_MSG_ERROR_INVALID;
    // One check covers length, bytes and terminator, so the three writes below need none: "ab"
    // takes 2 + 2 + 1 = 5 bytes.
    if (!KytStream_CheckSafeWrite(s, 2 + text.size() + 1))
        return KYT_CHAT_MSG_ERROR_SERIALIZATION;
    KytStream_Write_UINT16(s, static_cast<uint16_t>(text.size()));
    KytStream_Write(s, text.data(), text.size());
    KytStream_Write_UINT8(s, 0);
    return KYT_CHAT_MSG_OK;
}

int ReadString(KytStream* s, std::string* text, size_t limit)
{
    if (!KytStream_CheckSafeRead(s, 2))
        return KYT_CHAT_MSG_ERROR_IO;
    const uint16_t n = KytStream_Read_UINT16(s);
    // The terminator counts as part of the field, so a string that lacks only its last byte is
    // still an Io error.
    if (!KytStream_CheckSafeRead(s, static_cast<size_t>(n) + 1))
        return KYT_CHAT_MSG_ERROR_IO;
    const char* bytes = reinterpret_cast<const char*>(s->pointer);
    // Truncation is reported ahead of excess length: a name that declares 100 bytes but carries 50
    // fails as Io, not as invalid.
    if (n > limit)
        return KYT_CHAT_MSG_ERROR_INVALID;
    if (!KytChatMsg_IsUtf8(bytes, n))
        return KYT_CHAT_MSG_ERROR_DESERIALIZATION;
    text->assign(bytes, n);
    KytStream_Seek(s, static_cast<size_t>(n) + 1); // the terminating byte is not looked at
    return KYT_CHAT_MSG_OK;
}

} // namespace

const char* KytChatMsg_ErrorName(int error)
{
    switch (error) {
    case KYT_CHAT_MSG_OK:
        return "";
    case KYT_CHAT_MSG_ERROR_IO:
        return "Io";
    case KYT_CHAT_MSG_ERROR_UNKNOWN_TYPE:
        return "UnknownMsgType";
    case KYT_CHAT_MSG_ERROR_INVALID:
        return "InvalidMsg";
    case KYT_CHAT_MSG_ERROR_SERIALIZATION:
        return "Serialization";
    // Codes outside the enum also end up here, so the result is never null.
    default:
        return "Deserialization";
    }
}

std::string KytChatMsg_ErrorText(int error)
{
    std::string text = KytChatMsg_ErrorName(error);
    if (error == KYT_CHAT_MSG_ERROR_IO)
        text += ": failed to fill whole buffer";
    return text;
}

// Decodes each sequence to its code point and judges the value. E2 82 AC starts with 0x02, becomes
// 0x82, then 0x20AC, which is at least 0x800 and is accepted. An empty range is valid.
bool KytChatMsg_IsUtf8(const char* data, size_t length)
{
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    size_t i = 0;
    while (i < length) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n = 0;
        uint32_t min = 0;
        uint32_t value = 0;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            min = 0x80;
            value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            min = 0x800;
            value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            min = 0x10000;
            value = c & 0x07;
        } else {
            // A continuation byte in lead position (0x80 to 0xBF) or a lead of 0xF8 and above.
            return false;
        }
        // Cannot wrap, because i is below length here. It must come before the loop, which reads
        // up to p[i + n].
        if (length - i - 1 < n)
            return false;
        for (size_t k = 1; k <= n; ++k) {
            const uint8_t t = p[i + k];
            if ((t & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (t & 0x3F);
        }
        // C0 80 decodes to 0, below its minimum 0x80, so it is overlong; ED A0 80 decodes to
        // 0xD800, a surrogate; F4 90 80 80 gives 0x110000, past the last code point.
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// KytChatMsg_Read stores the peer's byte unchanged, so the mapping takes effect only where this is
// called.
uint8_t KytChatMsg_NormalizePresence(uint8_t presence)
{
    return presence >= 1 && presence <= 7 ? presence : 0;
}

int KytChatMsg_Write(KytStream* s, const KytChatMsg* msg)
{
    if (!s || !msg)
        return KYT_CHAT_MSG_ERROR_SERIALIZATION;
    if (msg->type > KYT_CHAT_MSG_POKE)
        return KYT_CHAT_MSG_ERROR_UNKNOWN_TYPE;
    // The 9 extra bytes cover the fixed fields written before any string, at most 8 (Text and
    // Read), which is why those writes in the switch have no check of their own.
    if (!KytStream_CheckSafeWrite(s, KYT_CHAT_MSG_HEADER_SIZE + 9))
        return KYT_CHAT_MSG_ERROR_SERIALIZATION;
    KytStream_Write_UINT8(s, msg->type);
    KytStream_Write_UINT8(s, msg->flags);
    // The reserved field goes out as 0 whatever msg->reserved holds.
    KytStream_Write_UINT16(s, 0);
    KytStream_Write_UINT32(s, msg->time);
    int rc = KYT_CHAT_MSG_OK;
    switch (msg->type) {
    case KYT_CHAT_MSG_SYNC:
        KytStream_Write_UINT32(s, msg->syncFlags);
        rc = WriteString(s, msg->name, KYT_CHAT_MAX_NAME);
        if (rc == KYT_CHAT_MSG_OK) {
            // The name may have used up the room reserved at the top, so the presence byte needs a
            // new check.
            if (!KytStream_CheckSafeWrite(s, 1))
                return KYT_CHAT_MSG_ERROR_SERIALIZATION;
            KytStream_Write_UINT8(s, msg->presence);
            rc = WriteString(s, msg->status, KYT_CHAT_MAX_STATUS);
        }
        break;
    case KYT_CHAT_MSG_TEXT:
        KytStream_Write_UINT32(s, 0);
        KytStream_Write_UINT32(s, msg->messageId);
        rc = WriteString(s, msg->text, KYT_CHAT_MAX_TEXT);
        break;
    case KYT_CHAT_MSG_READ:
        KytStream_Write_UINT32(s, 0);
        KytStream_Write_UINT32(s, msg->messageId);
        break;
    case KYT_CHAT_MSG_NAME_CHANGE:
        rc = WriteString(s, msg->name, KYT_CHAT_MAX_NAME);
        break;
    case KYT_CHAT_MSG_STATUS_CHANGE:
        KytStream_Write_UINT8(s, msg->presence);
        rc = WriteString(s, msg->status, KYT_CHAT_MAX_STATUS);
        break;
    default: // Typing and Poke have no body
        break;
    }
    // When a string fails, the header and earlier fields are already in the stream and its
    // position has moved, so the caller has to discard them.
    return rc;
}

int KytChatMsg_Read(const uint8_t* data, size_t length, KytChatMsg* msg)
{
    if (!msg)
        return KYT_CHAT_MSG_ERROR_IO;
    KytStream s{};
    // The stream takes a non-const pointer, but this function only reads through it. A null data
    // counts as zero bytes and so fails the header check.
    s.buffer = s.pointer = const_cast<uint8_t*>(data);
    s.length = s.capacity = data ? length : 0;
    // Decoding goes into a local that is moved to *msg at the very end, so an error return leaves
    // the caller's record as it was.
    KytChatMsg m{};
    if (!KytStream_CheckSafeRead(&s, KYT_CHAT_MSG_HEADER_SIZE))
        return KYT_CHAT_MSG_ERROR_IO;
    m.type = KytStream_Read_UINT8(&s);
    m.flags = KytStream_Read_UINT8(&s);
    m.reserved = KytStream_Read_UINT16(&s);
    m.time = KytStream_Read_UINT32(&s);
    // Judged only after the whole header is read: a 3-byte message with type 9 is an Io error, not
    // an unknown type.
    if (m.type > KYT_CHAT_MSG_POKE)
        return KYT_CHAT_MSG_ERROR_UNKNOWN_TYPE;
    int rc = KYT_CHAT_MSG_OK;
    switch (m.type) {
    case KYT_CHAT_MSG_SYNC:
        if (!KytStream_CheckSafeRead(&s, 4))
            return KYT_CHAT_MSG_ERROR_IO;
        m.syncFlags = KytStream_Read_UINT32(&s);
        rc = ReadString(&s, &m.name, KYT_CHAT_MAX_NAME);
        if (rc != KYT_CHAT_MSG_OK)
            return rc;
        if (!KytStream_CheckSafeRead(&s, 1))
            return KYT_CHAT_MSG_ERROR_IO;
        m.presence = KytStream_Read_UINT8(&s);
        rc = ReadString(&s, &m.status, KYT_CHAT_MAX_STATUS);
        break;
    case KYT_CHAT_MSG_TEXT:
    case KYT_CHAT_MSG_READ:
        // Both types share these 8 bytes; a Read message ends after them, 16 bytes in total, and a
        // Text goes on with its string.
        if (!KytStream_CheckSafeRead(&s, 8))
            return KYT_CHAT_MSG_ERROR_IO;
        KytStream_Read_UINT32(&s); // reserved
        m.messageId = KytStream_Read_UINT32(&s);
        if (m.type == KYT_CHAT_MSG_TEXT)
            rc = ReadString(&s, &m.text, KYT_CHAT_MAX_TEXT);
        break;
    case KYT_CHAT_MSG_NAME_CHANGE:
        rc = ReadString(&s, &m.name, KYT_CHAT_MAX_NAME);
        break;
    case KYT_CHAT_MSG_STATUS_CHANGE:
        if (!KytStream_CheckSafeRead(&s, 1))
            return KYT_CHAT_MSG_ERROR_IO;
        m.presence = KytStream_Read_UINT8(&s);
        rc = ReadString(&s, &m.status, KYT_CHAT_MAX_STATUS);
        break;
    default:
        break;
    }
    if (rc != KYT_CHAT_MSG_OK)
        return rc;
    *msg = std::move(m);
    return KYT_CHAT_MSG_OK;
}

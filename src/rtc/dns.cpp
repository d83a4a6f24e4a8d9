/*
 * Translates between KytDnsMessage and the DNS wire format. Encoding sends the header, questions
 * and three record sections through a Writer that checks its space; decoding takes them in the
 * same order through a Reader whose callers check the remaining length first. Both refuse section
 * counts above KYT_DNS_MAX_RECORDS before they index the message's arrays. Question and record
 * names are compressed when written, names inside record data are not, and pointers are followed
 * in both places when read. After a failure the output may be partly filled and must not be used.
 */
#include "rtc/dns.h"

#include <cstring>

namespace {

constexpr size_t HEADER_SIZE = 12;
constexpr size_t MAX_LABEL = 63;
constexpr size_t MAX_WIRE_NAME = 255; // length bytes, labels and the closing zero
// The two top bits set in a 16-bit value mark a compression pointer; the other 14 bits hold the
// offset, hence the 0x3FFF limit below.
constexpr uint16_t POINTER_MARK = 0xC000;
constexpr size_t MAX_POINTER_OFFSET = 0x3FFF;

// Keeps pos at or below size, so size - pos cannot wrap. A failed Bytes call writes nothing and
// leaves pos where it was.
struct Writer {
    uint8_t* buffer;
    size_t size;
    size_t pos = 0;

    bool Bytes(const void* data, size_t length)
    {
        if (length > size - pos)
            return false;
        // The data pointer may be null when the length is 0, as for an empty TXT record, and
        // memcpy must not be given a null pointer.
        if (length > 0)
            std::memcpy(buffer + pos, data, length);
        pos += length;
        return true;
    }
    bool U8(uint8_t value) { return Bytes(&value, 1); }
    bool U16(uint16_t value)
    {
        // High byte first, as DNS requires: 0x1234 goes out as 12 34.
        const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
        return Bytes(bytes, 2);
    }
    bool U32(uint32_t value) { return U16(static_cast<uint16_t>(value >> 16)) && U16(static_cast<uint16_t>(value)); }
};

bool IsSeparator(char c)
{
    return c == '.' || c == '/' || c == '\\';
}

// The name in wire form without compression; 0 when it cannot be encoded.
size_t ToWire(const char* name, uint8_t* wire, size_t* labelStarts, size_t* labelCount)
{
    size_t out = 0;
    size_t count = 0;
    const char* p = name;
    // "a.bc" becomes 1 'a' 2 'b' 'c' 0, six bytes with labels starting at 0 and 2. Leading,
    // trailing and repeated separators vanish, and an empty name becomes the single zero of the
    // root.
    while (*p) {
        while (*p && IsSeparator(*p))
            p++;
        const char* start = p;
        while (*p && !IsSeparator(*p))
            p++;
        const size_t length = static_cast<size_t>(p - start);
        if (length == 0)
            break;
        // The two extra ones are the label's length byte and the closing zero, so the zero written
        // after the loop always fits.
        if (length > MAX_LABEL || out + 1 + length + 1 > MAX_WIRE_NAME)
            return 0;
        labelStarts[count++] = out;
        wire[out++] = static_cast<uint8_t>(length);
        std::memcpy(wire + out, start, length);
        out += length;
    }
    wire[out++] = 0;
    *labelCount = count;
    return out;
}

// Writes a name, pointing at an earlier copy of its longest written suffix.
bool WriteName(Writer& w, const char* name, bool compress)
{
    if (!name)
        return false;
    uint8_t wire[MAX_WIRE_NAME];
    // A label takes at least two bytes, so the 254 bytes before the closing zero hold at most 127
    // labels, exactly this array's size.
    size_t labelStarts[MAX_WIRE_NAME / 2];
    size_t labelCount = 0;
    const size_t wireLength = ToWire(name, wire, labelStarts, &labelCount);
    if (wireLength == 0)
        return false;
    // Goes from the whole name to its last label, so the first match is the longest. Each miss
    // writes one label and tries the shorter rest.
    for (size_t i = 0; i < labelCount; i++) {
        const uint8_t* suffix = wire + labelStarts[i];
        const size_t suffixLength = wireLength - labelStarts[i];
        if (compress && w.pos >= HEADER_SIZE + suffixLength) {
            for (size_t offset = HEADER_SIZE; offset + suffixLength <= w.pos && offset <= MAX_POINTER_OFFSET;
                 offset++) {
                // A pointer ends the name, so no closing zero follows it.
                if (std::memcmp(w.buffer + offset, suffix, suffixLength) == 0)
                    return w.U16(static_cast<uint16_t>(POINTER_MARK | offset));
            }
        }
        const uint8_t length = suffix[0];
        if (!w.Bytes(suffix, 1u + length))
            return false;
    }
    return w.U8(0);
}

bool WriteRecord(Writer& w, const KytDnsRecord& r)
{
    if (!WriteName(w, r.name, true) || !w.U16(r.type) || !w.U16(r.klass) || !w.U32(r.ttl))
        return false;
    // The data length is known only after the data is written, so two bytes are reserved here and
    // filled in at the end.
    const size_t lengthAt = w.pos;
    if (!w.U16(0))
        return false;
    bool ok = true;
    switch (r.type) {
    case KYT_DNS_TYPE_A:
        ok = w.Bytes(r.data.ipv4, 4);
        break;
    case KYT_DNS_TYPE_AAAA:
        ok = w.Bytes(r.data.ipv6, 16);
        break;
    case KYT_DNS_TYPE_PTR:
        // The name is written whole, without pointers of its own, though later compressed names
        // may still point into it.
        ok = WriteName(w, r.data.ptr, false);
        break;
    case KYT_DNS_TYPE_SRV:
        // The port is kept as it stands on the wire.
        ok = w.U16(r.data.srv.priority) && w.U16(r.data.srv.weight) && w.Bytes(&r.data.srv.port, 2) &&
             WriteName(w, r.data.srv.target, false);
        break;
    case KYT_DNS_TYPE_TXT:
        ok = (r.dataLength == 0 || r.txt) && w.Bytes(r.txt, r.dataLength);
        break;
    // Other types are written with empty data and a length of 0.
    default:
        break;
    }
    if (!ok)
        return false;
    // The 2 is the length field itself: for an A record with the field at 30, pos ends at 36 and
    // the length is 4.
    const size_t dataLength = w.pos - lengthAt - 2;
    w.buffer[lengthAt] = static_cast<uint8_t>(dataLength >> 8);
    w.buffer[lengthAt + 1] = static_cast<uint8_t>(dataLength);
    return true;
}

// The U16 and U32 reads do not check bounds: callers must establish the length with Has or an
// earlier test. pos stays within length, so the subtraction in Has cannot wrap.
struct Reader {
    const uint8_t* bytes;
    size_t length;
    size_t pos = 0;

    bool Has(size_t n) const { return n <= length - pos; }
    uint16_t U16At(size_t at) const { return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]); }
    uint16_t U16()
    {
        const uint16_t v = U16At(pos);
        pos += 2;
        return v;
    }
    uint32_t U32()
    {
        // The high half is read in its own statement because C++ leaves the order of two calls
        // joined by | open.
        const uint32_t high = U16();
        return (high << 16) | U16();
    }
};

// Reads a name at r.pos into out (capacity outSize) and moves r.pos past it.
// Pointers must lead strictly backwards from the earliest byte read so far,
// never into the header, which makes loops impossible; chained pointers of
// ordinary compression are followed.
bool ReadName(Reader& r, char* out, size_t outSize)
{
    size_t cursor = r.pos;
    size_t lowest = r.pos; // every pointer must lead before this
    size_t resume = 0;     // where the record goes on after the first pointer
    bool jumped = false;
    size_t text = 0;
    size_t wire = 1; // the closing zero
    for (;;) {
        if (cursor >= r.length)
            return false;
        const uint8_t lengthByte = r.bytes[cursor];
        if (lengthByte == 0) {
            cursor++;
            break;
        }
        if (lengthByte >= 0xC0) {
            if (cursor + 1 >= r.length)
                return false;
            const size_t target = r.U16At(cursor) & MAX_POINTER_OFFSET;
            // The limit is where the current run of labels began, not the cursor. From a name at
            // 60 a pointer to 40 is fine, and from there one to 20, but one to 45 is refused.
            if (target < HEADER_SIZE || target >= lowest)
                return false;
            // Only the first pointer counts: the record continues after its two bytes, however
            // many jumps follow.
            if (!jumped)
                resume = cursor + 2;
            jumped = true;
            lowest = target;
            cursor = target;
            continue;
        }
        // Values from 64 to 191 are neither a plain label length nor a pointer.
        if (lengthByte > MAX_LABEL)
            return false;
        const size_t labelLength = lengthByte;
        if (labelLength > r.length - cursor - 1)
            return false;
        // Counts the expanded name without pointers, so compression cannot carry a name past the
        // 255-byte limit.
        wire += 1 + labelLength;
        if (wire > MAX_WIRE_NAME)
            return false;
        // A dot precedes every label but the first. Adding "bc" to "a" needs 3 characters, so
        // outSize must be at least 5 with the NUL.
        const size_t needed = (text > 0 ? 1 : 0) + labelLength;
        if (text + needed + 1 > outSize)
            return false;
        if (std::memchr(r.bytes + cursor + 1, 0, labelLength))
            return false; // a zero byte would cut the text short
        if (text > 0)
            out[text++] = '.';
        std::memcpy(out + text, r.bytes + cursor + 1, labelLength);
        text += labelLength;
        cursor += 1 + labelLength;
    }
    out[text] = 0;
    r.pos = jumped ? resume : cursor;
    return true;
}

bool ReadRecord(Reader& r, KytDnsRecord& record)
{
    std::memset(&record, 0, sizeof(record));
    // The 10 bytes are type, class, a four-byte ttl and the data length.
    if (!ReadName(r, record.name, sizeof(record.name)) || !r.Has(10))
        return false;
    record.type = r.U16();
    record.klass = r.U16();
    record.ttl = r.U32();
    record.dataLength = r.U16();
    if (!r.Has(record.dataLength))
        return false;
    const size_t dataEnd = r.pos + record.dataLength;
    switch (record.type) {
    case KYT_DNS_TYPE_A:
        if (record.dataLength != 4)
            return false;
        std::memcpy(record.data.ipv4, r.bytes + r.pos, 4);
        break;
    case KYT_DNS_TYPE_AAAA:
        if (record.dataLength != 16)
            return false;
        std::memcpy(record.data.ipv6, r.bytes + r.pos, 16);
        break;
    case KYT_DNS_TYPE_PTR:
        // The name may end before the data does but not beyond it; only its bytes in place count,
        // as a pointer's target lies elsewhere.
        if (!ReadName(r, record.data.ptr, sizeof(record.data.ptr)) || r.pos > dataEnd)
            return false;
        break;
    case KYT_DNS_TYPE_SRV:
        // Priority, weight and port take two bytes each, and the target name follows.
        if (record.dataLength < 6)
            return false;
        record.data.srv.priority = r.U16();
        record.data.srv.weight = r.U16();
        // Copied without swapping, so the port stays in network byte order, as WriteRecord expects
        // it.
        std::memcpy(&record.data.srv.port, r.bytes + r.pos, 2);
        r.pos += 2;
        if (!ReadName(r, record.data.srv.target, sizeof(record.data.srv.target)) || r.pos > dataEnd)
            return false;
        break;
    default:
        break;
    }
    // Continues at the declared end whatever was read, which also skips the data of types without
    // a case, TXT among them.
    r.pos = dataEnd;
    return true;
}

bool ReadRecords(Reader& r, KytDnsRecord* records, uint16_t count)
{
    for (uint16_t i = 0; i < count; i++) {
        if (!ReadRecord(r, records[i]))
            return false;
    }
    return true;
}

} // namespace

int KytDns_Encode(const KytDnsMessage* message, uint8_t* buffer, size_t size)
{
    if (!message || !buffer)
        return -1;
    const KytDnsHeader& h = message->header;
    if (h.questionCount > KYT_DNS_MAX_RECORDS || h.answerCount > KYT_DNS_MAX_RECORDS ||
        h.authorityCount > KYT_DNS_MAX_RECORDS || h.additionalCount > KYT_DNS_MAX_RECORDS)
        return -1;
    Writer w{buffer, size};
    if (!w.U16(h.id) || !w.U16(h.flags) || !w.U16(h.questionCount) || !w.U16(h.answerCount) ||
        !w.U16(h.authorityCount) || !w.U16(h.additionalCount))
        return -1;
    for (uint16_t i = 0; i < h.questionCount; i++) {
        const KytDnsQuestion& q = message->questions[i];
        if (!WriteName(w, q.name, true) || !w.U16(q.type) || !w.U16(q.klass))
            return -1;
    }
    // The order is fixed by the format: a reader tells the sections apart only by the header's
    // counts.
    const struct {
        const KytDnsRecord* records;
        uint16_t count;
    } sections[] = {{message->answers, h.answerCount},
                    {message->authorities, h.authorityCount},
                    {message->additionals, h.additionalCount}};
    for (const auto& section : sections) {
        for (uint16_t i = 0; i < section.count; i++) {
            if (!WriteRecord(w, section.records[i]))
                return -1;
        }
    }
    return w.pos <= static_cast<size_t>(INT32_MAX) ? static_cast<int>(w.pos) : -1;
}

bool KytDns_Decode(const uint8_t* bytes, size_t length, KytDnsMessage* message)
{
    // Twelve bytes cover the six header fields, which are then read without further checks.
    if (!bytes || !message || length < HEADER_SIZE)
        return false;
    Reader r{bytes, length};
    KytDnsHeader& h = message->header;
    h.id = r.U16();
    h.flags = r.U16();
    h.questionCount = r.U16();
    h.answerCount = r.U16();
    h.authorityCount = r.U16();
    h.additionalCount = r.U16();
    if (h.questionCount > KYT_DNS_MAX_RECORDS || h.answerCount > KYT_DNS_MAX_RECORDS ||
        h.authorityCount > KYT_DNS_MAX_RECORDS || h.additionalCount > KYT_DNS_MAX_RECORDS)
        return false;
    for (uint16_t i = 0; i < h.questionCount; i++) {
        KytDnsQuestion& q = message->questions[i];
        if (!ReadName(r, q.name, sizeof(q.name)) || !r.Has(4))
            return false;
        q.type = r.U16();
        q.klass = r.U16();
    }
    // The && chain also sets the order, since each section starts where the previous one ended.
    // Bytes after the last record are ignored.
    return ReadRecords(r, message->answers, h.answerCount) && ReadRecords(r, message->authorities, h.authorityCount) &&
           ReadRecords(r, message->additionals, h.additionalCount);
}

bool KytDns_IsIPv4Answer(const KytDnsRecord* record, bool mdns)
{
    if (!record)
        return false;
    // Multicast DNS uses the top class bit as its cache-flush flag, so 0x8001 is reduced to 1
    // there; in ordinary DNS it is compared as it stands and refused.
    const uint16_t klass = mdns ? static_cast<uint16_t>(record->klass & 0x7FFF) : record->klass;
    return record->type == KYT_DNS_TYPE_A && klass == KYT_DNS_CLASS_IN && record->dataLength == 4;
}

// The small DNS message codec of the multicast name queries. Decoding treats
// every message as hostile: it reads only inside the given bytes and refuses
// what does not fit its limits.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t KYT_DNS_MAX_RECORDS = 8;     // per section; a larger count refuses the message
constexpr size_t KYT_DNS_MAX_NAME = 256;      // text buffer of a question or record name
constexpr size_t KYT_DNS_MAX_DATA_NAME = 255; // text buffer of a PTR or SRV target name
constexpr size_t KYT_DNS_MAX_MESSAGE = 8192;  // buffer of a query and of a received datagram

constexpr uint16_t KYT_DNS_TYPE_A = 1;
constexpr uint16_t KYT_DNS_TYPE_PTR = 12;
constexpr uint16_t KYT_DNS_TYPE_TXT = 16;
constexpr uint16_t KYT_DNS_TYPE_AAAA = 28;
constexpr uint16_t KYT_DNS_TYPE_SRV = 33;
constexpr uint16_t KYT_DNS_CLASS_IN = 1;
constexpr uint16_t KYT_DNS_FLAG_RESPONSE = 0x8000; // QR bit of the header flags

struct KytDnsHeader {
    uint16_t id;
    uint16_t flags;
    uint16_t questionCount;
    uint16_t answerCount;
    uint16_t authorityCount;
    uint16_t additionalCount;
};

struct KytDnsQuestion {
    char name[KYT_DNS_MAX_NAME];
    uint16_t type;
    uint16_t klass;
};

struct KytDnsSrv {
    uint16_t priority;
    uint16_t weight;
    uint16_t port; // as it stands on the wire (network order)
    char target[KYT_DNS_MAX_DATA_NAME];
};

struct KytDnsRecord {
    char name[KYT_DNS_MAX_NAME];
    uint16_t type;
    uint16_t klass;
    uint32_t ttl;
    uint16_t dataLength;
    union {
        uint8_t ipv4[4];  // A, network order
        uint8_t ipv6[16]; // AAAA
        char ptr[KYT_DNS_MAX_DATA_NAME];
        KytDnsSrv srv;
    } data;
    const uint8_t* txt; // TXT raw bytes of dataLength, encoding only (caller's storage)
};

struct KytDnsMessage {
    KytDnsHeader header;
    KytDnsQuestion questions[KYT_DNS_MAX_RECORDS];
    KytDnsRecord answers[KYT_DNS_MAX_RECORDS];
    KytDnsRecord authorities[KYT_DNS_MAX_RECORDS];
    KytDnsRecord additionals[KYT_DNS_MAX_RECORDS];
};

// Writes the message into buffer; the number of bytes written, or -1 when a
// count is above the limit, a name is not encodable (a label over 63 bytes, a
// name over 255 bytes on the wire) or the buffer is too small. Names are
// compressed against the names already written.
int KytDns_Encode(const KytDnsMessage* message, uint8_t* buffer, size_t size);
// Reads a whole message from bytes; FALSE (message unspecified) when it is
// refused. A plain function over the bytes, safe on any input.
bool KytDns_Decode(const uint8_t* bytes, size_t length, KytDnsMessage* message);
// TRUE for an answer that carries an IPv4 address: type A, class IN (for mDNS
// the cache-flush bit of the class is ignored), 4 data bytes.
bool KytDns_IsIPv4Answer(const KytDnsRecord* record, bool mdns);

// The chat channel's messages: an 8-byte header {type, flags, reserved 16-bit, 32-bit time} and a body per type,
// all little-endian. A string is a 16-bit byte length n, n bytes of UTF-8 and a terminating byte that is written as 0
// and skipped by the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/stream.h"

enum KytChatMsgType : uint8_t {
    KYT_CHAT_MSG_SYNC = 0,
    KYT_CHAT_MSG_TEXT = 1,
    KYT_CHAT_MSG_READ = 2,
    KYT_CHAT_MSG_TYPING = 3,
    KYT_CHAT_MSG_NAME_CHANGE = 4,
    KYT_CHAT_MSG_STATUS_CHANGE = 5,
    KYT_CHAT_MSG_POKE = 6,
};

constexpr size_t KYT_CHAT_MSG_HEADER_SIZE = 8;
constexpr size_t KYT_CHAT_MAX_NAME = 64;    // bytes of a friendly name
constexpr size_t KYT_CHAT_MAX_STATUS = 256; // bytes of a status text
constexpr size_t KYT_CHAT_MAX_TEXT = 65535; // bytes of a text

// Codec errors; each has a name (KytChatMsg_ErrorName).
enum KytChatMsgError : int {
    KYT_CHAT_MSG_OK = 0,
    KYT_CHAT_MSG_ERROR_IO = 1,              // "Io": the message ends inside a field
    KYT_CHAT_MSG_ERROR_UNKNOWN_TYPE = 2,    // "UnknownMsgType": a type above 6
    KYT_CHAT_MSG_ERROR_INVALID = 3,         // "InvalidMsg": a name over 64 or a status text over 256 bytes
    KYT_CHAT_MSG_ERROR_SERIALIZATION = 4,   // "Serialization": writing a string of 65536 bytes or more
    KYT_CHAT_MSG_ERROR_DESERIALIZATION = 5, // "Deserialization": reading a string that is not UTF-8
};

struct KytChatMsg {
    uint8_t type;
    uint8_t flags; // Text: bit 0; Typing: 1 typing, 0 stopped
    uint16_t reserved;
    uint32_t time;      // sender's clock, Unix seconds truncated to 32 bits
    uint32_t syncFlags; // Sync
    uint8_t presence;   // Sync, StatusChange
    uint32_t messageId; // Text, Read
    std::string name;   // Sync, NameChange
    std::string status; // Sync, StatusChange
    std::string text;   // Text
};

// "Io", "UnknownMsgType", "InvalidMsg", "Serialization", "Deserialization"; "" for KYT_CHAT_MSG_OK.
const char* KytChatMsg_ErrorName(int error);
// The error as printed: the name, and for "Io" the read error after it ("Io: failed to fill whole buffer").
std::string KytChatMsg_ErrorText(int error);
// Appends the message at the stream's position (growing it); KYT_CHAT_MSG_OK or the error, nothing usable written then.
int KytChatMsg_Write(KytStream* s, const KytChatMsg* msg);
// Reads one message from the bytes; bytes after it are ignored. KYT_CHAT_MSG_OK or the error.
int KytChatMsg_Read(const uint8_t* data, size_t length, KytChatMsg* msg);
// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool KytChatMsg_IsUtf8(const char* data, size_t length);
// The presence read from a peer: 1 to 7 as they are, anything else 0.
uint8_t KytChatMsg_NormalizePresence(uint8_t presence);

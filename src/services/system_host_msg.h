// The system host's messages on its two channels: the control channel "drex_control_system" (input, codec
// settings, system information, cursor and pointer reports) and the graphics channel "drex_control_system_gfx"
// (surfaces, surface selection, graphics updates, surface-layout and display reports). Every payload is a 32-bit
// little-endian code followed by fields packed without gaps; every message has one fixed length except the
// EnumSurfaces reply, the GetGraphicsUpdate reply and MouseCursor. Replies carry no code and begin with 32-bit 1
// (the GetSystemInfo reply with 1 or 0); the error reply is the 4-byte value -1.
#pragma once

#include <string>

#include "core/mouse.h"
#include "rtc/nng_socket.h"
#include "services/system_interface.h"

#include <cstddef>
#include <cstdint>

enum class SystemHostMessage : uint32_t {
    EnumSurfaces = 1,
    GetSystemInfo = 2,
    MouseEvent = 3,
    ScrollEvent = 4,
    KeyboardEvent = 5,
    UnicodeEvent = 6,
    ToggleEvent = 7,
    ActionEvent = 8,
    MouseState = 9,
    SetSurfaceId = 10,
    SetCaptureSurfaceId = 11,
    MousePosition = 12,
    SurfaceChange = 13,
    GetGraphicsUpdate = 14,
    IsCodecSupported = 15,
    SetCodecQualityMode = 16,
    SetCodecDef = 17,
    SetSurfaceDimensions = 18,
    SetCodecId = 19,
    SetPerformanceFlags = 20,
    GetCaptureSurfaceId = 21,
    MouseCursor = 22,
    ReadyForSurfaceUpdate = 23,
    UpdateDesktop = 24,
    DisplayChange = 25,
    SessionChange = 26, // a valid code that no end sends or handles
};
constexpr uint32_t KYT_SYSTEM_HOST_MSG_FIRST = 1;
constexpr uint32_t KYT_SYSTEM_HOST_MSG_LAST = 26;

enum class SystemHostChannel : uint8_t { None = 0, Control = 1, Graphics = 2 };
enum class SystemHostSender : uint8_t { Nobody = 0, Client = 1, Server = 2 };
enum class SystemHostKind : uint8_t { None = 0, Request = 1, Notification = 2 };

constexpr uint32_t KYT_SYSTEM_HOST_CODE_SIZE = 4;
constexpr uint32_t KYT_SYSTEM_INFO_BLOCK_SIZE = 404;      // the fixed operating-system description
constexpr uint32_t KYT_SYSTEM_HOST_CURSOR_HEAD_SIZE = 24; // the fixed head of a cursor record
constexpr uint32_t KYT_SYSTEM_HOST_CURSOR_MIN_SIZE = KYT_SYSTEM_HOST_CODE_SIZE + KYT_SYSTEM_HOST_CURSOR_HEAD_SIZE;
constexpr uint32_t KYT_SYSTEM_HOST_ENUM_REPLY_HEAD = 6;   // 32-bit 1, 16-bit count
constexpr uint32_t KYT_SYSTEM_HOST_UPDATE_REPLY_HEAD = 8; // 32-bit 1, signed 32-bit status
constexpr int32_t KYT_SYSTEM_HOST_UPDATE_FAILED = -1;     // status: no update could be produced
constexpr int32_t KYT_SYSTEM_HOST_UPDATE_NOTHING_NEW = 1; // status: nothing new

// One row of the message table. length is the exact payload length, 0 for a payload whose length follows from
// its contents or is not checked; replyLength likewise, -1 for none.
struct SystemHostMessageInfo {
    SystemHostMessage code;
    const char* name; // the name logs print
    SystemHostChannel channel;
    SystemHostSender sender;
    SystemHostKind kind;
    uint32_t length;
    int32_t replyLength;
};

// The row of a code, NULL outside 1 to 26.
const SystemHostMessageInfo* KytSystemHostMsg_GetInfo(uint32_t code);
// The code's name, "Unknown" outside 1 to 26.
const char* KytSystemHostMsg_GetName(uint32_t code);

// One decoded message: the code and the fields its layout carries (the others stay zero).
struct SystemHostMsg {
    uint32_t code;
    uint8_t flags;                      // MouseEvent, ScrollEvent, KeyboardEvent, UnicodeEvent, ToggleEvent,
                                        // ActionEvent, MousePosition
    uint16_t x;                         // MouseEvent (unsigned), MousePosition (the bits of a signed value)
    uint16_t y;                         // likewise
    int16_t horizontal;                 // ScrollEvent
    int16_t vertical;                   // ScrollEvent
    uint16_t keyCode;                   // KeyboardEvent
    uint8_t unicode[4];                 // UnicodeEvent: flags / 64 + 1 meaningful bytes of one UTF-8 character
    uint16_t states;                    // ToggleEvent: the wanted lock-key states
    uint16_t action;                    // ActionEvent
    uint8_t mouseState;                 // MouseState
    uint16_t surfaceId;                 // SetSurfaceId, SetCaptureSurfaceId
    uint16_t codecId;                   // IsCodecSupported, SetCodecId
    uint32_t qualityMode;               // SetCodecQualityMode
    uint32_t performanceFlags;          // SetPerformanceFlags
    uint32_t width;                     // SetSurfaceDimensions (carried first)
    uint32_t height;                    // SetSurfaceDimensions
    KytCodecDef codecDef;               // SetCodecDef
    KytSystemInfo systemInfo;           // GetSystemInfo: the caller's block
    SurfaceChangeMessage surfaceChange; // SurfaceChange
    // MouseCursor: the head, and for a decoded message the three blocks as pointers into the payload (nothing is
    // copied: they live as long as the payload).
    KytMouseCursorDef cursor;
};

// Reading a payload, first step: 1 with the code, or -1 for a payload shorter than 4 bytes ("read out of bounds",
// "invalid message length") or a code outside 1 to 26 ("unknown message type"), logged at error level.
int KytSystemHostMsg_ReadCode(const uint8_t* data, size_t length, uint32_t* code);
// Second step, by the handler of the code: checks the exact length (EnumSurfaces and GetGraphicsUpdate are not
// checked; MouseCursor needs its 28 bytes and every block) and fills the record. 1, or -1 after logging "invalid
// message length" (a MouseCursor of at most 27 bytes also logs "MouseCursor message is too short, discarding.", one
// whose blocks run past the payload "read out of bounds").
int KytSystemHostMsg_Decode(const uint8_t* data, size_t length, SystemHostMsg* msg);
// Writes the code and the fields of msg->code into the message's payload (replacing it). 1, or -1 for an unknown
// code, a cursor block with a length but no data, or a payload beyond the channel's limit.
int KytSystemHostMsg_Write(KytNngMessage* message, const SystemHostMsg* msg);
// A new message holding the payload of msg, NULL on failure.
KytNngMessage* KytSystemHostMsg_New(const SystemHostMsg* msg);

// The 404-byte operating-system description: {u16 type, u16 flags, family, detail, u16 major, u16 minor, u16,
// String16 build, String64 product name, String16, String16, String32, String128 (the text block), u16 extended,
// u16 product type, u32 UBR, u32 release id, u16 and u16 service pack, String32 edition, String64 product name};
// a StringN is a length byte and N bytes of text. Reading cuts a length beyond its field less one byte.
void KytSystemInfoBlock_Read(const uint8_t* block, KytSystemInfo* info);
void KytSystemInfoBlock_Write(const KytSystemInfo* info, uint8_t* block);

// The 32-byte descriptor and the 527-byte surface-layout record, little-endian.
void KytSurfaceDescriptor_Read(const uint8_t* bytes, SurfaceDescriptor* surface);
void KytSurfaceDescriptor_Write(const SurfaceDescriptor* surface, uint8_t* bytes);
void KytSurfaceChangeMessage_Read(const uint8_t* bytes, SurfaceChangeMessage* message);
void KytSurfaceChangeMessage_Write(const SurfaceChangeMessage* message, uint8_t* bytes);

// Replies, written by the server into the reply message (replacing its payload); 1 or -1.
int KytSystemHostReply_WriteError(KytNngMessage* reply);
int KytSystemHostReply_WriteEnumSurfaces(KytNngMessage* reply, const SurfaceDescriptor* surfaces, uint16_t count);
int KytSystemHostReply_WriteSystemInfo(KytNngMessage* reply, bool filled, const KytSystemInfo* info);
int KytSystemHostReply_WriteResultByte(KytNngMessage* reply, uint8_t result); // IsCodecSupported, SetCodecDef
int KytSystemHostReply_WriteOk(KytNngMessage* reply);                         // SetSurfaceDimensions
int KytSystemHostReply_WriteSurfaceId(KytNngMessage* reply, uint16_t id);     // GetCaptureSurfaceId
// The message as a KytSystemReply, for the platform to write a graphics update into.
KytSystemReply KytSystemHostReply_ForMessage(KytNngMessage* reply);

// Replies, read by the client. Every reader fails (-1, after "invalid message length" for a wrong length) on the
// error reply, on a length other than its layout's and on a first word other than 1.
// EnumSurfaces: the count (1 to capacity) with the records copied; -1 and nothing copied for a count of 0, a count
// above the capacity or a length other than 6 + 32 × count.
int KytSystemHostReply_ReadEnumSurfaces(const uint8_t* data, size_t length, SurfaceDescriptor* surfaces,
                                        uint16_t capacity);
// GetSystemInfo: 1 with the block read into info; 0 when the first word is 0 (info untouched); -1 otherwise.
int KytSystemHostReply_ReadSystemInfo(const uint8_t* data, size_t length, KytSystemInfo* info);
// IsCodecSupported: 1 when the result byte is 1, 0 for any other byte; -1 malformed.
int KytSystemHostReply_ReadCodecSupported(const uint8_t* data, size_t length);
// SetCodecDef: 1 for a well-formed reply (the result byte is not consulted); -1 malformed.
int KytSystemHostReply_ReadCodecDef(const uint8_t* data, size_t length);
// SetSurfaceDimensions: 1 when the 4-byte value is 1, else -1.
int KytSystemHostReply_ReadOk(const uint8_t* data, size_t length);
// GetCaptureSurfaceId: the id (0 to 65535), or -1.
int KytSystemHostReply_ReadSurfaceId(const uint8_t* data, size_t length);
// GetGraphicsUpdate: 1 for at least 8 bytes starting with 1 whose bytes from offset 8, when the status says that
// bytes may follow (neither negative nor 1), are complete session messages back to back; -1 otherwise (a reply of
// fewer than 8 bytes also logs "get_graphics_update failed with incorrect data length").
int KytSystemHostReply_CheckGraphicsUpdate(const uint8_t* data, size_t length);
int32_t KytSystemHostReply_GetUpdateStatus(const uint8_t* data, size_t length); // -1 for fewer than 8 bytes

// The name of the system host's damage notice (a named event, see named_event.h) beside its graphics channel of the
// given object name: "<name>_damage".
std::string KytSystemHost_DamageEventName(const char* graphicsChannelName);

// The desktop platform object as the system host calls it: a platform-neutral record whose first member is one
// pointer-sized word (left zero) followed by 34 operation slots, and one forwarder per slot (KytSystem_<slot>) that
// jumps through it with its arguments unchanged. The first argument of every operation is the object itself. The
// desktop platform fills the table; the system-host server only calls it.
#pragma once

#include <cstdint>

#include "core/capabilities.h"
#include "core/proto_display.h"
#include "core/surface.h"
#include "utils/callback.h"

struct KytSystem;
struct KytMouseCursorDef;
struct CaptureTarget; // the platform's capture request, opaque here

// The reply of a graphics update: the caller's message, sized and filled through its two operations. SetLength
// answers 1 when the message holds length bytes, else a negative failure; GetData answers its first byte.
struct KytSystemReply {
    void* message;
    int (*SetLength)(void* message, uint32_t length);
    uint8_t* (*GetData)(void* message);
};

// The record handed to "OnSurfaceChange": 527 bytes on the system host's wire.
constexpr uint32_t KYT_SURFACE_CHANGE_MESSAGE_SIZE = 527;
struct SurfaceChangeMessage {
    uint8_t zero[6];
    uint16_t one;                                // 1
    uint16_t layout;                             // the layout counter after this update's increment
    uint16_t width;                              // logical width of the selected surface
    uint16_t height;                             // logical height of the selected surface
    uint8_t count;                               // surfaces
    SurfaceDescriptor surfaces[KYT_SURFACE_MAX]; // slots past the count are zero
};

// Callback names, in their declaration order, and their types. Each is called as function(context, system, ...).
constexpr const char* KYT_SYSTEM_CALLBACK_ACTION_SAS = "OnInputActionSas";
constexpr const char* KYT_SYSTEM_CALLBACK_MOUSE_CURSOR = "OnMouseCursor";
constexpr const char* KYT_SYSTEM_CALLBACK_MOUSE_POSITION = "OnMousePosition";
constexpr const char* KYT_SYSTEM_CALLBACK_SURFACE_CHANGE = "OnSurfaceChange";
constexpr const char* KYT_SYSTEM_CALLBACK_DISPLAY_CHANGE = "OnDisplayChange";
// The desktop changed (drawing since the last report); raised at most once per change noticed, from any thread.
constexpr const char* KYT_SYSTEM_CALLBACK_DAMAGE = "OnDamage";
using KytSystemActionSasFn = int (*)(void* context, KytSystem* system, uint8_t flags, uint16_t action);
using KytSystemMouseCursorFn = int (*)(void* context, KytSystem* system, KytMouseCursorDef* cursor);
using KytSystemMousePositionFn = int (*)(void* context, KytSystem* system, uint8_t flags, int16_t x, int16_t y);
using KytSystemSurfaceChangeFn = int (*)(void* context, KytSystem* system, SurfaceChangeMessage* message);
using KytSystemDisplayChangeFn = int (*)(void* context, KytSystem* system);
using KytSystemDamageFn = int (*)(void* context, KytSystem* system);

using KytSystemEmptySlot = void (*)(); // a slot the platform leaves empty (null)

struct KytSystem {
    void* reserved; // left zero
    int (*Free)(KytSystem* system);
    int (*Init)(KytSystem* system);
    int (*Uninit)(KytSystem* system);
    KytSystemEmptySlot Attach;
    KytSystemEmptySlot Detach;
    KytSystemEmptySlot GetAttachment;
    int (*GetInfo)(KytSystem* system, KytSystemInfo* info);
    int (*EnumSurfaces)(KytSystem* system, SurfaceDescriptor* surfaces, int maximum);
    int (*MouseEvent)(KytSystem* system, uint8_t buttons, uint16_t x, uint16_t y);
    int (*ScrollEvent)(KytSystem* system, uint8_t flags, int16_t horizontal, int16_t vertical);
    int (*KeyboardEvent)(KytSystem* system, uint8_t flags, uint16_t code);
    // The flags give the number of UTF-8 bytes less one in bits 6 and 7; size is what the buffer holds.
    int (*UnicodeEvent)(KytSystem* system, uint8_t flags, const uint8_t* bytes, uint32_t size);
    int (*ToggleEvent)(KytSystem* system, uint8_t flags, uint16_t states);
    int (*ActionEvent)(KytSystem* system, uint8_t flags, uint16_t action);
    int (*SetSurfaceId)(KytSystem* system, uint16_t id);
    uint16_t (*GetCaptureSurfaceId)(KytSystem* system);
    int (*SetCaptureSurfaceId)(KytSystem* system, uint16_t id);
    int (*CaptureEx)(KytSystem* system, CaptureTarget* target);
    KytSystemEmptySlot ChannelOpen;
    KytSystemEmptySlot ChannelClose;
    KytSystemEmptySlot ChannelGetByName;
    int (*IsCodecSupported)(KytSystem* system, uint16_t codecId);
    int (*SetCodecQualityMode)(KytSystem* system, uint32_t mode);
    int (*SetCodecId)(KytSystem* system, uint16_t codecId);
    int (*SetCodecDef)(KytSystem* system, const KytCodecDef* def);
    void (*SetPerformanceFlags)(KytSystem* system, uint32_t flags);
    void (*SetSurfaceDimensions)(KytSystem* system, uint16_t height, uint16_t width); // height first
    int (*GetGraphicsUpdate)(KytSystem* system, KytSystemReply* reply);
    int (*ReadyForSurfaceUpdate)(KytSystem* system);
    int (*UpdateRefresh)(KytSystem* system, const void* any);
    int (*UpdateSuppress)(KytSystem* system, const void* any);
    void* (*GetDesktop)(KytSystem* system);
    int (*UpdateDesktop)(KytSystem* system);
    bool (*RegisterCallback)(KytSystem* system, const char* name, KytCallbackFunction function, void* context);
};

// The forwarders. A null object or an empty slot answers -1 (null, 0, nothing) instead of jumping.
int KytSystem_Free(KytSystem* system);
int KytSystem_Init(KytSystem* system);
int KytSystem_Uninit(KytSystem* system);
int KytSystem_Attach(KytSystem* system);
int KytSystem_Detach(KytSystem* system);
int KytSystem_GetAttachment(KytSystem* system);
int KytSystem_GetInfo(KytSystem* system, KytSystemInfo* info);
int KytSystem_EnumSurfaces(KytSystem* system, SurfaceDescriptor* surfaces, int maximum);
int KytSystem_MouseEvent(KytSystem* system, uint8_t buttons, uint16_t x, uint16_t y);
int KytSystem_ScrollEvent(KytSystem* system, uint8_t flags, int16_t horizontal, int16_t vertical);
int KytSystem_KeyboardEvent(KytSystem* system, uint8_t flags, uint16_t code);
int KytSystem_UnicodeEvent(KytSystem* system, uint8_t flags, const uint8_t* bytes, uint32_t size);
int KytSystem_ToggleEvent(KytSystem* system, uint8_t flags, uint16_t states);
int KytSystem_ActionEvent(KytSystem* system, uint8_t flags, uint16_t action);
int KytSystem_SetSurfaceId(KytSystem* system, uint16_t id);
uint16_t KytSystem_GetCaptureSurfaceId(KytSystem* system); // 0 without an object
int KytSystem_SetCaptureSurfaceId(KytSystem* system, uint16_t id);
int KytSystem_CaptureEx(KytSystem* system, CaptureTarget* target);
int KytSystem_ChannelOpen(KytSystem* system);
int KytSystem_ChannelClose(KytSystem* system);
int KytSystem_ChannelGetByName(KytSystem* system);
int KytSystem_IsCodecSupported(KytSystem* system, uint16_t codecId);
int KytSystem_SetCodecQualityMode(KytSystem* system, uint32_t mode);
int KytSystem_SetCodecId(KytSystem* system, uint16_t codecId);
int KytSystem_SetCodecDef(KytSystem* system, const KytCodecDef* def);
void KytSystem_SetPerformanceFlags(KytSystem* system, uint32_t flags);
void KytSystem_SetSurfaceDimensions(KytSystem* system, uint16_t height, uint16_t width);
int KytSystem_GetGraphicsUpdate(KytSystem* system, KytSystemReply* reply);
int KytSystem_ReadyForSurfaceUpdate(KytSystem* system);
int KytSystem_UpdateRefresh(KytSystem* system, const void* any);
int KytSystem_UpdateSuppress(KytSystem* system, const void* any);
void* KytSystem_GetDesktop(KytSystem* system);
int KytSystem_UpdateDesktop(KytSystem* system);
bool KytSystem_RegisterCallback(KytSystem* system, const char* name, KytCallbackFunction function, void* context);

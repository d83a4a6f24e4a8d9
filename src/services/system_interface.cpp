/*
 * Passes calls on to the desktop platform object and gives them a defined answer when it cannot
 * take them. Control goes straight from the caller through the object's function pointer and back:
 * arguments are not checked, results are not translated, and nothing is locked or remembered here.
 * Order of calls, threading and argument ranges are therefore a matter between the caller and the
 * platform. Six functions never reach the platform, because their slots have no usable signature.
 */
#include "services/system_interface.h"

// Each forwarder jumps through its slot; a null object or an empty slot answers the fallback.
#define KYT_SYSTEM_FORWARD(slot, fallback, ...)                                                                        \
    do {                                                                                                               \
        if (!system || !system->slot)                                                                                  \
            return fallback;                                                                                           \
        return system->slot(system __VA_OPT__(, ) __VA_ARGS__);                                                        \
    } while (0)

int KytSystem_Free(KytSystem* system)
{
    KYT_SYSTEM_FORWARD(Free, -1);
}

int KytSystem_Init(KytSystem* system)
{
    KYT_SYSTEM_FORWARD(Init, -1);
}

int KytSystem_Uninit(KytSystem* system)
{
    // Nothing here records whether Init ran, so pairing the two is left to the caller.
    KYT_SYSTEM_FORWARD(Uninit, -1);
}

// The three attachment slots and the three channel slots take no arguments that anyone defines: they stay empty.
int KytSystem_Attach(KytSystem*)
{
    // Answers -1 even if the slot were filled: its type takes no parameters, so the object could
    // not be handed over through it.
    return -1;
}

int KytSystem_Detach(KytSystem*)
{
    return -1;
}

int KytSystem_GetAttachment(KytSystem*)
{
    return -1;
}

int KytSystem_GetInfo(KytSystem* system, KytSystemInfo* info)
{
    KYT_SYSTEM_FORWARD(GetInfo, -1, info);
}

int KytSystem_EnumSurfaces(KytSystem* system, SurfaceDescriptor* surfaces, int maximum)
{
    KYT_SYSTEM_FORWARD(EnumSurfaces, -1, surfaces, maximum);
}

int KytSystem_MouseEvent(KytSystem* system, uint8_t buttons, uint16_t x, uint16_t y)
{
    KYT_SYSTEM_FORWARD(MouseEvent, -1, buttons, x, y);
}

int KytSystem_ScrollEvent(KytSystem* system, uint8_t flags, int16_t horizontal, int16_t vertical)
{
    KYT_SYSTEM_FORWARD(ScrollEvent, -1, flags, horizontal, vertical);
}

int KytSystem_KeyboardEvent(KytSystem* system, uint8_t flags, uint16_t code)
{
    KYT_SYSTEM_FORWARD(KeyboardEvent, -1, flags, code);
}

int KytSystem_UnicodeEvent(KytSystem* system, uint8_t flags, const uint8_t* bytes, uint32_t size)
{
    // The flags and size travel separately and are not compared here. For example, flags 0x80 hold
    // 2 in bits 6 and 7, which announces three bytes.
    KYT_SYSTEM_FORWARD(UnicodeEvent, -1, flags, bytes, size);
}

int KytSystem_ToggleEvent(KytSystem* system, uint8_t flags, uint16_t states)
{
    KYT_SYSTEM_FORWARD(ToggleEvent, -1, flags, states);
}

int KytSystem_ActionEvent(KytSystem* system, uint8_t flags, uint16_t action)
{
    KYT_SYSTEM_FORWARD(ActionEvent, -1, flags, action);
}

int KytSystem_SetSurfaceId(KytSystem* system, uint16_t id)
{
    KYT_SYSTEM_FORWARD(SetSurfaceId, -1, id);
}

uint16_t KytSystem_GetCaptureSurfaceId(KytSystem* system)
{
    // The fallback is 0 because the result is unsigned: -1 would arrive as 65535 and look like an
    // ordinary id.
    KYT_SYSTEM_FORWARD(GetCaptureSurfaceId, 0);
}

int KytSystem_SetCaptureSurfaceId(KytSystem* system, uint16_t id)
{
    KYT_SYSTEM_FORWARD(SetCaptureSurfaceId, -1, id);
}

int KytSystem_CaptureEx(KytSystem* system, CaptureTarget* target)
{
    KYT_SYSTEM_FORWARD(CaptureEx, -1, target);
}

int KytSystem_ChannelOpen(KytSystem*)
{
    return -1;
}

int KytSystem_ChannelClose(KytSystem*)
{
    return -1;
}

int KytSystem_ChannelGetByName(KytSystem*)
{
    return -1;
}

int KytSystem_IsCodecSupported(KytSystem* system, uint16_t codecId)
{
    // The fallback -1 is non-zero, so a plain truth test would read a missing slot as support;
    // compare with a value instead.
    KYT_SYSTEM_FORWARD(IsCodecSupported, -1, codecId);
}

int KytSystem_SetCodecQualityMode(KytSystem* system, uint32_t mode)
{
    KYT_SYSTEM_FORWARD(SetCodecQualityMode, -1, mode);
}

int KytSystem_SetCodecId(KytSystem* system, uint16_t codecId)
{
    KYT_SYSTEM_FORWARD(SetCodecId, -1, codecId);
}

int KytSystem_SetCodecDef(KytSystem* system, const KytCodecDef* def)
{
    KYT_SYSTEM_FORWARD(SetCodecDef, -1, def);
}

void KytSystem_SetPerformanceFlags(KytSystem* system, uint32_t flags)
{
    // With no result to return, a missing slot drops the flags and the caller cannot tell.
    if (system && system->SetPerformanceFlags)
        system->SetPerformanceFlags(system, flags);
}

void KytSystem_SetSurfaceDimensions(KytSystem* system, uint16_t height, uint16_t width)
{
    // Both values have the same type, so the compiler accepts them swapped; a 1920 by 1080 surface
    // is passed as 1080, 1920.
    if (system && system->SetSurfaceDimensions)
        system->SetSurfaceDimensions(system, height, width);
}

int KytSystem_GetGraphicsUpdate(KytSystem* system, KytSystemReply* reply)
{
    // When the fallback is returned, neither operation of the reply has run and its message is as
    // the caller left it.
    KYT_SYSTEM_FORWARD(GetGraphicsUpdate, -1, reply);
}

int KytSystem_ReadyForSurfaceUpdate(KytSystem* system)
{
    KYT_SYSTEM_FORWARD(ReadyForSurfaceUpdate, -1);
}

int KytSystem_UpdateRefresh(KytSystem* system, const void* any)
{
    KYT_SYSTEM_FORWARD(UpdateRefresh, -1, any);
}

int KytSystem_UpdateSuppress(KytSystem* system, const void* any)
{
    KYT_SYSTEM_FORWARD(UpdateSuppress, -1, any);
}

void* KytSystem_GetDesktop(KytSystem* system)
{
    KYT_SYSTEM_FORWARD(GetDesktop, nullptr);
}

int KytSystem_UpdateDesktop(KytSystem* system)
{
    KYT_SYSTEM_FORWARD(UpdateDesktop, -1);
}

bool KytSystem_RegisterCallback(KytSystem* system, const char* name, KytCallbackFunction function, void* context)
{
    // One function type stands for all callbacks, so the compiler cannot check that the function
    // has the signature declared for its name.
    KYT_SYSTEM_FORWARD(RegisterCallback, false, name, function, context);
}

// Runs the sharer's input rules over untrusted input events (8 bytes each: kind, flags, six payload bytes, as
// the peer's INPUT messages carry them) against a recording injector, and checks what they produce: a Unicode
// event that is refused injects nothing, the button state keeps only the five buttons, every pointer input
// carries the self-injection marker and no keyboard input does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/x11/injector.h"
#include "platform/x11/input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KytRecordingInjector injector;
    KytInjectionState state{};
    state.injector = &injector;
    state.scale = 1.0f;
    if (size >= 4) {
        // The first bytes set the scene: the lock states, the screen width and the scale.
        injector.SetToggleKeys(data[0] & 0x0F);
        injector.SetVirtualScreen(0, 0, data[1], data[2] * 8); // 0 and 1 included
        state.scale = 1.0f + (data[3] & 3) * 0.25f;
        state.logicalLeft = static_cast<int16_t>(data[1] << 4);
        data += 4;
        size -= 4;
    }
    for (size_t at = 0; at + 8 <= size; at += 8) {
        const uint8_t kind = data[at];
        const uint8_t flags = data[at + 1];
        uint8_t payload[6];
        memcpy(payload, data + at + 2, sizeof(payload));
        const uint16_t a = static_cast<uint16_t>(payload[0] | payload[1] << 8);
        const uint16_t b = static_cast<uint16_t>(payload[2] | payload[3] << 8);
        switch (kind % 6) {
        case 0:
            KytInjection_MouseEvent(&state, flags, a, b);
            break;
        case 1:
            KytInjection_ScrollEvent(&state, flags, static_cast<int16_t>(a), static_cast<int16_t>(b));
            break;
        case 2:
            KytInjection_KeyboardEvent(&state, flags, a);
            break;
        case 3: {
            // The bytes of the event itself, on the heap and exactly as long as the payload says.
            std::vector<uint8_t> text(payload, payload + (payload[5] % 5));
            const size_t before = injector.Inputs().size();
            if (KytInjection_UnicodeEvent(&state, flags, text.empty() ? nullptr : text.data(),
                                          static_cast<uint32_t>(text.size())) < 0 &&
                injector.Inputs().size() != before)
                __builtin_trap();
            break;
        }
        case 4:
            KytInjection_ToggleEvent(&state, flags, a);
            break;
        default:
            KytInjection_ActionEvent(&state, flags, a);
            break;
        }
        if (state.buttons & ~0x37u)
            __builtin_trap();
    }
    for (const KytOsInput& input : injector.Inputs()) {
        if (input.type == KYT_INPUT_MOUSE && input.mouse.extraInfo != KYT_INPUT_MARKER)
            __builtin_trap();
        if (input.type == KYT_INPUT_KEYBOARD && input.keyboard.extraInfo != 0)
            __builtin_trap();
    }
    return 0;
}

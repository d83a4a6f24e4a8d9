// The viewer's way to the session recorder, which lives with the codecs. Until a recorder is installed here, none
// is created and a session goes without one (that is no failure).
#pragma once

#include <cstdint>

struct KytRecorder;

struct KytShareeRecorder {
    KytRecorder* (*recorderNew)();
    void (*recorderFree)(KytRecorder* recorder);
    void (*setFilename)(KytRecorder* recorder, const char* name);
    void (*setDirectory)(KytRecorder* recorder, const char* folder);
    void (*setMinimumFrameRate)(KytRecorder* recorder, uint32_t rate);
    void (*setFrameRate)(KytRecorder* recorder, uint32_t rate);
    void (*setVideoQuality)(KytRecorder* recorder, uint32_t quality);
    void (*setEnabled)(KytRecorder* recorder, bool enabled);
    bool (*isEnabled)(KytRecorder* recorder);
    int32_t (*getTimeout)(KytRecorder* recorder); // ms until a repeat frame is due; -1 while not recording
    void (*timeout)(KytRecorder* recorder);       // the frame timer expired
};

// Process-wide; null removes it. Every entry of a table given must be set.
void KytShareeRecorder_Set(const KytShareeRecorder* recorder);
const KytShareeRecorder* KytShareeRecorder_Get(); // null when none is installed

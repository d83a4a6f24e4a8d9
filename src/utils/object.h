#pragma once

// Item hooks a container owner installs: create, init, uninit, free and compare its items.
struct KytObject {
    void* (*fnObjectNew)(const void*);
    void (*fnObjectInit)(void*);
    void (*fnObjectUninit)(void*);
    void (*fnObjectFree)(void*);
    bool (*fnObjectEquals)(const void*, const void*);
};

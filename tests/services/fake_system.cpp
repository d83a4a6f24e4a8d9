#include "fake_system.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace kyt_test {

namespace {

FakeSystem* Self(KytSystem* system)
{
    return FakeSystem::From(system);
}

// Tests compare the result as exact text: Join("ScrollEvent", {1, 0, -120}) gives "ScrollEvent 1 0
// -120". Taking the values as long long makes a uint8_t print as a number and not as a character.
std::string Join(const char* name, std::initializer_list<long long> values)
{
    std::string s = name;
    for (long long v : values)
        s.append(" ").append(std::to_string(v));
    return s;
}

// Releases nothing, because the table is a member of the FakeSystem. The test can still read the
// calls after the host has freed its platform object.
int Free(KytSystem* s)
{
    Self(s)->Record("Free");
    return 0;
}

int Init(KytSystem* s)
{
    Self(s)->Record("Init");
    return 1;
}

int Uninit(KytSystem* s)
{
    Self(s)->Record("Uninit");
    return 1;
}

// The block is filled only for an infoResult above 0; otherwise the caller's block stays as it was
// and only the result tells of the failure.
int GetInfo(KytSystem* s, KytSystemInfo* info)
{
    FakeSystem* f = Self(s);
    f->Record("GetInfo " + std::to_string(info->type));
    if (f->infoResult > 0) {
        info->family = KYT_SYSTEM_FAMILY_LINUX;
        info->versionMajor = 6;
        info->versionMinor = 1;
        std::snprintf(info->productName.text, sizeof(info->productName.text), "Fake Linux");
        // Measured after snprintf, which cuts to the buffer and terminates, so the length matches
        // what was really stored: 10 when "Fake Linux" fits.
        info->productName.length = static_cast<uint8_t>(std::strlen(info->productName.text));
    }
    return f->infoResult;
}

// Returns how many descriptors were copied, not how many exist: three surfaces with a maximum of 2
// give 2. The limit is tested before each write, so a maximum of 0 writes nothing. The surfaces
// are read without the lock and must therefore be set up before the host runs.
int EnumSurfaces(KytSystem* s, SurfaceDescriptor* out, int maximum)
{
    FakeSystem* f = Self(s);
    f->Record(Join("EnumSurfaces", {maximum}));
    int n = 0;
    for (const auto& d : f->surfaces) {
        if (n == maximum)
            break;
        out[n++] = d;
    }
    return n;
}

int MouseEvent(KytSystem* s, uint8_t buttons, uint16_t x, uint16_t y)
{
    Self(s)->Record(Join("MouseEvent", {buttons, x, y}));
    return 1;
}

int ScrollEvent(KytSystem* s, uint8_t flags, int16_t h, int16_t v)
{
    Self(s)->Record(Join("ScrollEvent", {flags, h, v}));
    return 1;
}

int KeyboardEvent(KytSystem* s, uint8_t flags, uint16_t code)
{
    // The delay comes before the record, so WaitForCall sees a key event only once its slow
    // handling is over. No lock is held during the sleep, which leaves other calls free to record
    // meanwhile.
    if (const int delay = Self(s)->keyboardDelayMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    Self(s)->Record(Join("KeyboardEvent", {flags, code}));
    return 1;
}

int UnicodeEvent(KytSystem* s, uint8_t flags, const uint8_t* bytes, uint32_t size)
{
    // The top two bits of the flags hold the byte count less one: flags 0x80 give 128 / 64 + 1 = 3
    // bytes, and the most is 4. The cap at size keeps the read inside the caller's bytes.
    const size_t n = std::min<size_t>(flags / 64 + 1, size);
    Self(s)->Record("UnicodeEvent " + std::to_string(flags) + " " +
                    std::string(reinterpret_cast<const char*>(bytes), n));
    return 1;
}

int ToggleEvent(KytSystem* s, uint8_t flags, uint16_t states)
{
    Self(s)->Record(Join("ToggleEvent", {flags, states}));
    return 1;
}

int ActionEvent(KytSystem* s, uint8_t flags, uint16_t action)
{
    Self(s)->Record(Join("ActionEvent", {flags, action}));
    return 1;
}

// Layout takes the lock itself and returns a copy, so the callback runs with the lock free. The
// callers ignore the -1 that comes back when no callback is registered.
int RaiseLayout(FakeSystem* f)
{
    SurfaceChangeMessage layout = f->Layout();
    return f->RaiseSurfaceChange(&layout);
}

int SetSurfaceId(KytSystem* s, uint16_t id)
{
    FakeSystem* f = Self(s);
    f->Record(Join("SetSurfaceId", {id}));
    {
        // The inner block ends the lock before RaiseLayout, which locks the same mutex again and
        // would otherwise deadlock.
        std::lock_guard<std::mutex> g(f->m);
        f->captureSurfaceId = id;
    }
    RaiseLayout(f);
    return 1;
}

uint16_t GetCaptureSurfaceId(KytSystem* s)
{
    FakeSystem* f = Self(s);
    f->Record("GetCaptureSurfaceId");
    std::lock_guard<std::mutex> g(f->m);
    return f->captureSurfaceId;
}

// Unlike SetSurfaceId, this changes the selection without raising a layout report; the new choice
// shows in the next layout that something else raises.
int SetCaptureSurfaceId(KytSystem* s, uint16_t id)
{
    FakeSystem* f = Self(s);
    f->Record(Join("SetCaptureSurfaceId", {id}));
    std::lock_guard<std::mutex> g(f->m);
    f->captureSurfaceId = id;
    return 1;
}

int IsCodecSupported(KytSystem* s, uint16_t id)
{
    Self(s)->Record(Join("IsCodecSupported", {id}));
    return Self(s)->codecSupported;
}

int SetCodecQualityMode(KytSystem* s, uint32_t mode)
{
    Self(s)->Record(Join("SetCodecQualityMode", {mode}));
    return 1;
}

int SetCodecId(KytSystem* s, uint16_t id)
{
    Self(s)->Record(Join("SetCodecId", {id}));
    return 1;
}

int SetCodecDef(KytSystem* s, const KytCodecDef* def)
{
    Self(s)->Record(Join("SetCodecDef", {def->size, def->codecId, def->flags}));
    return Self(s)->codecDefResult;
}

void SetPerformanceFlags(KytSystem* s, uint32_t flags)
{
    Self(s)->Record(Join("SetPerformanceFlags", {flags}));
}

void SetSurfaceDimensions(KytSystem* s, uint16_t height, uint16_t width)
{
    Self(s)->Record(Join("SetSurfaceDimensions", {height, width}));
}

// The reply is two little-endian 32-bit words, 1 and a status, then the frame. A 300-byte frame
// gives a length of 308 and a status of 300; an empty queue gives a length of 8 and a status of 1.
// These calls leave no line in the record, so WaitForCall cannot wait for one.
int GetGraphicsUpdate(KytSystem* s, KytSystemReply* reply)
{
    FakeSystem* f = Self(s);
    std::string frame;
    bool have = false;
    {
        std::lock_guard<std::mutex> g(f->m);
        // Returned before the queue or the reply is touched, so queued frames are still there once
        // the failure is cleared.
        if (f->updateFailure)
            return f->updateFailure;
        if (!f->frames.empty()) {
            frame = std::move(f->frames.front());
            f->frames.pop_front();
            have = true;
        }
    }
    const uint32_t length = static_cast<uint32_t>(8 + frame.size());
    const int rv = reply->SetLength(reply->message, length);
    if (rv != 1)
        return rv;
    uint8_t* p = reply->GetData(reply->message);
    const int32_t status = have ? static_cast<int32_t>(frame.size()) : 1;
    const uint32_t words[2] = {1, static_cast<uint32_t>(status)};
    // Writing byte by byte fixes the order on any host and needs no alignment of the reply buffer.
    for (int w = 0; w < 2; ++w)
        for (int b = 0; b < 4; ++b)
            p[w * 4 + b] = static_cast<uint8_t>(words[w] >> (8 * b));
    if (!frame.empty())
        std::memcpy(p + 8, frame.data(), frame.size());
    return 1;
}

int ReadyForSurfaceUpdate(KytSystem* s)
{
    FakeSystem* f = Self(s);
    f->Record("ReadyForSurfaceUpdate");
    {
        // As the platform does, the update chooses the default surface: the first default candidate.
        std::lock_guard<std::mutex> g(f->m);
        for (const auto& d : f->surfaces) {
            if (d.flags & KYT_SURFACE_FLAG_DEFAULT) {
                // This stores the descriptor's index, while Layout uses the value as a position in
                // surfaces. The two must agree for the selected flag to land on this display. With
                // no default surface the earlier choice stays.
                f->captureSurfaceId = d.index;
                break;
            }
        }
    }
    RaiseLayout(f);
    return 1;
}

int UpdateDesktop(KytSystem* s)
{
    Self(s)->Record("UpdateDesktop");
    return 1;
}

bool RegisterCallback(KytSystem* s, const char* name, KytCallbackFunction function, void* context)
{
    FakeSystem* f = Self(s);
    std::lock_guard<std::mutex> g(f->m);
    // A null function removes the registration, and a second one under the same name replaces the
    // first.
    if (function.function)
        f->callbacks[name] = FakeSystem::Callback{function, context};
    else
        f->callbacks.erase(name);
    return true;
}

} // namespace

// Each message starts with a little-endian word: body length in the low 16 bits, then 66, then
// 0x80. For n = 70000 the first message takes 60004 bytes and the second has a body of 9992, which
// makes 70000. When 4 bytes or fewer would remain after a message, none is added, so n = 60006
// gives 60004. For n up to 4 the result is one bare 4-byte header.
std::string FramedUpdates(size_t n, uint8_t seed)
{
    std::string out;
    out.reserve(n + 4);
    while (out.size() + 4 < n || out.empty()) {
        // The comparison comes first because the subtraction is unsigned and would wrap to a huge
        // body for a small n.
        const size_t body = std::min<size_t>(60000, n > out.size() + 4 ? n - out.size() - 4 : 0);
        const uint32_t word = static_cast<uint32_t>(body) | (66u << 16) | (0x80u << 24);
        for (int b = 0; b < 4; ++b)
            out.push_back(static_cast<char>(word >> (8 * b)));
        for (size_t i = 0; i < body; ++i)
            out.push_back(static_cast<char>(seed + i));
        if (body == 0)
            break;
    }
    return out;
}

// The display starts at height 0 and runs from x to x + width, so x = 1920 and width = 1280 end at
// 3200. That sum must fit an int16_t. Physical equals logical, in line with the scale of 100.
SurfaceDescriptor Surface(uint16_t index, int16_t x, uint16_t width, uint16_t height, uint16_t flags)
{
    SurfaceDescriptor d{};
    d.size = 32;
    d.flags = flags;
    d.index = index;
    d.logical = {x, 0, static_cast<int16_t>(x + width), static_cast<int16_t>(height)};
    d.dpiX = d.dpiY = 96;
    d.scaleX = d.scaleY = 100;
    d.physical = d.logical;
    return d;
}

FakeSystem::FakeSystem()
{
    // Clearing the table first leaves an entry null until it is assigned below, so a function
    // added to KytSystem needs a line here too.
    record_.table = KytSystem{};
    record_.owner = this;
    KytSystem& t = record_.table;
    t.Free = &Free;
    t.Init = &Init;
    t.Uninit = &Uninit;
    t.GetInfo = &GetInfo;
    t.EnumSurfaces = &EnumSurfaces;
    t.MouseEvent = &MouseEvent;
    t.ScrollEvent = &ScrollEvent;
    t.KeyboardEvent = &KeyboardEvent;
    t.UnicodeEvent = &UnicodeEvent;
    t.ToggleEvent = &ToggleEvent;
    t.ActionEvent = &ActionEvent;
    t.SetSurfaceId = &SetSurfaceId;
    t.GetCaptureSurfaceId = &GetCaptureSurfaceId;
    t.SetCaptureSurfaceId = &SetCaptureSurfaceId;
    t.IsCodecSupported = &IsCodecSupported;
    t.SetCodecQualityMode = &SetCodecQualityMode;
    t.SetCodecId = &SetCodecId;
    t.SetCodecDef = &SetCodecDef;
    t.SetPerformanceFlags = &SetPerformanceFlags;
    t.SetSurfaceDimensions = &SetSurfaceDimensions;
    t.GetGraphicsUpdate = &GetGraphicsUpdate;
    t.ReadyForSurfaceUpdate = &ReadyForSurfaceUpdate;
    t.UpdateDesktop = &UpdateDesktop;
    t.RegisterCallback = &RegisterCallback;
}

FakeSystem::~FakeSystem() = default;

FakeSystem* FakeSystem::From(KytSystem* system)
{
    // Works because the table is the first member of Slot and so shares its address. The pointer
    // must come from system(); any other table has no owner behind it.
    return reinterpret_cast<Slot*>(system)->owner;
}

void FakeSystem::QueueFrame(std::string bytes)
{
    std::lock_guard<std::mutex> g(m);
    frames.push_back(std::move(bytes));
}

void FakeSystem::Record(const std::string& call)
{
    std::string file;
    {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(call);
        file = recordFile;
        cv.notify_all();
    }
    // Written after the lock is released, so slow file access does not hold up other threads. A
    // waiter may therefore see the call before its line is in the file. Opening and closing for
    // each call means the line is flushed when Record returns.
    if (!file.empty()) {
        std::ofstream out(file, std::ios::app);
        out << call << "\n";
    }
}

std::vector<std::string> FakeSystem::Calls()
{
    std::lock_guard<std::mutex> g(m);
    return calls;
}

// The whole list is searched, so a call made before the wait satisfies it at once. Use ClearCalls
// first to wait for a fresh one.
bool FakeSystem::WaitForCall(const std::string& call, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, timeout, [&] {
        for (const auto& c : calls)
            if (call.empty() || c == call)
                return true;
        return false;
    });
}

void FakeSystem::ClearCalls()
{
    std::lock_guard<std::mutex> g(m);
    calls.clear();
}

// Hands out a copy, so the Raise functions run the callback without the lock and the callback may
// call back into the table, where Record locks again.
FakeSystem::Callback FakeSystem::Find(const char* name)
{
    std::lock_guard<std::mutex> g(m);
    auto it = callbacks.find(name);
    return it == callbacks.end() ? Callback{} : it->second;
}

bool FakeSystem::HasCallback(const std::string& name)
{
    return Find(name.c_str()).function.function != nullptr;
}

// Runs the callback on the calling thread and passes on its result. The -1 stands both for no
// registration and for a function of another type.
int FakeSystem::RaiseMousePosition(uint8_t flags, int16_t x, int16_t y)
{
    Callback c = Find(KYT_SYSTEM_CALLBACK_MOUSE_POSITION);
    auto* fn = KytCallback_As<KytSystemMousePositionFn>(c.function); // null for a function of another type
    if (!fn)
        return -1;
    return fn(c.context, system(), flags, x, y);
}

int FakeSystem::RaiseMouseCursor(KytMouseCursorDef* cursor)
{
    Callback c = Find(KYT_SYSTEM_CALLBACK_MOUSE_CURSOR);
    auto* fn = KytCallback_As<KytSystemMouseCursorFn>(c.function); // null for a function of another type
    if (!fn)
        return -1;
    return fn(c.context, system(), cursor);
}

int FakeSystem::RaiseSurfaceChange(SurfaceChangeMessage* message)
{
    Callback c = Find(KYT_SYSTEM_CALLBACK_SURFACE_CHANGE);
    auto* fn = KytCallback_As<KytSystemSurfaceChangeFn>(c.function); // null for a function of another type
    if (!fn)
        return -1;
    return fn(c.context, system(), message);
}

int FakeSystem::RaiseDisplayChange()
{
    Callback c = Find(KYT_SYSTEM_CALLBACK_DISPLAY_CHANGE);
    auto* fn = KytCallback_As<KytSystemDisplayChangeFn>(c.function); // null for a function of another type
    if (!fn)
        return -1;
    return fn(c.context, system());
}

// Every call takes a new layout number, whether or not the message is raised, and the 16-bit
// counter wraps to 0 after 65535. Without surfaces the size stays 0 and nothing is selected.
SurfaceChangeMessage FakeSystem::Layout()
{
    std::lock_guard<std::mutex> g(m);
    SurfaceChangeMessage msg{};
    msg.one = 1;
    msg.layout = ++layoutCounter;
    msg.count = static_cast<uint8_t>(std::min<size_t>(surfaces.size(), KYT_SURFACE_MAX));
    for (uint8_t i = 0; i < msg.count; ++i)
        msg.surfaces[i] = surfaces[i];
    if (msg.count) {
        // An id beyond the list falls back to the first surface: id 5 with two surfaces selects
        // position 0.
        const size_t selected = captureSurfaceId < msg.count ? captureSurfaceId : 0;
        // The flag goes into the message's copy only, so an earlier selection does not linger in
        // surfaces.
        msg.surfaces[selected].flags |= KYT_SURFACE_FLAG_SELECTED;
        msg.width = static_cast<uint16_t>(msg.surfaces[selected].logical.right - msg.surfaces[selected].logical.left);
        msg.height = static_cast<uint16_t>(msg.surfaces[selected].logical.bottom - msg.surfaces[selected].logical.top);
    }
    return msg;
}

} // namespace kyt_test

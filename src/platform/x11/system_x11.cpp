/*
 * Keeps one object per X display that lists the monitors as surfaces, prepares the surface to be
 * captured and carries out the viewer's input. Input calls end in KytSystemEx_InjectInputs, which
 * writes records into a pipe; the desktop thread reads them, injects them and turns RandR and
 * damage events into callbacks. KytSystemEx_UpdateSurfaces reads the layout, sizes the surface
 * buffers and selects the captured surface, which replaces the input connection and restarts the
 * thread. The thread borrows that connection, so it is stopped before the connection is closed.
 * SlotInit loads the capture back ends and SlotUninit unloads them.
 */
#include "platform/x11/system_x11.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "utils/app.h"
#include "core/settings.h"
#include "platform/x11/capture_grab.h"
#include "platform/x11/injector.h"
#include "platform/x11/nt.h"
#include "platform/x11/system_x11_internal.h"
#include "utils/log.h"

#define TAG "KytSystem"

namespace {

// The object KytSystemEx_Get answers. KytSystemEx_New sets it once the object is complete, and
// Release clears it only while it still names the object being freed.
std::atomic<KytSystemEx*> processObject{nullptr};

// The longest the desktop thread sleeps while it has a display connection. Without one it waits
// with no limit, since then only the stop and input events matter.
constexpr uint32_t DISPLAY_POLL_MS = 200;
constexpr uint32_t INPUT_QUEUE_WAIT_MS = 5000; // the longest a writer waits for room in a full input pipe

const KytCallback CALLBACKS[] = {
    KytCallback_Declare<KytSystemActionSasFn>(KYT_SYSTEM_CALLBACK_ACTION_SAS),
    KytCallback_Declare<KytSystemMouseCursorFn>(KYT_SYSTEM_CALLBACK_MOUSE_CURSOR),
    KytCallback_Declare<KytSystemMousePositionFn>(KYT_SYSTEM_CALLBACK_MOUSE_POSITION),
    KytCallback_Declare<KytSystemSurfaceChangeFn>(KYT_SYSTEM_CALLBACK_SURFACE_CHANGE),
    KytCallback_Declare<KytSystemDisplayChangeFn>(KYT_SYSTEM_CALLBACK_DISPLAY_CHANGE),
    KytCallback_Declare<KytSystemDamageFn>(KYT_SYSTEM_CALLBACK_DAMAGE),
    {nullptr, nullptr, nullptr},
};

// Multiplies in 64 bits so that the product cannot overflow, then rounds to the nearest whole by
// adding half the denominator, or subtracting it for a negative product. MulDiv(100, 120, 96) is
// (12000 + 48) / 96 = 125; MulDiv(100, 100, 96) is 10048 / 96 = 104.
int MulDiv(int value, int numerator, int denominator)
{
    if (denominator == 0)
        return -1;
    const int64_t product = static_cast<int64_t>(value) * numerator;
    const int64_t half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

// The clamp has to come before the cast, because converting a double outside the target's range is
// undefined. A right edge of 40000 becomes 32767; a fraction is cut toward zero.
int16_t Clamp16(double value)
{
    return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
}

} // namespace

uint16_t KytX11_RotationDegrees(uint16_t rotation)
{
    // The low four bits hold the rotation and the bits above them the reflections, so the mask
    // lets a mirrored screen still match. Reflect-X with a quarter turn is 0x12, masked to 0x02,
    // hence 90. No rotation gives 0.
    switch (rotation & 0x0F) {
    case RR_Rotate_90:
        return 90;
    case RR_Rotate_180:
        return 180;
    case RR_Rotate_270:
        return 270;
    default:
        return 0;
    }
}

namespace {

// ---- Enumeration ----

std::vector<KytX11Monitor> QueryMonitors(Display* display)
{
    // The list is never returned empty and at least one entry is primary: RandR monitors are
    // preferred, and the whole screen stands in when they cannot be had.
    std::vector<KytX11Monitor> monitors;
    const Window root = DefaultRootWindow(display);
    int event = 0, error = 0, major = 0, minor = 0;
    if (XRRQueryExtension(display, &event, &error) && XRRQueryVersion(display, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
        int count = 0;
        // True asks for active monitors only. The list belongs to Xlib and is released below with
        // XRRFreeMonitors, after its values have been copied out.
        XRRMonitorInfo* infos = XRRGetMonitors(display, root, True, &count);
        // Needed only to look up rotations. The "Current" call returns what the server already
        // knows instead of probing the outputs, which can be slow. When it fails, the monitors are
        // still listed, with rotation 0.
        XRRScreenResources* resources = infos ? XRRGetScreenResourcesCurrent(display, root) : nullptr;
        for (int i = 0; infos && i < count; i++) {
            KytX11Monitor m{};
            m.x = infos[i].x;
            m.y = infos[i].y;
            m.width = infos[i].width;
            m.height = infos[i].height;
            m.mmWidth = infos[i].mwidth;
            m.mmHeight = infos[i].mheight;
            m.primary = infos[i].primary != 0;
            // RandR monitors carry no rotation, so it is read from the CRTC that drives the first
            // output. A monitor without outputs, or an output without a CRTC, keeps 0.
            if (resources && infos[i].noutput > 0) {
                XRROutputInfo* output = XRRGetOutputInfo(display, resources, infos[i].outputs[0]);
                if (output && output->crtc) {
                    XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, output->crtc);
                    if (crtc) {
                        m.rotation = KytX11_RotationDegrees(crtc->rotation);
                        XRRFreeCrtcInfo(crtc);
                    }
                }
                if (output)
                    XRRFreeOutputInfo(output);
            }
            monitors.push_back(m);
        }
        if (resources)
            XRRFreeScreenResources(resources);
        if (infos)
            XRRFreeMonitors(infos);
        // A server need not name a primary monitor; the first one listed then counts as the primary display.
        if (!monitors.empty() &&
            std::none_of(monitors.begin(), monitors.end(), [](const KytX11Monitor& m) { return m.primary; }))
            monitors[0].primary = true;
    }
    // Also reached when RandR is recent enough but returns no monitor, so callers can count on one
    // entry.
    if (monitors.empty()) {
        // No RandR 1.5: the whole screen is one display.
        const int screen = DefaultScreen(display);
        KytX11Monitor m{};
        m.width = DisplayWidth(display, screen);
        m.height = DisplayHeight(display, screen);
        m.mmWidth = DisplayWidthMM(display, screen);
        m.mmHeight = DisplayHeightMM(display, screen);
        m.primary = true;
        monitors.push_back(m);
    }
    return monitors;
}

bool HasMainWindowClass(Display* display, Window window)
{
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint))
        return false;
    // Either half of WM_CLASS may match. The result is worked out before the strings are freed,
    // because both were allocated by XGetClassHint and belong to this function.
    const bool match = (hint.res_class && strcmp(hint.res_class, KYT_MAIN_WINDOW_CLASS) == 0) ||
                       (hint.res_name && strcmp(hint.res_name, KYT_MAIN_WINDOW_CLASS) == 0);
    if (hint.res_name)
        XFree(hint.res_name);
    if (hint.res_class)
        XFree(hint.res_class);
    return match;
}

// The top-level window of the main window's class (or the frame a window manager put around it), in root
// coordinates.
bool FindMainWindow(Display* display, KytEdgeRect* rect)
{
    const Window root = DefaultRootWindow(display);
    Window rootReturn = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count))
        return false;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; i++) {
        if (HasMainWindowClass(display, children[i])) {
            found = children[i];
            break;
        }
        // A window manager that reparents puts the client window inside a frame, so the search
        // goes one level further down. The frame is then taken as the result, as it covers the
        // decorations too.
        Window* inner = nullptr;
        unsigned innerCount = 0;
        if (XQueryTree(display, children[i], &rootReturn, &parent, &inner, &innerCount)) {
            for (unsigned j = 0; j < innerCount; j++) {
                if (HasMainWindowClass(display, inner[j])) {
                    found = children[i];
                    break;
                }
            }
            if (inner)
                XFree(inner);
        }
    }
    if (children)
        XFree(children);
    // The child list has been freed by now; only the window id is used from here on.
    if (!found)
        return false;
    XWindowAttributes attributes{};
    // The window may have been destroyed since the tree was read, in which case there is no
    // rectangle to report.
    if (!XGetWindowAttributes(display, found, &attributes))
        return false;
    // A window's own x and y are relative to its parent, so its origin is translated into root
    // coordinates, the same space as the monitors' positions.
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, found, root, 0, 0, &x, &y, &child);
    rect->left = Clamp16(x);
    rect->top = Clamp16(y);
    rect->right = Clamp16(static_cast<double>(x) + attributes.width);
    rect->bottom = Clamp16(static_cast<double>(y) + attributes.height);
    return true;
}

// Fills at most maximum descriptors, and never more than KYT_SURFACE_MAX, and answers how many
// were written. A surface's index is its position in the list, which KytSystemEx_UpdateSurfaces
// relies on when it uses an id as an array index. A null array or a maximum of 0 or less gives 0.
int Enumerate(KytSystemEx* system, SurfaceDescriptor* surfaces, int maximum)
{
    if (!surfaces || maximum <= 0)
        return 0;
    maximum = std::min(maximum, KYT_SURFACE_MAX);
    const std::vector<KytX11Monitor> monitors = QueryMonitors(system->display);
    int count = 0;
    for (const KytX11Monitor& monitor : monitors) {
        if (count >= maximum)
            break;
        surfaces[count] = KytX11_MakeDescriptor(&monitor, count, KytX11_MonitorDpi(&monitor, count));
        count++;
    }
    // The monitor showing most of the main window is marked as a default besides the primary one,
    // so two surfaces may carry the default flag.
    KytEdgeRect window{};
    if (FindMainWindow(system->display, &window))
        KytX11_MarkDefaultCandidate(surfaces, count, &window);
    return count;
}

// ---- Desktop thread ----

void DrainPipe(KytSystemEx* system)
{
    // Reads one record at a time until the pipe is empty. The read end is non-blocking, so an
    // empty pipe ends the loop with EAGAIN instead of holding up the desktop thread.
    for (;;) {
        InputRecord record{};
        const ssize_t n = read(system->pipeRead, &record, sizeof(record));
        if (n != static_cast<ssize_t>(sizeof(record))) {
            if (n > 0)
                KYT_LOG_W(TAG, "KytSystemEx_Thread: short input record of %zd bytes dropped", n);
            // A signal interrupted the read before any data came; returning here would leave
            // queued input lying until the next wake.
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        // A record of another kind, or one that finds no injector, is taken out of the pipe all
        // the same, so it cannot block those behind it.
        if (record.kind == KYT_INPUT_RECORD_INJECT && system->injector)
            system->injector->Inject(&record.input, 1);
    }
}

// Body of the desktop thread. Each turn empties the X event queue, reports what was found, then
// sleeps until it is stopped, input arrives, the X connection has data or the poll time is over.
// Without a display it still serves the pipe and the stop event.
void DesktopThread(KytSystemEx* system)
{
    // Loaded once and used until the thread ends. Whoever replaces or closes this connection must
    // therefore stop the thread first, as SlotSetCaptureSurfaceId and Release do.
    Display* events = system->inputDesktop.load();
    Display* own = nullptr;
    if (!events)
        events = own = XOpenDisplay(system->displayName.c_str());
    kyt_event xReady = nullptr;
    int rrEvent = 0, rrError = 0;
    bool randr = false;
    // The damage notice: a Damage object of the root window that reports once when the screen's damage turns
    // non-empty; the report empties it again, so the next drawing reports anew (at most one report per wake).
    int damageEvent = 0, damageError = 0;
    Damage damage = 0;
    if (events) {
        randr = XRRQueryExtension(events, &rrEvent, &rrError);
        if (randr)
            XRRSelectInput(events, DefaultRootWindow(events),
                           RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        if (XDamageQueryExtension(events, &damageEvent, &damageError))
            damage = XDamageCreate(events, DefaultRootWindow(events), XDamageReportNonEmpty);
        // The selections above are only buffered requests; the flush sends them before the thread
        // goes to sleep.
        XFlush(events);
        // Lets the wait below include the X socket. When the event cannot be made or bound, the
        // thread falls back to looking for X events every DISPLAY_POLL_MS.
        xReady = kyt_event_create(true, false);
        if (xReady && !kyt_event_select(xReady, ConnectionNumber(events), KYT_FD_READ)) {
            kyt_event_close(xReady);
            xReady = nullptr;
        }
    }
    // Records may have been queued while no thread was running, for instance during a surface
    // change; they are carried out before the first wait.
    DrainPipe(system);
    for (;;) {
        bool changed = false;
        bool drawn = false;
        // The whole queue is folded into two flags, so a burst of events, such as the several
        // RandR notices of one mode change, leads to a single callback of each kind per turn.
        while (events && XPending(events) > 0) {
            XEvent event{};
            XNextEvent(events, &event);
            if (randr && (event.type == rrEvent + RRScreenChangeNotify || event.type == rrEvent + RRNotify)) {
                // Xlib caches the screen's size on the connection; this call brings the cached
                // values up to date with the event.
                XRRUpdateConfiguration(&event);
                changed = true;
            } else if (damage && event.type == damageEvent + XDamageNotify) {
                drawn = true;
            }
        }
        if (drawn) {
            // The damage is emptied and the request sent before the callback runs. Drawing that
            // happens during the callback then raises a new report; emptying it afterwards would
            // swallow that drawing.
            XDamageSubtract(events, damage, None, None);
            XFlush(events);
            KytCallback_Call<KytSystemDamageFn>(system->callbacks[KYT_SYSTEM_CB_DAMAGE], 0, &system->table);
        }
        if (changed) {
            // The callback runs on this thread, so it must not call anything that stops the
            // thread, such as KytSystemEx_UpdateSurfaces: a thread cannot join itself. It should
            // hand the work to another thread.
            KytCallback_Call<KytSystemDisplayChangeFn>(system->callbacks[KYT_SYSTEM_CB_DISPLAY_CHANGE], 0,
                                                       &system->table);
        }
        // The order fixes the status values tested below: 0 is stop, 1 is input, 2 is the X
        // connection. The last one and a timeout need no branch, because the head of the loop
        // looks at the X queue anyway. Without xReady only the first two are passed.
        kyt_event handles[3] = {system->stopEvent, system->inputEvent, xReady};
        // Xlib may hold events already read from the connection, so the wait also wakes now and then to look.
        const uint32_t status = kyt_wait_multi(xReady ? 3 : 2, handles, false, events ? DISPLAY_POLL_MS : KYT_INFINITE);
        // A failed wait also ends the thread; going on would make the loop spin without ever
        // sleeping.
        if (status == KYT_WAIT_OBJECT_0 || status == KYT_WAIT_FAILED)
            break;
        if (status == KYT_WAIT_OBJECT_0 + 1)
            DrainPipe(system);
    }
    if (xReady) {
        kyt_event_select(xReady, -1, 0);
        kyt_event_close(xReady);
    }
    // Must come before the connection is closed. On a borrowed connection the Damage object would
    // otherwise live on after the thread.
    if (damage)
        XDamageDestroy(events, damage);
    // Only a connection opened by this thread is closed here; the borrowed one belongs to the
    // system object.
    if (own)
        XCloseDisplay(own);
}

void StartDesktopThread(KytSystemEx* system)
{
    // A thread that has not been joined yet counts as running, so SlotInit may call this after
    // SlotSetCaptureSurfaceId already did.
    if (system->desktopThread.joinable())
        return;
    // StopDesktopThread leaves the stop event set. Without the reset a new thread would end at its
    // first wait.
    kyt_event_reset(system->stopEvent);
    // The std::thread constructor throws when the system refuses a thread. The exception is
    // stopped here, and the object carries on without a desktop thread.
    try {
        system->desktopThread = std::thread(DesktopThread, system);
    } catch (...) {
        KYT_LOG_E(TAG, "KytSystemEx_Init: the desktop thread could not be started");
    }
}

// Returns once the thread has ended, so the caller may then close what the thread was using. After
// the join the thread is no longer joinable, and a further call does nothing.
void StopDesktopThread(KytSystemEx* system)
{
    if (!system->desktopThread.joinable())
        return;
    kyt_event_set(system->stopEvent);
    system->desktopThread.join();
}

// Writes one batch of records (at most PIPE_BUF bytes, so whole or nothing). While the pipe is full the desktop
// thread is woken and the writer waits for room, for up to INPUT_QUEUE_WAIT_MS: the pipe is the bounded queue of
// input not yet carried out, and nothing is dropped while its reader keeps up.
ssize_t WriteRecords(KytSystemEx* system, const InputRecord* records, size_t bytes)
{
    // The steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(INPUT_QUEUE_WAIT_MS);
    for (;;) {
        const ssize_t written = write(system->pipeWrite, records, bytes);
        if (written >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return written;
        if (errno == EINTR)
            continue;
        // The pipe is full, so the reader is woken before this thread waits; otherwise it might
        // sleep on with nobody making room.
        kyt_event_set(system->inputEvent);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The time calls in between may have changed errno, and the caller puts it in its log
            // line.
            errno = EAGAIN;
            return -1;
        }
        pollfd room{system->pipeWrite, POLLOUT, 0};
        // Waits in slices of at most 100 ms, so that over a limit of 5000 ms the reader is woken
        // again and the write retried about 50 times at least, rather than relying on one wake-up.
        if (poll(&room, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) < 0 && errno != EINTR)
            return -1;
    }
}

// The deliver function of the input state. KytSystemEx_New sets the context to the object's own
// table, so the cast back to KytSystem matches what was stored.
void DeliverThroughObject(void* context, const KytOsInput* inputs, uint32_t count)
{
    KytSystemEx_InjectInputs(static_cast<KytSystem*>(context), inputs, count);
}

// ---- os-release ----

std::string OsReleaseValue(const std::string& text, const char* key)
{
    // Takes the first line that starts with the key and "=". Matching at the line's start keeps
    // "ID" from finding "VERSION_ID=". A missing key gives an empty string, the same as an empty
    // value.
    std::istringstream lines(text);
    std::string line;
    const std::string prefix = std::string(key) + "=";
    while (std::getline(lines, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string value = line.substr(prefix.size());
        // Removes one pair of equal quotes: "22.04" in quotes becomes 22.04. The size test keeps a
        // lone quote from being counted as both the opening and the closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// An unreadable file gives the same empty string as an empty one; KytSystemEx_FillInfo uses that
// to try its second path.
std::string LoadText(const char* path)
{
    std::ifstream file(path);
    if (!file)
        return {};
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Cuts the text to the field and always terminates it. The length is stored in a uint8_t, so a
// field type used here must hold no more than 256 bytes of text with the terminator.
template <typename S> void SetText(S* field, const std::string& text)
{
    const size_t n = std::min(text.size(), sizeof(field->text) - 1);
    memcpy(field->text, text.data(), n);
    field->text[n] = '\0';
    field->length = static_cast<uint8_t>(n);
}

// ---- Slots ----

int SlotFree(KytSystem* system);
int SlotInit(KytSystem* system);
int SlotUninit(KytSystem* system);

int SlotGetInfo(KytSystem* /*system*/, KytSystemInfo* info)
{
    return KytSystemEx_FillInfo(info, nullptr);
}

int SlotEnumSurfaces(KytSystem* system, SurfaceDescriptor* surfaces, int maximum)
{
    return Enumerate(KytSystemEx_From(system), surfaces, maximum);
}

// This and the following input slots hand over the shared input state: the origin and scale of the
// captured surface, kept by SlotSetCaptureSurfaceId, and the deliver function that leads to
// KytSystemEx_InjectInputs.
int SlotMouseEvent(KytSystem* system, uint8_t buttons, uint16_t x, uint16_t y)
{
    return KytInjection_MouseEvent(&KytSystemEx_From(system)->input, buttons, x, y);
}

int SlotScrollEvent(KytSystem* system, uint8_t flags, int16_t horizontal, int16_t vertical)
{
    return KytInjection_ScrollEvent(&KytSystemEx_From(system)->input, flags, horizontal, vertical);
}

int SlotKeyboardEvent(KytSystem* system, uint8_t flags, uint16_t code)
{
    return KytInjection_KeyboardEvent(&KytSystemEx_From(system)->input, flags, code);
}

int SlotUnicodeEvent(KytSystem* system, uint8_t flags, const uint8_t* bytes, uint32_t size)
{
    return KytInjection_UnicodeEvent(&KytSystemEx_From(system)->input, flags, bytes, size);
}

int SlotToggleEvent(KytSystem* system, uint8_t flags, uint16_t states)
{
    return KytInjection_ToggleEvent(&KytSystemEx_From(system)->input, flags, states);
}

int SlotActionEvent(KytSystem* system, uint8_t flags, uint16_t action)
{
    KytSystemEx* self = KytSystemEx_From(system);
    // The secure attention request is not injected as keys; the registered callback decides what
    // to do with it, and its answer is returned.
    if (action == KYT_INPUT_ACTION_SECURE_ATTENTION) {
        return KytCallback_Call<KytSystemActionSasFn>(self->callbacks[KYT_SYSTEM_CB_ACTION_SAS], 1, system, flags,
                                                      action);
    }
    return KytInjection_ActionEvent(&self->input, flags, action);
}

int SlotSetCaptureSurfaceId(KytSystem* system, uint16_t id);

int SlotSetSurfaceId(KytSystem* system, uint16_t id)
{
    KytSystemEx* self = KytSystemEx_From(system);
    {
        // The lock covers just the store and is released before the update, which joins the
        // desktop thread. Passing false keeps the id stored here from being replaced by the
        // default surface.
        std::lock_guard<std::recursive_mutex> guard(self->lock);
        self->geometry.surfaceId = id;
    }
    return KytSystemEx_UpdateSurfaces(system, false);
}

uint16_t SlotGetCaptureSurfaceId(KytSystem* system)
{
    KytSystemEx* self = KytSystemEx_From(system);
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    return self->geometry.surfaceId;
}

// Moves capture and input to another surface. The back ends are unloaded, a fresh connection for
// input is opened, and geometry and input state are set from the chosen surface. The next SlotInit
// loads the back ends again.
int SlotSetCaptureSurfaceId(KytSystem* system, uint16_t id)
{
    KytSystemEx* self = KytSystemEx_From(system);
    // The desktop thread is stopped before the lock is taken: no lock is held while it is joined.
    StopDesktopThread(self);
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    SlotUninit(system);
    StopDesktopThread(self);

    Display* desktop = XOpenDisplay(self->displayName.c_str());
    // The new connection is published before the old one is closed, so the pointer never names a
    // closed connection. If the display could not be opened, null is stored, and
    // KytSystemEx_InjectInputs then injects without the pipe.
    Display* previous = self->inputDesktop.exchange(desktop);
    if (previous)
        XCloseDisplay(previous);
    KYT_LOG_D(TAG, "%s - desktop = %p", "KytSystemEx_SetCaptureSurfaceId", static_cast<void*>(desktop));

    self->geometry.surfaceId = id;
    // Records which layout the capture now belongs to; KytSystemEx_UpdateSurfaces raises the
    // counter with each new layout.
    self->capturedLayout = self->layoutCounter;
    memset(self->surfaces, 0, sizeof(self->surfaces));
    self->surfaceCount = Enumerate(self, self->surfaces, KYT_SURFACE_MAX);
    // The first entry stands in when the id matches no surface. The array was zeroed, so even with
    // no surface at all this points to a valid, empty descriptor.
    self->selected = &self->surfaces[0];
    for (int i = 0; i < self->surfaceCount; i++) {
        if (self->surfaces[i].index == id) {
            self->selected = &self->surfaces[i];
            break;
        }
    }
    float scale = KytX11_ScaleFactor(self->selected->dpiX);
    if (!(scale > 0.0f))
        scale = 1.0f; // a display without a DPI is taken at 100 %
    self->geometry.scale = scale;
    KytSizeRectFromEdgeRect(&self->geometry.logical, &self->selected->logical);
    KytSizeRectFromEdgeRect(&self->geometry.physical, &self->selected->physical);
    // Input uses the same origin and scale as the capture, so that positions the viewer sends fall
    // on the surface it sees.
    self->input.logicalLeft = self->selected->logical.left;
    self->input.logicalTop = self->selected->logical.top;
    self->input.scale = scale;
    // Input now goes through the pipe, so its reader runs from here on: the viewer's input is carried out even
    // before the first capture (whose Init would otherwise be the first to start the thread).
    if (desktop)
        StartDesktopThread(self);
    return 1;
}

// Only stores the flags; they take effect when the next SlotInit applies the visual effects.
void SlotSetPerformanceFlags(KytSystem* system, uint32_t flags)
{
    KytSystemEx_From(system)->performanceFlags = flags;
}

// Note the order: height comes before width here, while KytSurface_SetSize takes width first. The
// old surface and encode buffer are gone after this call even when the new ones cannot be made;
// the size is then 0 by 0 and the buffer null.
void SlotSetSurfaceDimensions(KytSystem* system, uint16_t height, uint16_t width)
{
    KytSystemEx* self = KytSystemEx_From(system);
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    KytSurface_Destroy(self->surface);
    free(self->encodeBlock);
    self->encodeBlock = nullptr;
    self->encodeBuffer = nullptr;
    self->encodeCapacity = 0;
    KytSurface_SetSize(self->surface, width, height);
    if (width == 0 || height == 0)
        return;
    if (KytSurface_Create(self->surface) != 1) {
        KYT_LOG_E(TAG, "KytSystemEx_SetSurfaceDimensions: no surface of %ux%u", width, height);
        KytSurface_SetSize(self->surface, 0, 0);
        return;
    }
    const uint32_t rgbSize = KytSurface_GetRgbSize(self->surface);
    // aligned_alloc wants a size that is a multiple of the alignment, so the sum is rounded up to
    // 16: a total of 100 gives 115 with its low four bits cleared, 112.
    const size_t blockSize = (static_cast<size_t>(rgbSize) + KYT_UPDATE_HEAD_ROOM + 15) & ~static_cast<size_t>(15);
    self->encodeBlock = static_cast<uint8_t*>(aligned_alloc(16, blockSize));
    if (!self->encodeBlock) {
        KYT_LOG_E(TAG, "KytSystemEx_SetSurfaceDimensions: no encode buffer of %zu bytes", blockSize);
        KytSurface_Destroy(self->surface);
        KytSurface_SetSize(self->surface, 0, 0);
        return;
    }
    // The usable buffer starts behind the head room, leaving space in front of the encoded data.
    // encodeBlock remains the pointer to free, and the capacity does not count the head room.
    self->encodeBuffer = self->encodeBlock + KYT_UPDATE_HEAD_ROOM;
    self->encodeCapacity = rgbSize;
}

// Passes true, so the default surface is chosen anew. The table uses this function for
// UpdateDesktop as well.
int SlotReadyForSurfaceUpdate(KytSystem* system)
{
    return KytSystemEx_UpdateSurfaces(system, true);
}

int SlotUpdateRefresh(KytSystem* /*system*/, const void* /*any*/)
{
    return 1;
}

int SlotUpdateSuppress(KytSystem* /*system*/, const void* /*any*/)
{
    return 1;
}

// The connection stays the object's own and is closed by the next surface change, so a caller must
// not close it or keep it across one.
void* SlotGetDesktop(KytSystem* system)
{
    return KytSystemEx_From(system)->inputDesktop.load();
}

bool SlotRegisterCallback(KytSystem* system, const char* name, KytCallbackFunction function, void* context)
{
    return KytCallback_Register(KytSystemEx_From(system)->callbacks, name, function, context);
}

int SlotInit(KytSystem* system)
{
    KytSystemEx* self = KytSystemEx_From(system);
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    // A second call changes nothing until SlotUninit has cleared the flag.
    if (self->initialised)
        return 1;
    KytApp* app = KytApp_Get();
    if (!app) {
        // KytApp_Get is paired with one KytApp_Release on every way out, including this one where
        // it gave no object.
        KytApp_Release();
        KYT_LOG_E(TAG, "KytSystemEx_Init: no application object");
        return -1;
    }
    KytSettings* settings = KytSettings_New(0, nullptr);
    if (!settings) {
        KytApp_Release();
        return -1;
    }
    const char* configFile = KytApp_GetConfigFile(app);
    if (configFile)
        KytSettings_LoadFile(settings, configFile); // a missing file leaves the defaults
    // The flags are rebuilt from the settings and the display. This has to precede the loading
    // below, because the back ends were created with a pointer to this geometry.
    self->geometry.flags = 0;
    if (!KytSettings_GetDxgiCaptureEnabled(settings))
        self->geometry.flags |= KYT_CAPTURE_FLAG_DXGI_DISABLED;
    if (!KytNt_IsDwmCompositionEnabledOn(self->displayName.c_str()))
        self->geometry.flags |= KYT_CAPTURE_FLAG_NO_COMPOSITION;

    // The returned record is kept so that SlotUninit can undo the change.
    self->visualEffects = KytSystemEx_ApplyVisualEffects(self->performanceFlags);
    StartDesktopThread(self);
    memset(self->surfaces, 0, sizeof(self->surfaces));
    self->surfaceCount = Enumerate(self, self->surfaces, KYT_SURFACE_MAX);
    // A selection made earlier points into the array that was just refilled, so it stays valid and
    // shows the new values.
    if (!self->selected)
        self->selected = &self->surfaces[0];

    for (int i = 0; i < self->captureApiCount; i++) {
        CaptureApi* api = self->captureApis[i];
        // A back end that fails to load is only marked inactive; initialisation succeeds even so.
        api->active = api->Load(api) == 1 ? 1 : 0;
        KYT_LOG_I(TAG, "Capture API: %s (Active: %d)", api->Describe(), api->active);
    }
    self->initialised = true;
    KytSettings_Free(settings);
    KytApp_Release();
    return 1;
}

// Also called on an object that was never initialised, from SlotSetCaptureSurfaceId and Release.
// It leaves the desktop thread running; stopping that is up to the caller.
int SlotUninit(KytSystem* system)
{
    KytSystemEx* self = KytSystemEx_From(system);
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    for (int i = 0; i < self->captureApiCount; i++)
        self->captureApis[i]->Unload(self->captureApis[i]);
    self->geometry.flags = 0;
    KytSystemEx_ResetCodec(self);
    KytSystemEx_RestoreVisualEffects(self->visualEffects);
    // Cleared so that a repeated call does not restore from the same record twice.
    self->visualEffects = nullptr;
    self->initialised = false;
    return 1;
}

// Takes apart a complete object as well as one KytSystemEx_New gave up on, hence the tests on each
// member. The thread goes first because it uses the events, the pipe, the injector and the input
// connection freed below.
void Release(KytSystemEx* self)
{
    StopDesktopThread(self);
    if (self->display)
        SlotUninit(&self->table);
    if (self->stopEvent)
        kyt_event_close(self->stopEvent);
    if (self->inputEvent)
        kyt_event_close(self->inputEvent);
    if (self->pipeRead >= 0)
        close(self->pipeRead);
    if (self->pipeWrite >= 0)
        close(self->pipeWrite);
    KytSystemEx_FreeCodec(self);
    for (int i = 0; i < self->captureApiCount; i++) {
        self->captureApis[i]->Destroy(self->captureApis[i]);
        self->captureApis[i] = nullptr;
    }
    if (self->surface)
        KytSurface_Free(self->surface);
    free(self->encodeBlock);
    if (Display* desktop = self->inputDesktop.exchange(nullptr))
        XCloseDisplay(desktop);
    // Only the object's own injector is freed; one passed to KytSystemEx_SetInjector belongs to
    // its caller.
    KytInjector_Free(self->ownInjector);
    if (self->display)
        XCloseDisplay(self->display);
    KytSystemEx* expected = self;
    // Exchanged only if it still names this object, so freeing an older object does not hide a
    // newer one.
    processObject.compare_exchange_strong(expected, nullptr);
    delete self;
}

int SlotFree(KytSystem* system)
{
    Release(KytSystemEx_From(system));
    return 0;
}

} // namespace

// ---- Enumeration pieces ----

uint16_t KytX11_MonitorDpi(const KytX11Monitor* monitor, int index)
{
    // DREX_DISPLAY_DPI overrides the measured value. A single number holds for every monitor, a
    // list goes by index: with "96,144" monitor 1 gets 144. An index past the list, text that is
    // no number, or a value outside 48 to 960 falls through to the measurement.
    if (const char* override = getenv("DREX_DISPLAY_DPI"); override && *override) {
        std::vector<long> values;
        std::istringstream list(override);
        std::string item;
        while (std::getline(list, item, ','))
            values.push_back(strtol(item.c_str(), nullptr, 10));
        long value = 0;
        if (values.size() == 1)
            value = values[0];
        else if (index >= 0 && static_cast<size_t>(index) < values.size())
            value = values[static_cast<size_t>(index)];
        if (value >= 48 && value <= 960)
            return static_cast<uint16_t>(value);
    }
    // Projectors and virtual displays often report no physical size; 96 means a scale of 100 %.
    if (!monitor || monitor->mmWidth <= 0 || monitor->width <= 0)
        return 96;
    // Pixels per inch, with 25.4 mm to the inch, rounded to steps of 24, a quarter of 96. For 2560
    // pixels on 600 mm the raw value is 108.4, which is 4.5 steps, rounded to 5, so 120 DPI or 125
    // %. Results under 96 are raised to 96.
    const double raw = monitor->width * 25.4 / monitor->mmWidth;
    const long stepped = std::lround(raw / 24.0) * 24;
    return static_cast<uint16_t>(std::clamp<long>(stepped, 96, 960));
}

float KytX11_ScaleFactor(uint16_t dpi)
{
    // Goes through whole percent, so the factor has at most two decimals: 120 DPI gives 1.25 and
    // 100 DPI gives 1.04. A DPI of 0 gives 0, which callers have to handle.
    return static_cast<float>(MulDiv(100, dpi, 96)) / 100.0f;
}

SurfaceDescriptor KytX11_MakeDescriptor(const KytX11Monitor* monitor, int index, uint16_t dpi)
{
    SurfaceDescriptor d{};
    d.size = KYT_SURFACE_DESCRIPTOR_SIZE;
    d.index = static_cast<uint16_t>(index);
    // Without a monitor only the size and index are set.
    if (!monitor)
        return d;
    d.flags = monitor->primary ? (KYT_SURFACE_FLAG_PRIMARY | KYT_SURFACE_FLAG_DEFAULT) : 0;
    d.rotation = monitor->rotation;
    d.physical.left = Clamp16(monitor->x);
    d.physical.top = Clamp16(monitor->y);
    // Right and bottom are exclusive edges. The sum is made in double so that it cannot overflow
    // before it is clamped.
    d.physical.right = Clamp16(static_cast<double>(monitor->x) + monitor->width);
    d.physical.bottom = Clamp16(static_cast<double>(monitor->y) + monitor->height);
    const float f = KytX11_ScaleFactor(dpi);
    if (f > 0.0f) {
        d.dpiX = dpi;
        d.dpiY = dpi;
        // Logical edges are the physical ones divided by the scale and cut toward zero: at 1.25 a
        // right edge of 2560 becomes 2048, and a left edge of -1921 becomes -1536.
        d.logical.left = Clamp16(std::trunc(d.physical.left / f));
        d.logical.top = Clamp16(std::trunc(d.physical.top / f));
        d.logical.right = Clamp16(std::trunc(d.physical.right / f));
        d.logical.bottom = Clamp16(std::trunc(d.physical.bottom / f));
        // The small addition makes up for a float product that lands just under a whole percent,
        // which the cast would otherwise cut to the number below.
        d.scaleX = d.scaleY = static_cast<uint16_t>(f * 100.0f + 0.0001f);
    }
    // Scaling can shrink a tiny surface to nothing, as with a width of 1 at 1.25, and a scale of 0
    // leaves the rectangle unset; the physical rectangle is used in both cases.
    if (d.logical.left == d.logical.right || d.logical.top == d.logical.bottom)
        d.logical = d.physical;
    return d;
}

void KytX11_MarkDefaultCandidate(SurfaceDescriptor* surfaces, int count, const KytEdgeRect* window)
{
    if (!surfaces || !window)
        return;
    int best = -1;
    int64_t bestArea = 0;
    // Looks for the largest overlap with the window. A window from 1800 to 2200, 500 high, over
    // monitors meeting at 1920 covers 60000 and 140000 pixels, so the second wins. On a tie the
    // earlier surface stays, and without overlap no flag is added.
    for (int i = 0; i < count; i++) {
        const KytEdgeRect& p = surfaces[i].physical;
        // 64 bits are needed: two full 16-bit extents multiply to more than an int can hold.
        const int64_t w = std::min<int64_t>(p.right, window->right) - std::max<int64_t>(p.left, window->left);
        const int64_t h = std::min<int64_t>(p.bottom, window->bottom) - std::max<int64_t>(p.top, window->top);
        if (w <= 0 || h <= 0)
            continue;
        if (w * h > bestArea) {
            bestArea = w * h;
            best = i;
        }
    }
    if (best >= 0)
        surfaces[best].flags |= KYT_SURFACE_FLAG_DEFAULT;
}

// ---- Object ----

KytSystem* KytSystemEx_New()
{
    auto* self = new (std::nothrow) KytSystemEx();
    if (!self)
        return nullptr;
    // 0 is a valid descriptor, so -1 marks the ends as not open in case Release runs before the
    // pipe exists.
    self->pipeRead = -1;
    self->pipeWrite = -1;
    KytSystem& t = self->table;
    t.Free = SlotFree;
    t.Init = SlotInit;
    t.Uninit = SlotUninit;
    t.GetInfo = SlotGetInfo;
    t.EnumSurfaces = SlotEnumSurfaces;
    t.MouseEvent = SlotMouseEvent;
    t.ScrollEvent = SlotScrollEvent;
    t.KeyboardEvent = SlotKeyboardEvent;
    t.UnicodeEvent = SlotUnicodeEvent;
    t.ToggleEvent = SlotToggleEvent;
    t.ActionEvent = SlotActionEvent;
    t.SetSurfaceId = SlotSetSurfaceId;
    t.GetCaptureSurfaceId = SlotGetCaptureSurfaceId;
    t.SetCaptureSurfaceId = SlotSetCaptureSurfaceId;
    t.CaptureEx = KytSystemEx_CaptureEx;
    t.IsCodecSupported = KytSystemEx_IsCodecSupported;
    t.SetCodecQualityMode = KytSystemEx_SetCodecQualityMode;
    t.SetCodecId = KytSystemEx_SetCodecId;
    t.SetCodecDef = KytSystemEx_SetCodecDef;
    t.SetPerformanceFlags = SlotSetPerformanceFlags;
    t.SetSurfaceDimensions = SlotSetSurfaceDimensions;
    t.GetGraphicsUpdate = KytSystemEx_GetGraphicsUpdate;
    t.ReadyForSurfaceUpdate = SlotReadyForSurfaceUpdate;
    t.UpdateRefresh = SlotUpdateRefresh;
    t.UpdateSuppress = SlotUpdateSuppress;
    t.GetDesktop = SlotGetDesktop;
    t.UpdateDesktop = SlotReadyForSurfaceUpdate;
    t.RegisterCallback = SlotRegisterCallback;

    KytCallback_Init(self->callbacks, CALLBACKS);
    self->geometry = CaptureGeometry{};
    self->geometry.scale = 1.0f;

    // Installed before the display is opened, because Xlib's default handler ends the process on a
    // protocol error, and a window destroyed between two queries is enough to raise one.
    KytX11_InstallErrorHandler();
    self->display = XOpenDisplay(nullptr);
    if (!self->display) {
        KYT_LOG_E(TAG, "KytSystemEx_New: cannot open the display");
        Release(self);
        return nullptr;
    }
    // The name of the connection just opened, so that the back ends, the injector and later
    // connections reach the same server.
    self->displayName = DisplayString(self->display);
    const char* displayName = self->displayName.c_str();
    // The back ends keep using the object's geometry through this pointer, so later changes to its
    // flags or scale need no extra call.
    self->captureApis[0] = KytDxgiCapture_New(&self->geometry, displayName);
    self->captureApis[1] = KytDx9Capture_New(&self->geometry, displayName);
    self->captureApis[2] = KytGdiCapture_New(&self->geometry, displayName);
    self->captureApiCount = 3;
    for (int i = 0; i < 3; i++) {
        if (!self->captureApis[i]) {
            // Only the entries made so far are destroyed.
            self->captureApiCount = i;
            Release(self);
            return nullptr;
        }
    }
    int fds[2] = {-1, -1};
    // The chain stops at the first failure, and the pipe comes last, so when it fails no
    // descriptors are left over; Release closes the events already made. O_NONBLOCK is what
    // DrainPipe and WriteRecords build on, and O_CLOEXEC keeps the pipe out of started programs.
    if (!KytSystemEx_CreateCodec(self) || !(self->stopEvent = kyt_event_create(true, false)) ||
        !(self->inputEvent = kyt_event_create(false, false)) || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        Release(self);
        return nullptr;
    }
    self->pipeRead = fds[0];
    self->pipeWrite = fds[1];
    self->surface = KytSurface_New();
    if (!self->surface) {
        Release(self);
        return nullptr;
    }
    // A missing injector does not fail the construction; the places that inject test for null.
    self->ownInjector = KytInjector_NewXTest(displayName);
    self->injector = self->ownInjector;
    self->input.injector = self->injector;
    self->input.scale = 1.0f;
    self->input.deliver = DeliverThroughObject;
    self->input.deliverContext = &self->table;
    // Published last, when each member is in place. A later object takes over the entry.
    processObject.store(self);
    return &self->table;
}

KytSystem* KytSystemEx_Get()
{
    KytSystemEx* self = processObject.load();
    return self ? &self->table : nullptr;
}

// Null brings back the object's own injector. The one passed in is not taken over, so it must
// outlive its use here.
void KytSystemEx_SetInjector(KytSystem* system, KytInjector* injector)
{
    if (!system)
        return;
    KytSystemEx* self = KytSystemEx_From(system);
    self->injector = injector ? injector : self->ownInjector;
    self->input.injector = self->injector;
}

void KytSystemEx_InjectInputs(KytSystem* system, const KytOsInput* inputs, uint32_t count)
{
    if (!system || !inputs || count == 0)
        return;
    KytSystemEx* self = KytSystemEx_From(system);
    // Without an input connection there is no queue to serve, so the inputs are injected at once
    // on the calling thread.
    if (!self->inputDesktop.load()) {
        if (self->injector)
            self->injector->Inject(inputs, count);
        return;
    }
    // Writes of at most PIPE_BUF bytes are whole or nothing, so records never arrive cut; a batch goes in as few
    // such writes as it takes.
    constexpr uint32_t PER_WRITE = PIPE_BUF / sizeof(InputRecord);
    std::vector<InputRecord> records(std::min(count, PER_WRITE));
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min(count - done, PER_WRITE);
        for (uint32_t i = 0; i < n; i++) {
            // The buffer is reused for each batch, so the record is cleared before it is filled.
            records[i] = InputRecord{};
            records[i].kind = KYT_INPUT_RECORD_INJECT;
            records[i].input = inputs[done + i];
        }
        const ssize_t written = WriteRecords(self, records.data(), n * sizeof(InputRecord));
        // The rest is given up after a failed write, since sending later batches would leave a gap
        // in the middle. Batches already written stay queued.
        if (written != static_cast<ssize_t>(n * sizeof(InputRecord))) {
            KYT_LOG_W(TAG, "KytSystemEx_InjectInputs: %u input(s) lost (%s)", count - done,
                      written < 0 ? strerror(errno) : "short write");
            break;
        }
        done += n;
    }
    // Wakes the reader once for all batches, also after a failure, so that what did get into the
    // pipe is carried out.
    kyt_event_set(self->inputEvent);
}

// Announces a new layout: lists the surfaces, picks one, rebuilds buffers and capture for it, then
// tells the callback. SlotSetCaptureSurfaceId starts the desktop thread again if it can open the
// display.
int KytSystemEx_UpdateSurfaces(KytSystem* system, bool chooseDefault)
{
    if (!system)
        return -1;
    KytSystemEx* self = KytSystemEx_From(system);
    StopDesktopThread(self); // before the lock: the switch below stops it anyway
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    self->layoutCounter++;
    SurfaceChangeMessage message{};
    message.one = 1;
    message.layout = self->layoutCounter;
    const int count = Enumerate(self, message.surfaces, KYT_SURFACE_MAX);
    message.count = static_cast<uint8_t>(count);
    if (chooseDefault) {
        // A negative answer means no default was found; the current id is then kept.
        const int id = KytSurfaceManager_GetDefaultSurfaceId(message.surfaces, count);
        if (id >= 0)
            self->geometry.surfaceId = static_cast<uint16_t>(id);
    }
    const uint16_t id = self->geometry.surfaceId;
    if (count > 0) {
        // An id beyond the list, for example after a monitor was unplugged, falls back to the
        // first surface. With no surface the width and height stay 0, and SlotSetSurfaceDimensions
        // then only frees the buffers.
        SurfaceDescriptor& chosen = message.surfaces[id < count ? id : 0];
        chosen.flags |= KYT_SURFACE_FLAG_SELECTED;
        message.width = KytEdgeRect_GetWidth(&chosen.logical);
        message.height = KytEdgeRect_GetHeight(&chosen.logical);
    }
    SlotSetSurfaceDimensions(system, message.height, message.width);
    SlotSetCaptureSurfaceId(system, id);
    // Called when buffers and geometry already match the message. The lock is still held, but it
    // is recursive, so the callback can read values such as KytSystemEx_GetScale on the same
    // thread.
    KytCallback_Call<KytSystemSurfaceChangeFn>(self->callbacks[KYT_SYSTEM_CB_SURFACE_CHANGE], 0, system, &message);
    return 1;
}

float KytSystemEx_GetScale(KytSystem* system)
{
    if (!system)
        return 1.0f;
    KytSystemEx* self = KytSystemEx_From(system);
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    return self->geometry.scale;
}

// ---- Operating-system description ----

uint32_t KytSystemEx_ParseReleaseId(const char* text)
{
    if (!text)
        return 0;
    while (*text == ' ' || *text == '\t')
        text++;
    // Reads the leading digits after blanks: "22.04" gives 22, "rolling" gives 0. A number above
    // UINT32_MAX also gives 0; the test after each digit keeps the 64-bit value itself from
    // overflowing.
    uint64_t value = 0;
    bool any = false;
    for (; *text >= '0' && *text <= '9'; text++) {
        any = true;
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > UINT32_MAX)
            return 0;
    }
    return any ? static_cast<uint32_t>(value) : 0;
}

int KytSystemEx_FillInfo(KytSystemInfo* info, const char* osReleasePath)
{
    // The caller states the wanted kind in type; another kind is answered with 0 and left
    // untouched. Failures return -1 before the first field is written, so the record is never half
    // filled.
    if (!info || info->type != KYT_SYSTEM_INFO_OS)
        return 0;
    utsname names{};
    if (uname(&names) != 0)
        return -1;
    KytSystemInfo local{};
    if (KytProto_GetLocalSystemInfo(&local, osReleasePath) != 1)
        return -1;
    // The second standard place is tried only when the caller gave no path; a given file that is
    // empty or missing leaves the values below empty.
    std::string osRelease = osReleasePath ? LoadText(osReleasePath) : LoadText("/etc/os-release");
    if (!osReleasePath && osRelease.empty())
        osRelease = LoadText("/usr/lib/os-release");

    // Flags are added to those the caller set, and from the local record only the text flag is
    // carried over.
    info->flags |= KYT_SYSTEM_INFO_FLAG_EXTENDED | (local.flags & KYT_SYSTEM_INFO_FLAG_TEXT);
    info->family = local.family;
    info->familyDetail = 2;
    info->versionMajor = local.versionMajor;
    info->versionMinor = local.versionMinor;
    info->reserved = 0;
    info->build = local.build;
    info->productName = local.productName;
    info->kernelName = local.kernelName;
    info->machine = local.machine;
    info->kernelRelease = local.kernelRelease;
    info->kernelVersion = local.kernelVersion;
    info->productType |= 1; // a workstation
    info->updateBuildRevision = 0;
    info->releaseId = KytSystemEx_ParseReleaseId(OsReleaseValue(osRelease, "VERSION_ID").c_str());
    info->servicePackMajor = 0;
    info->servicePackMinor = 0;
    // Distributions without variants have no VARIANT_ID, so the plain ID serves as the edition.
    std::string edition = OsReleaseValue(osRelease, "VARIANT_ID");
    if (edition.empty())
        edition = OsReleaseValue(osRelease, "ID");
    SetText(&info->editionId, edition);
    info->extendedProductName = local.productName;
    return 1;
}

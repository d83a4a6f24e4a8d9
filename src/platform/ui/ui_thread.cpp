/*
 * Gives one thread the role of UI thread and carries work from other threads to it. Messages,
 * blocking requests and wake-ups become Qt events for a single dispatcher object. Short closures
 * wait in a separate list, which the event loop and blocking UI-thread waits both drain. A
 * blocking request is shared between its waiting caller and its queued event, and the first answer
 * given to it stands, whether from the closure, a cancelled scope or shutdown. Posting works only
 * between Initialize and Shutdown, and the dispatcher pointer, read under the global lock, decides
 * that.
 */
#include "platform/ui/seam_internal.h"

#include "utils/log.h"

#include <QApplication>
#include <QScreen>
#include <QStyleFactory>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace kyt::win {

// A worker's group of blocking requests.
struct UiScope {
    // Guards cancelled and pending, so a cancel and a new request see each other in one order or
    // the other.
    std::mutex lock;
    bool cancelled = false;
    std::vector<std::shared_ptr<struct UiRequest>> pending; // queued, not yet running
};

// Held by shared_ptr from the waiting caller, the queued event and the scope's list, so whichever
// finishes last frees it.
struct UiRequest {
    // Cleared when the scope is cancelled while the request is queued: the scope may be freed once its callers
    // have their answers, before the queued event comes up.
    std::atomic<UiScope*> scope{nullptr};
    HWND owner = nullptr;
    std::function<int()> fn;
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;
    int result = DIALOG_RESULT_FAILED;

    // The first answer wins and later ones are dropped. If a cancel has answered -1 and the
    // closure then returns 1, the caller still gets -1.
    void Finish(int r)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (done)
            return;
        result = r;
        done = true;
        cv.notify_all();
    }
};

namespace detail {
namespace {

constexpr QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::User + 0x4B1);
constexpr QEvent::Type kRequestEvent = static_cast<QEvent::Type>(QEvent::User + 0x4B2);
constexpr QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::User + 0x4B3);

// Carries the four message values until delivery. Qt owns a posted event and deletes it once
// handled.
struct MessageEvent : QEvent {
    MessageEvent(HWND h, UINT m, WPARAM w, LPARAM l) : QEvent(kMessageEvent), hwnd(h), msg(m), wParam(w), lParam(l) {}
    HWND hwnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

struct RequestEvent : QEvent {
    explicit RequestEvent(std::shared_ptr<UiRequest> r) : QEvent(kRequestEvent), request(std::move(r)) {}
    std::shared_ptr<UiRequest> request;
};

void RunRequest(const std::shared_ptr<UiRequest>& req);
// True only while Shutdown runs; requests that come up meanwhile are answered with failure instead
// of being run.
bool g_shuttingDown = false; // UI thread

// The UI thread's one queue: every post is an event to this object, so the
// order of posts from all threads is kept.
class Dispatcher : public QObject {
public:
    bool event(QEvent* e) override
    {
        if (e->type() == kMessageEvent) {
            auto* m = static_cast<MessageEvent*>(e);
            HandleMessageEvent(m->hwnd, m->msg, m->wParam, m->lParam);
            return true;
        }
        if (e->type() == kRequestEvent) {
            if (g_shuttingDown)
                static_cast<RequestEvent*>(e)->request->Finish(DIALOG_RESULT_FAILED); // nothing is shown any more
            else
                RunRequest(static_cast<RequestEvent*>(e)->request);
            return true;
        }
        // One wake-up drains the whole list, so wake-ups queued behind it may find nothing to do,
        // which is harmless.
        if (e->type() == kWakeEvent) {
            DrainMarshal();
            return true;
        }
        return QObject::event(e);
    }
};

// State shared with other threads; the lock guards it and is never held
// across a wait or a call out.
std::mutex g_lock;
// Null before Initialize and after Shutdown; posts from any thread fail while it is null.
Dispatcher* g_dispatcher = nullptr;
std::atomic<std::thread::id> g_uiThread{}; // empty while no dispatcher runs; read without the lock
bool g_ownsApp = false;
// Kept apart from Qt's event queue so that UiWaitUntil can run these closures without dispatching
// messages or requests.
std::deque<std::function<void()>> g_marshal;
std::condition_variable g_marshalCv; // UI-thread waits sleep on it
std::atomic<uint32_t> g_watchdogMs{2000};
QApplication* g_app = nullptr;
// QApplication keeps referring to argc and argv for its whole life, so the substitutes need static
// storage.
int g_fakeArgc = 1;
char g_fakeArg0[] = "drexkyt";
char* g_fakeArgv[] = {g_fakeArg0, nullptr};

// The scope of the closure now running on this thread, or null. Whoever sets it puts the old value
// back, because closures can nest.
thread_local UiScope* t_scope = nullptr;

// Takes ownership of the event in either case. Posting happens under the lock, so Shutdown cannot
// withdraw and delete the dispatcher between the check and the post.
bool PostToDispatcher(QEvent* e, Qt::EventPriority priority = Qt::NormalEventPriority)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_dispatcher) {
        delete e;
        return false;
    }
    QCoreApplication::postEvent(g_dispatcher, e, priority);
    return true;
}

void RunRequest(const std::shared_ptr<UiRequest>& req)
{
    {
        std::lock_guard<std::mutex> guard(req->lock);
        if (req->done)
            return; // answered already (its scope was cancelled)
    }
    if (UiScope* scope = req->scope.load()) {
        bool cancelled = false;
        {
            std::lock_guard<std::mutex> guard(scope->lock);
            auto& p = scope->pending;
            // Once off the list, the request is no longer answered by a cancel directly. A cancel
            // then reaches it through the scope's flag and by ending its dialog loops.
            p.erase(std::remove(p.begin(), p.end(), req), p.end());
            cancelled = scope->cancelled;
        }
        if (cancelled) {
            req->Finish(DIALOG_RESULT_FAILED); // usually answered by the cancel already
            return;
        }
    }
    {
        // A cancel on another thread may have cleared the request's scope since the first check,
        // which skips the block above. The answer it gave is seen here.
        std::lock_guard<std::mutex> guard(req->lock);
        if (req->done)
            return;
    }
    // The owner window may have been destroyed while the request was queued.
    if (req->owner && !IsLive(req->owner)) {
        req->Finish(DIALOG_RESULT_FAILED);
        return;
    }
    // The closure may run a message loop that starts another request, so the outer scope is
    // restored afterwards.
    UiScope* saved = t_scope;
    UiScope* scope = req->scope.load();
    t_scope = scope;
    int r = DIALOG_RESULT_FAILED;
    // An exception must not escape into Qt's event delivery, and the caller would wait forever
    // without an answer.
    try {
        r = req->fn();
    } catch (...) {
        KYT_LOG_E(TAG, "RunOnUiThread: the closure threw");
        r = DIALOG_RESULT_FAILED;
    }
    t_scope = saved;
    // A cancel during the closure overrides its result. The scope is read before Finish, because
    // the released caller may let it be freed.
    if (scope && UiScope_IsCancelled(scope))
        r = DIALOG_RESULT_FAILED;
    req->Finish(r);
}

} // namespace

bool PostEventToUi(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // A quit comes after what is queued at the time, as on Windows.
    return PostToDispatcher(new MessageEvent(hwnd, msg, wParam, lParam),
                            msg == WM_QUIT ? Qt::LowEventPriority : Qt::NormalEventPriority);
}

UiScope* CurrentScope()
{
    return t_scope;
}

// Sends the primary screen's size whichever screen changed, to windows that are neither children
// nor message-only. For 1920 by 1080 the low word of lParam is 1920 and the high word 1080.
void PostDisplayChange()
{
    const QScreen* primary = QGuiApplication::primaryScreen();
    const QSize size = primary ? primary->geometry().size() : QSize();
    for (const RecordPtr& rec : AllRecords())
        if (!(rec->style & WS_CHILD) && !rec->messageOnly)
            PostEventToUi(rec->handle, WM_DISPLAYCHANGE, 32, MAKELPARAM(size.width(), size.height()));
}

// Runs closures in posting order and returns how many ran. Each is taken out under the lock but
// called without it, so a closure may post more, and those run in the same drain.
int DrainMarshal()
{
    int ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (g_marshal.empty())
                return ran;
            fn = std::move(g_marshal.front());
            g_marshal.pop_front();
        }
        fn();
        ++ran;
    }
}

} // namespace detail

using namespace detail;

namespace {

QtMessageHandler g_previousMessageHandler = nullptr;

void OnQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Qt's xcb platform says this just before it calls exit(1).
    if (message.startsWith(QLatin1String("The X11 connection broke"))) {
        // The length passed to write leaves out the terminating zero.
        static const char line[] = "DrexKyt: the X display went away; the application ends.\n";
        ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
        (void)written;
        // Unlike exit, this runs no exit handlers or static destructors, which other threads could
        // still be depending on.
        _exit(1);
    }
    if (g_previousMessageHandler)
        g_previousMessageHandler(type, context, message);
}

} // namespace

void EndOnDisplayLoss()
{
    // A second installation would save OnQtMessage as its own previous handler, and forwarding a
    // message would then recurse without end.
    static std::once_flag once;
    std::call_once(once, [] { g_previousMessageHandler = qInstallMessageHandler(OnQtMessage); });
}

int Initialize(int* argc, char** argv)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // A repeated call answers 1 on the UI thread and -1 on any other.
        if (g_dispatcher)
            return g_uiThread == std::this_thread::get_id() ? 1 : -1;
    }
    if (!QCoreApplication::instance()) {
        // Sizes are device pixels: the toolkit scales by DPI itself.
        setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
        if (!argc || !argv) {
            argc = &g_fakeArgc;
            argv = g_fakeArgv;
        }
        g_app = new QApplication(*argc, argv);
        g_ownsApp = true;
        if (QStyle* style = NewKytStyle())
            QApplication::setStyle(style);
    } else if (QCoreApplication::instance()->thread() != QThread::currentThread()) {
        KYT_LOG_E(TAG, "Initialize: the QApplication belongs to another thread");
        return -1;
    }
    // Closing the last window must not make Qt end the application by itself.
    QApplication::setQuitOnLastWindowClosed(false);
    // Created on this thread, because Qt delivers posted events on the thread the receiver belongs
    // to.
    auto* dispatcher = new Dispatcher();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_dispatcher = dispatcher;
        g_uiThread = std::this_thread::get_id();
    }
    // Screens coming, going or changing size are WM_DISPLAYCHANGE to every top-level window.
    auto* app = static_cast<QGuiApplication*>(QCoreApplication::instance());
    // With the dispatcher as context object, these connections disappear when Shutdown deletes it,
    // even if an adopted QApplication lives on.
    auto watch = [dispatcher](QScreen* screen) {
        QObject::connect(screen, &QScreen::geometryChanged, dispatcher, [] { PostDisplayChange(); });
    };
    for (QScreen* screen : QGuiApplication::screens())
        watch(screen);
    // A screen plugged in later needs its own geometry connection as well as the notice of its
    // arrival.
    QObject::connect(app, &QGuiApplication::screenAdded, dispatcher, [watch](QScreen* screen) {
        watch(screen);
        PostDisplayChange();
    });
    QObject::connect(app, &QGuiApplication::screenRemoved, dispatcher, [] { PostDisplayChange(); });
    RegisterToolTipClass();
    RegisterControlClasses();
    return 1;
}

void Shutdown()
{
    if (!IsUiThread())
        return;
    // Set before the windows go, so that a request delivered during the teardown shows nothing.
    g_shuttingDown = true;
    ClearRegistry();
    ClearMenus();
    ClearTrayIcons();
    DrainMarshal();
    Dispatcher* d = nullptr;
    {
        // From here on new posts fail, so what is already queued can be emptied for good.
        std::lock_guard<std::mutex> guard(g_lock);
        d = g_dispatcher;
        g_dispatcher = nullptr;
    }
    // Requests and marshalled calls still queued answer at once.
    QCoreApplication::sendPostedEvents(d);
    // Catches closures that are still listed without a wake-up event to run them.
    DrainMarshal();
    // Objects marked with deleteLater are destroyed here, while the QApplication still exists.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    delete d;
    {
        // Cleared only after the drains, so that closures run by them still see themselves on the
        // UI thread.
        std::lock_guard<std::mutex> guard(g_lock);
        g_uiThread = std::thread::id();
    }
    g_marshalCv.notify_all();
    g_shuttingDown = false;
    ResetLoops();
    // An adopted QApplication is left to its owner.
    if (g_ownsApp) {
        delete g_app;
        g_app = nullptr;
        g_ownsApp = false;
    }
}

bool IsUiThread()
{
    const std::thread::id ui = g_uiThread.load();
    return ui != std::thread::id() && ui == std::this_thread::get_id();
}

UiScope* UiScope_New()
{
    return new UiScope();
}

// Marks the scope, answers its queued requests, then ends its running dialogs. The flag is set
// first, so a closure that returns because its dialog ended also answers -1.
void UiScope_Cancel(UiScope* scope)
{
    if (!scope)
        return;
    std::vector<std::shared_ptr<UiRequest>> queued;
    {
        std::lock_guard<std::mutex> guard(scope->lock);
        scope->cancelled = true;
        // Taken out under the lock and answered after it is released, so the scope's lock is never
        // held while a request's lock is taken.
        queued.swap(scope->pending);
    }
    for (auto& req : queued) {
        // Must come before Finish: the answer releases the caller, the scope may then be freed,
        // and the event still queued must not reach it.
        req->scope = nullptr;
        req->Finish(DIALOG_RESULT_FAILED);
    }
    if (IsUiThread()) {
        for (LoopFrame* frame : LoopStack())
            if (frame->dialog && frame->scope == scope)
                EndLoop(frame, DIALOG_RESULT_FAILED, 0);
    } else {
        // The loop stack belongs to the UI thread. The closure only compares the scope's address
        // and does not read through it.
        PostToUiThread([scope] {
            for (LoopFrame* frame : LoopStack())
                if (frame->dialog && frame->scope == scope)
                    EndLoop(frame, DIALOG_RESULT_FAILED, 0);
        });
    }
}

bool UiScope_IsCancelled(const UiScope* scope)
{
    // No scope counts as one that is never cancelled.
    if (!scope)
        return false;
    auto* s = const_cast<UiScope*>(scope);
    std::lock_guard<std::mutex> guard(s->lock);
    return s->cancelled;
}

void UiScope_Free(UiScope* scope)
{
    delete scope;
}

// On the UI thread the closure runs directly, since waiting there would block the very thread that
// has to run it. Elsewhere the request is listed in its scope, posted, and waited for.
int RunOnUiThread(UiScope* scope, HWND owner, std::function<int()> fn)
{
    if (!fn || UiScope_IsCancelled(scope))
        return DIALOG_RESULT_FAILED;
    if (IsUiThread()) {
        if (owner && !IsLive(owner))
            return DIALOG_RESULT_FAILED;
        UiScope* saved = t_scope;
        t_scope = scope;
        int r = DIALOG_RESULT_FAILED;
        try {
            r = fn();
        } catch (...) {
            KYT_LOG_E(TAG, "RunOnUiThread: the closure threw");
        }
        t_scope = saved;
        return UiScope_IsCancelled(scope) ? DIALOG_RESULT_FAILED : r;
    }
    auto req = std::make_shared<UiRequest>();
    req->scope = scope;
    req->owner = owner;
    req->fn = std::move(fn);
    if (scope) {
        // The flag is checked again under the lock that guards the list. Either this sees the
        // cancel, or the cancel finds the request and answers it.
        std::lock_guard<std::mutex> guard(scope->lock);
        if (scope->cancelled)
            return DIALOG_RESULT_FAILED;
        scope->pending.push_back(req);
    }
    if (!PostToDispatcher(new RequestEvent(req))) {
        // No event will run this request, so it must not stay in the scope's list.
        if (scope) {
            std::lock_guard<std::mutex> guard(scope->lock);
            auto& p = scope->pending;
            p.erase(std::remove(p.begin(), p.end(), req), p.end());
        }
        return DIALOG_RESULT_FAILED;
    }
    std::unique_lock<std::mutex> lock(req->lock);
    // The answer may arrive before the wait begins; the condition on done then returns at once.
    req->cv.wait(lock, [&] { return req->done; });
    return req->result;
}

bool PostToUiThread(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_dispatcher)
            return false;
        g_marshal.push_back(std::move(fn));
    }
    // The UI thread can be idle in two ways: this wakes a UiWaitUntil, and the event below wakes
    // the Qt event loop.
    g_marshalCv.notify_all();
    return PostToDispatcher(new QEvent(kWakeEvent));
}

bool CallOnUiThread(std::function<void()> fn)
{
    if (IsUiThread()) {
        fn();
        return true;
    }
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared, because the closure still holds the lock and notifies as the caller wakes, and the
    // caller may return before the closure has let go.
    auto done = std::make_shared<Done>();
    const bool queued = PostToUiThread([fn = std::move(fn), done] {
        fn();
        std::lock_guard<std::mutex> guard(done->lock);
        done->done = true;
        done->cv.notify_all();
    });
    if (!queued)
        return false;
    std::unique_lock<std::mutex> lock(done->lock);
    // Shutdown drains the queue, so every queued call runs.
    done->cv.wait(lock, [&] { return done->done; });
    return true;
}

// Nothing signals a change in what done() tests, so it is asked again after each drain and at
// least about every 10 ms. It is asked before the time check, so a limit of 0 still gives one
// drain and one test. With a limit of 25 and idle waits, the tests fall near 0, 10, 20 and 30 ms,
// and the last one returns false.
bool UiWaitUntil(const std::function<bool()>& done, uint32_t timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    bool warned = false;
    for (;;) {
        DrainMarshal();
        if (done())
            return true;
        const auto elapsed =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        if (timeoutMs != UINT32_MAX && elapsed >= timeoutMs)
            return false;
        // Logged at most once per call, however long the wait goes on.
        if (!warned && elapsed >= g_watchdogMs.load()) {
            size_t queued = 0;
            {
                std::lock_guard<std::mutex> guard(g_lock);
                queued = g_marshal.size();
            }
            KYT_LOG_W(TAG, "UI thread waiting for %llu ms; %zu marshalled calls queued",
                      static_cast<unsigned long long>(elapsed), queued);
            warned = true;
        }
        std::unique_lock<std::mutex> lock(g_lock);
        // The condition is tested under the lock, so a closure queued since the drain is noticed
        // without sleeping.
        g_marshalCv.wait_for(lock, std::chrono::milliseconds(10), [] { return !g_marshal.empty(); });
    }
}

void SetUiWaitWatchdogMs(uint32_t ms)
{
    // Read anew on each pass of UiWaitUntil, so a wait in progress that has not warned yet follows
    // the new value.
    g_watchdogMs.store(ms);
}

} // namespace kyt::win

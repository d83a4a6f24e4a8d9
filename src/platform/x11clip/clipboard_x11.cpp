/*
 * Bridges the X CLIPBOARD selection and a clipboard channel in both directions, on one companion
 * thread with its own X connection. When another X client takes the selection, its targets are
 * announced to the peer as formats, and bytes are read from X only once the peer asks. When the
 * peer announces formats, an unmapped window takes the selection, and a paste by an X client
 * becomes a data request to the peer. Both fetches block the thread: X events met while waiting
 * for X are queued for later, and the channel is still served while the peer is awaited.
 */
#include "platform/x11clip/clipboard_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

#include "channel/access.h"
#include "utils/log.h"

namespace {

constexpr const char* TAG = "KytClipboard";
constexpr size_t MAX_CHUNK = 256 * 1024;                 // larger replies to X clients go by INCR
constexpr auto TRANSFER_IDLE = std::chrono::seconds(30); // an INCR reader that stops reading is dropped

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// How the bytes of a format differ between the wire and the X selection.
enum class Conv { Raw, Utf16, Ansi, Dib, Html };

struct Announced { // a format this end announced, and the X target it is read from
    // The id told to the peer: a standard KYT_CF_* number, or KYT_CLIPBOARD_REGISTERED_BASE plus
    // an atom of this display. The peer names the format by it in a data request.
    uint32_t id;
    std::string name;
    Atom target;
    Conv conv;
};

struct Offered { // an X target this end offers for the peer's formats
    Atom target;
    // The property type written with the reply. It can differ from the target: TEXT is answered
    // with type STRING.
    Atom type;
    // The peer's own number for the format, sent back to it when an X client wants the data.
    uint32_t remoteId;
    Conv conv;
};

struct Transfer { // an INCR reply to an X client in progress
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<Bytes> data;
    // Bytes written so far. Reaching the end of the data does not finish the transfer; the empty
    // piece written after it does.
    size_t offset;
    Clock::time_point last;
};

// ---- X error handling: errors on the companions' connections (a requestor window gone) are expected ----

std::mutex g_displaysLock;
// The X error handler is one per process, so this set tells the companions' connections from all
// others, whose errors go on to the handler installed before. The lock covers several companions,
// each with its own thread.
std::set<Display*> g_displays;
XErrorHandler g_previousHandler = nullptr;
std::once_flag g_handlerOnce;

// Xlib's default handler ends the process, so without this a client that closes its window in the
// middle of a paste would take the program down. Xlib ignores the returned value.
int OnXError(Display* display, XErrorEvent* error)
{
    {
        std::lock_guard<std::mutex> guard(g_displaysLock);
        if (g_displays.count(display)) {
            KYT_LOG_D(TAG, "X error %d (request %d) ignored", error->error_code, error->request_code);
            return 0;
        }
    }
    return g_previousHandler ? g_previousHandler(display, error) : 0;
}

// ---- Conversions between the wire and X ----

void PutUtf8(std::string& out, uint32_t c)
{
    // The limits are the first values that no longer fit 7, 11 and 16 payload bits. U+20AC takes
    // the three-byte branch: 0xE0 | 0x02, 0x80 | 0x02, 0x80 | 0x2C, which is E2 82 AC.
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// UTF-8 to UTF-16LE with a terminating NUL; malformed sequences become U+FFFD.
Bytes Utf8ToUtf16(const Bytes& in)
{
    Bytes out;
    // Enough for the worst case: no input byte yields more than two output bytes (an ASCII or
    // malformed byte gives one unit, four bytes give a surrogate pair), and two more hold the
    // terminator.
    out.reserve(in.size() * 2 + 2);
    auto put = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    size_t i = 0;
    while (i < in.size()) {
        const uint8_t b = in[i];
        // A stray continuation byte or a lead byte of 0xF8 and above matches no branch below, so
        // it keeps this replacement character and a length of 1.
        uint32_t c = 0xFFFD;
        size_t n = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
        }
        if (n > 1) {
            bool ok = i + n <= in.size();
            // The shift leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for a length
            // of 2, 3 or 4. For E2 82 AC, v goes 0x02, 0x82, 0x20AC.
            uint32_t v = b & (0x7F >> n);
            for (size_t k = 1; ok && k < n; ++k) {
                if ((in[i + k] & 0xC0) != 0x80)
                    ok = false;
                else
                    v = (v << 6) | (in[i + k] & 0x3F);
            }
            // The smallest value each length may encode. Overlong forms are refused by it: C0 80
            // gives v = 0, below 0x80, and so does not pass as a NUL.
            static const uint32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
            if (ok && v >= MIN[n] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
                c = v;
            } else {
                // Only the lead byte is skipped, so valid text after a broken sequence is kept: E2
                // 41 gives U+FFFD and then "A".
                n = 1;
            }
        }
        if (c == 0)
            break; // the text ends at a NUL
        // Values above the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is 0xF600;
        // its upper ten bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            put(0xD800 | (c >> 10));
            put(0xDC00 | (c & 0x3FF));
        } else {
            put(c);
        }
        i += n;
    }
    put(0);
    return out;
}

// UTF-16LE up to its NUL (or end) to UTF-8; unpaired surrogates become U+FFFD.
Bytes Utf16ToUtf8(const Bytes& in)
{
    // No NUL is added at the end: the length of an X property already bounds its text.
    std::string out;
    out.reserve(in.size());
    // An odd last byte is not a whole unit and is dropped.
    const size_t units = in.size() / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = in[2 * i] | (in[2 * i + 1] << 8);
        if (c == 0)
            break;
        // A high surrogate needs a unit after it. One at the very end fails this test and falls to
        // the branch below, which replaces it. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            const uint32_t d = in[2 * i + 2] | (in[2 * i + 3] << 8);
            if (d >= 0xDC00 && d <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00);
                ++i;
            } else {
                // i is not moved on here, so the second unit is decoded by itself in the next
                // round and an ordinary character after a lone high surrogate survives.
                c = 0xFFFD;
            }
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        PutUtf8(out, c);
    }
    return Bytes(out.begin(), out.end());
}

// The caller makes sure that at + 4 bytes exist. The top byte is widened first because shifting it
// by 24 as an int could run into the sign bit.
uint32_t Le32(const Bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

uint16_t Le16(const Bytes& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

void PutLe32(Bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A device-independent bitmap with its BMP file header in front.
bool DibToBmp(const Bytes& dib, Bytes* out)
{
    if (dib.size() < 12)
        return false;
    // A DIB starts with the size of its own header, which tells its kind: 12 for the old core
    // header, 40 or more for the later ones. Sizes from 13 to 39 are refused below.
    const uint32_t header = Le32(dib, 0);
    if (header < 12 || header > dib.size())
        return false;
    uint64_t palette = 0;
    uint64_t masks = 0;
    // The core header has its bit count at offset 10 and palette entries of 3 bytes, against
    // offset 14 and 4 bytes in the later headers.
    if (header == 12) {
        const uint16_t bits = Le16(dib, 10);
        palette = bits <= 8 ? (uint64_t{1} << bits) * 3 : 0;
    } else if (header >= 40) {
        const uint16_t bits = Le16(dib, 14);
        const uint32_t compression = Le32(dib, 16);
        const uint32_t used = Le32(dib, 32);
        // A colour count of 0 means the full palette for depths up to 8 bits and none above. The
        // product is taken in 64 bits, so a huge count in the data cannot wrap.
        palette = (used ? used : (bits <= 8 ? (uint32_t{1} << bits) : 0)) * uint64_t{4};
        // With a 40-byte header the colour masks follow the header: three of 4 bytes for
        // compression 3, four for compression 6. Larger headers hold their masks inside and need
        // no addition.
        if (header == 40 && (compression == 3 || compression == 6))
            masks = compression == 3 ? 12 : 16;
    } else {
        return false;
    }
    // Where the pixels start in the file. An 8-bit image with a 40-byte header and colour count 0
    // gives 14 + 40 + 0 + 1024 = 1078; a plain 24-bit one gives 54.
    uint64_t offset = 14 + uint64_t{header} + masks + palette;
    // A palette size that points past the data is not believed; the pixels are then taken to start
    // right after the header.
    if (offset > 14 + dib.size())
        offset = 14 + header;
    out->clear();
    out->reserve(dib.size() + 14);
    out->push_back('B');
    out->push_back('M');
    PutLe32(*out, static_cast<uint32_t>(dib.size() + 14));
    PutLe32(*out, 0);
    PutLe32(*out, static_cast<uint32_t>(offset));
    out->insert(out->end(), dib.begin(), dib.end());
    return true;
}

bool BmpToDib(const Bytes& bmp, Bytes* out)
{
    // The least accepted is the 14-byte file header and a 12-byte core header.
    if (bmp.size() < 14 + 12 || bmp[0] != 'B' || bmp[1] != 'M')
        return false;
    // What follows the file header is the DIB as it stands. The pixel offset is lost with the file
    // header, as a DIB reader works it out from header and palette.
    out->assign(bmp.begin() + 14, bmp.end());
    return true;
}

// Every number is padded to ten digits, the most a 32-bit value needs, so the header has the same
// length whatever the offsets are. HtmlToWire depends on that.
constexpr const char* HTML_HEADER = "Version:0.9\r\nStartHTML:%010u\r\nEndHTML:%010u\r\nStartFragment:%010u\r\n"
                                    "EndFragment:%010u\r\n";
constexpr const char* FRAGMENT_START = "<!--StartFragment-->";
constexpr const char* FRAGMENT_END = "<!--EndFragment-->";

Bytes HtmlToWire(const Bytes& html)
{
    char header[160];
    // The first pass, with zeros, only measures the header, since the offsets inside it count its
    // own length. It is 105 bytes, so 5 bytes of HTML give StartHTML 105, StartFragment 125,
    // EndFragment 130 and EndHTML 148.
    const int headerLength = std::snprintf(header, sizeof(header), HTML_HEADER, 0u, 0u, 0u, 0u);
    const uint32_t startHtml = static_cast<uint32_t>(headerLength);
    const uint32_t startFragment = startHtml + static_cast<uint32_t>(std::strlen(FRAGMENT_START));
    const uint32_t endFragment = startFragment + static_cast<uint32_t>(html.size());
    const uint32_t endHtml = endFragment + static_cast<uint32_t>(std::strlen(FRAGMENT_END));
    std::snprintf(header, sizeof(header), HTML_HEADER, startHtml, endHtml, startFragment, endFragment);
    Bytes out(header, header + headerLength);
    out.insert(out.end(), FRAGMENT_START, FRAGMENT_START + std::strlen(FRAGMENT_START));
    out.insert(out.end(), html.begin(), html.end());
    out.insert(out.end(), FRAGMENT_END, FRAGMENT_END + std::strlen(FRAGMENT_END));
    // The closing NUL lies outside EndHTML; HtmlFromWire strips such bytes before it checks the
    // offsets.
    out.push_back(0);
    return out;
}

// The offset after "key:" in the header part of the text; -1 when absent or malformed.
int64_t HeaderNumber(const std::string& head, const char* key)
{
    const size_t at = head.find(key);
    if (at == std::string::npos)
        return -1;
    size_t i = at + std::strlen(key);
    int64_t value = 0;
    size_t digits = 0;
    // Twelve digits at most keep the value far from overflowing. A number such as "-1" has no
    // leading digit and so comes back as -1, like a missing key.
    while (i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 12) {
        value = value * 10 + (head[i] - '0');
        ++i;
        ++digits;
    }
    return digits ? value : -1;
}

Bytes HtmlFromWire(const Bytes& wire)
{
    size_t end = wire.size();
    while (end > 0 && wire[end - 1] == 0)
        --end;
    // The offsets are looked for in the first 512 bytes only, so a long document is not searched
    // for them.
    const std::string head(wire.begin(), wire.begin() + std::min<size_t>(end, 512));
    const std::pair<const char*, const char*> ranges[] = {{"StartFragment:", "EndFragment:"},
                                                          {"StartHTML:", "EndHTML:"}};
    // The fragment is preferred to the whole document. A range counts only when both ends are
    // present, in order and inside the data; when neither pair passes, the complete text is handed
    // on, header included.
    for (const auto& [from, to] : ranges) {
        const int64_t a = HeaderNumber(head, from);
        const int64_t b = HeaderNumber(head, to);
        if (a >= 0 && b >= a && static_cast<size_t>(b) <= end)
            return Bytes(wire.begin() + a, wire.begin() + b);
    }
    return Bytes(wire.begin(), wire.begin() + end);
}

// Turns the bytes read from an X client into what the peer receives. Only a BMP that fails its
// check gives false; the other conversions accept any input, an empty one too.
bool ToWire(Conv conv, const Bytes& x, Bytes* wire)
{
    switch (conv) {
    case Conv::Utf16:
        *wire = Utf8ToUtf16(x);
        return true;
    case Conv::Ansi:
        *wire = x;
        // The text ends with a NUL on the wire. One that is already there is not doubled, and
        // empty text becomes a single NUL.
        if (wire->empty() || wire->back() != 0)
            wire->push_back(0);
        return true;
    case Conv::Dib:
        return BmpToDib(x, wire);
    case Conv::Html:
        *wire = HtmlToWire(x);
        return true;
    case Conv::Raw:
        *wire = x;
        return true;
    }
    return false;
}

// The reverse of ToWire, for the peer's bytes that go to an X client. Only a DIB with an unusable
// header gives false.
bool FromWire(Conv conv, const Bytes& wire, Bytes* x)
{
    switch (conv) {
    case Conv::Utf16:
        *x = Utf16ToUtf8(wire);
        return true;
    case Conv::Ansi:
        // X text carries no NUL, so the copy stops before the first one, or at the end when there
        // is none.
        x->assign(wire.begin(), std::find(wire.begin(), wire.end(), 0));
        return true;
    case Conv::Dib:
        return DibToBmp(wire, x);
    case Conv::Html:
        *x = HtmlFromWire(wire);
        return true;
    case Conv::Raw:
        *x = wire;
        return true;
    }
    return false;
}

} // namespace

struct KytClipboardChannelEx {
    KytClipboardChannel* channel = nullptr;
    Display* display = nullptr;
    Window window = 0;
    uint8_t server = 0;
    // Atomic because the focus calls may come from other threads while the companion thread reads
    // it. It gates both announcing and handing out data.
    std::atomic<bool> focus{false};
    std::atomic<uint32_t> sequence{0}; // owner changes seen
    uint32_t lastSequence = 0;         // the sequence last seen while focused
    std::mutex threadLock;             // guards starting the thread and the freeing flag
    std::thread thread;
    bool freeing = false; // no thread starts any more
    kyt_event stopEvent = nullptr;
    kyt_event wakeEvent = nullptr; // focus regained
    kyt_event xEvent = nullptr;    // the X connection is readable
    kyt_event dataEvent = nullptr; // a data response was taken in
    // Stamped on format lists and on data requests; only sending a list moves it on.
    uint16_t sequenceCounter = 0;
    std::unique_ptr<KytClipboardFormatMappingTable> mapping;
    int xfixesEvent = 0;
    uint32_t fetches = 0;
    // Set by the companion thread itself, when the channel ends during a fetch or the loop is
    // left. Other threads ask for the end through stopEvent.
    bool stopping = false;
    // The fetch from the peer in progress.
    bool waiting = false;
    uint32_t waitingFormat = 0;
    // Tells a good answer from a refusal, as dataEvent is set for both.
    bool pendingOk = false;
    Bytes pending;
    // What the peer may ask for. It is rebuilt for each announcement and emptied when this end
    // takes the selection for the peer's formats.
    std::vector<Announced> announced;
    std::vector<Offered> offered;
    // Whether the window holds CLIPBOARD for the peer's formats. Selection requests are refused
    // while it is false.
    bool owning = false;
    std::deque<XEvent> deferred; // X events that arrived during a blocking wait
    std::vector<Transfer> transfers;
    Atom aClipboard, aTargets, aTimestamp, aMultiple, aIncr, aUtf8, aTextPlainUtf8, aText, aBmp, aPng, aHtml;
};

namespace {

using Ex = KytClipboardChannelEx;

// The context is the companion from its creation until Free clears it; the handlers then get null
// and return -1.
Ex* FromChannel(KytClipboardChannel* channel)
{
    return channel ? static_cast<Ex*>(channel->context) : nullptr;
}

std::string AtomName(Ex* ex, Atom atom)
{
    // An atom the server does not know raises an X error that OnXError swallows, and the name
    // comes back null, which becomes an empty string.
    char* name = atom ? XGetAtomName(ex->display, atom) : nullptr;
    std::string text = name ? name : "";
    if (name)
        XFree(name);
    return text;
}

uint32_t RegisteredId(Ex* ex, const std::string& name)
{
    if (name.empty())
        return 0;
    // The atom is created when the name is new to the server. The id is meaningful on this display
    // only: the same name has another atom elsewhere, so formats are matched with the peer by
    // name.
    const Atom atom = XInternAtom(ex->display, name.c_str(), False);
    return atom ? KYT_CLIPBOARD_REGISTERED_BASE + static_cast<uint32_t>(atom) : 0;
}

std::unique_ptr<KytClipboardMsg> NewMsg(uint8_t type, uint16_t value = 0)
{
    // The braces zero the message, so count, flags, formatSize and data start empty and callers
    // set only what they need.
    auto m = std::unique_ptr<KytClipboardMsg>(new (std::nothrow) KytClipboardMsg{});
    if (m) {
        m->type = type;
        m->value = value;
    }
    return m;
}

// The message lives only for the call and is freed on return. A missing send function or lack of
// memory gives -1, like a failed send.
int Reply(KytClipboardChannel* channel, KytClipboardSendFn send, uint8_t type, uint16_t value)
{
    auto m = NewMsg(type, value);
    return m && send ? send(channel, m.get()) : -1;
}

// ---- Waiting for X events ----

// Waits for an X event that matches, keeping the others for the main loop; false on time-out or stop.
template <typename Match> bool WaitX(Ex* ex, Match match, XEvent* out, Clock::time_point deadline)
{
    for (;;) {
        // Xlib may already have read events into its own queue, where poll cannot see them, so the
        // queue is emptied before each wait.
        while (XPending(ex->display)) {
            XEvent ev;
            XNextEvent(ex->display, &ev);
            if (match(ev)) {
                *out = ev;
                return true;
            }
            // Events that do not match are not handled here: a handler could start another fetch
            // inside this one. ThreadMain takes them up in their order of arrival.
            ex->deferred.push_back(ev);
        }
        if (kyt_event_is_set(ex->stopEvent))
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{ConnectionNumber(ex->display), POLLIN, 0};
        // The wait is cut into slices of 100 ms because poll watches only the X socket; the stop
        // event is seen at the next turn.
        poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
}

struct Property {
    Atom type = None;
    int format = 0;
    Bytes bytes; // 32-bit items are stored as 4 bytes each
};

// Reads a whole property of the window and deletes it; false when it does not exist or exceeds the cap.
bool ReadProperty(Ex* ex, Window window, Atom property, Property* out)
{
    out->bytes.clear();
    long offset = 0;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Offset and length count 4-byte units, so one call reads up to 4 MiB. The delete argument
        // is False because the property must stay until the last part has been read.
        if (XGetWindowProperty(ex->display, window, property, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success)
            return false;
        out->type = type;
        out->format = format;
        if (type == None) {
            if (data)
                XFree(data);
            return false;
        }
        if (format == 32) {
            // Xlib hands out 32-bit items as an array of long, 8 bytes each on 64-bit systems, so
            // they are narrowed one by one. Copying the raw memory would mix in padding.
            const auto* longs = reinterpret_cast<const long*>(data);
            for (unsigned long i = 0; i < items; ++i)
                PutLe32(out->bytes, static_cast<uint32_t>(longs[i]));
        } else {
            const size_t n = items * static_cast<size_t>(format / 8);
            out->bytes.insert(out->bytes.end(), data, data + n);
        }
        const size_t got = items * static_cast<size_t>(format / 8);
        if (data)
            XFree(data);
        if (out->bytes.size() > KYT_CLIPBOARD_MAX_DATA_SIZE)
            return false;
        // The second test ends the loop when a call brings nothing although bytes remain, which
        // would otherwise repeat for ever.
        if (after == 0 || got == 0)
            break;
        offset += static_cast<long>((got + 3) / 4);
    }
    // The deletion is also a signal: an owner sending by INCR writes its next piece only after the
    // requestor has deleted the last one.
    XDeleteProperty(ex->display, window, property);
    return true;
}

// The bytes of one target of the current CLIPBOARD owner, through INCR when the owner sends them so.
bool FetchFromX(Ex* ex, Atom target, Property* out)
{
    // One deadline covers the answer and all pieces of an incremental transfer; it is not extended
    // when a piece arrives.
    const auto deadline = Clock::now() + std::chrono::milliseconds(KYT_CLIPBOARD_FETCH_TIMEOUT_MS);
    // Each fetch receives into a property of its own, so that an owner still writing the pieces of an abandoned
    // transfer cannot mix them into this one.
    const std::string propertyName = "KYT_CLIPBOARD_DATA_" + std::to_string(ex->fetches++ % 16);
    // The names repeat after 16 fetches, since atoms stay on the server once made and a name per
    // fetch would pile them up.
    const Atom property = XInternAtom(ex->display, propertyName.c_str(), False);
    // Clears what an earlier fetch under the same name may have left behind.
    XDeleteProperty(ex->display, ex->window, property);
    XConvertSelection(ex->display, ex->aClipboard, target, property, ex->window, CurrentTime);
    XFlush(ex->display);
    XEvent ev;
    // The target is compared too, so a late answer to an earlier request for another target is not
    // taken for this one.
    auto notify = [ex, target](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == ex->window &&
               e.xselection.selection == ex->aClipboard && e.xselection.target == target;
    };
    if (!WaitX(ex, notify, &ev, deadline)) {
        KYT_LOG_W(TAG, "no answer from the clipboard owner for target %lu", static_cast<unsigned long>(target));
        return false;
    }
    // An owner that cannot convert to the target answers with no property.
    if (ev.xselection.property == None)
        return false;
    if (!ReadProperty(ex, ex->window, property, out))
        return false;
    XFlush(ex->display);
    // A type of INCR means the property held only a size announcement. ReadProperty has already
    // deleted it, which tells the owner to begin.
    if (out->type != ex->aIncr)
        return true;
    // INCR: every new value of the property is one piece; an empty one ends the transfer.
    Bytes all;
    Atom type = None;
    // The owner's write of the INCR marker raised such an event as well, but it came before the
    // SelectionNotify and was put aside by the first wait, so it is not counted as a piece.
    auto piece = [ex, property](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == ex->window && e.xproperty.atom == property &&
               e.xproperty.state == PropertyNewValue;
    };
    for (;;) {
        if (!WaitX(ex, piece, &ev, deadline)) {
            KYT_LOG_W(TAG, "incremental transfer from the clipboard owner stalled after %zu bytes", all.size());
            return false;
        }
        Property p;
        if (!ReadProperty(ex, ex->window, property, &p))
            return false;
        XFlush(ex->display);
        if (p.bytes.empty())
            break;
        type = p.type;
        if (all.size() + p.bytes.size() > KYT_CLIPBOARD_MAX_DATA_SIZE) {
            KYT_LOG_W(TAG, "clipboard data beyond %u bytes refused", KYT_CLIPBOARD_MAX_DATA_SIZE);
            return false;
        }
        all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    }
    out->type = type;
    // The pieces are already plain bytes, whatever item size the owner used.
    out->format = 8;
    out->bytes = std::move(all);
    return true;
}

// ---- Fetching from the peer ----

// Asks the peer for a format and waits for the answer, serving the channel's queue meanwhile.
bool FetchFromPeer(Ex* ex, uint32_t remoteId, Bytes* out)
{
    KytClipboardChannel* channel = ex->channel;
    if (!ex->dataEvent || ex->stopping)
        return false;
    // Reset before the request goes out: the event may still be set from the previous fetch, and
    // resetting it later could wipe out a quick answer.
    kyt_event_reset(ex->dataEvent);
    ex->waiting = true;
    ex->waitingFormat = remoteId;
    ex->pendingOk = false;
    ex->pending.clear();
    auto request = NewMsg(KYT_CLIPBOARD_FORMAT_DATA_REQ, ex->sequenceCounter);
    if (!request)
        return false;
    request->formatId = remoteId;
    if (channel->SendFormatDataReq(channel, request.get()) < 0) {
        ex->waiting = false;
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(KYT_CLIPBOARD_FETCH_TIMEOUT_MS);
    bool answered = false;
    while (!answered) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            KYT_LOG_W(TAG, "no data from the peer for format 0x%08X within %u ms", remoteId,
                      KYT_CLIPBOARD_FETCH_TIMEOUT_MS);
            break;
        }
        // The channel's own handle is among the three because the answer arrives through it:
        // CheckEventHandle runs OnFormatDataRsp on this thread, which stores the bytes and sets
        // dataEvent for the next turn.
        kyt_event handles[] = {ex->stopEvent, channel->GetEventHandle(channel), ex->dataEvent};
        kyt_wait_multi(3, handles, false, static_cast<uint32_t>(left));
        if (kyt_event_is_set(ex->stopEvent))
            break;
        if (kyt_event_is_set(ex->dataEvent)) {
            answered = true;
            break;
        }
        // A result below 1 is taken as the end of the channel. The flag makes ThreadMain leave its
        // loop once the current request has been answered.
        if (kyt_event_is_set(handles[1]) && channel->CheckEventHandle(channel) < 1) {
            ex->stopping = true;
            break;
        }
    }
    ex->waiting = false;
    // A time-out, a stop and a refusal by the peer all look the same to the caller.
    if (!answered || !ex->pendingOk)
        return false;
    *out = std::move(ex->pending);
    ex->pending.clear();
    return true;
}

// ---- Announcing the local clipboard ----

bool ShouldShare(Ex* ex)
{
    KytClipboardChannel* channel = ex->channel;
    // All four must hold: access granted, control state 1, not suspended, and focus at this end.
    // It is asked again for each data request, so an earlier announcement gives no lasting right.
    return channel->access.load() && channel->GetControlState(channel) == 1 && !channel->suspended.load() &&
           ex->focus.load();
}

void AddAnnounced(Ex* ex, uint32_t id, const std::string& name, Atom target, Conv conv)
{
    // The first target wins. An owner offering both UTF8_STRING and text/plain;charset=utf-8 gives
    // one CF_UNICODETEXT entry, read from whichever it listed first.
    for (const Announced& a : ex->announced) {
        if (a.id == id || a.name == name)
            return;
    }
    ex->announced.push_back({id, name, target, conv});
}

void ClipboardUpdate(Ex* ex)
{
    const Window owner = XGetSelectionOwner(ex->display, ex->aClipboard);
    // Noted only with focus. A change made without it leaves lastSequence behind, and that gap
    // makes the thread announce once the focus returns.
    if (ex->focus.load())
        ex->lastSequence = ex->sequence.load();
    // A change caused by this end taking the selection is not announced, or the two ends would
    // send each other's formats back and forth.
    if (owner != ex->window && ShouldShare(ex))
        KytClipboardChannelEx_SendFormatList(ex);
}

// ---- Serving X clients from the peer's formats ----

void WriteReply(Ex* ex, Window requestor, Atom property, Atom type, Bytes&& data)
{
    if (data.size() <= MAX_CHUNK) {
        XChangeProperty(ex->display, requestor, property, type, 8, PropModeReplace, data.data(),
                        static_cast<int>(data.size()));
        return;
    }
    // The requestor's deletions drive the transfer, so its property events are selected before the
    // marker is written; a quick deletion could be missed otherwise.
    XSelectInput(ex->display, requestor, PropertyChangeMask);
    // A long, as Xlib expects for a property of format 32. It tells the requestor how many bytes
    // will come.
    const long size = static_cast<long>(data.size());
    XChangeProperty(ex->display, requestor, property, ex->aIncr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    ex->transfers.push_back({requestor, property, type, std::make_shared<Bytes>(std::move(data)), 0, Clock::now()});
}

void ContinueTransfer(Ex* ex, Window window, Atom property)
{
    for (auto it = ex->transfers.begin(); it != ex->transfers.end(); ++it) {
        if (it->requestor != window || it->property != property)
            continue;
        // Each deletion by the requestor brings one more piece. 600 KiB go as 256, 256 and 88 KiB,
        // and the fourth deletion brings the empty piece that ends the transfer.
        const size_t left = it->data->size() - it->offset;
        const size_t n = std::min(left, MAX_CHUNK);
        XChangeProperty(ex->display, window, property, it->type, 8, PropModeReplace, it->data->data() + it->offset,
                        static_cast<int>(n));
        it->offset += n;
        it->last = Clock::now();
        if (n == 0) { // the empty piece that ends the transfer is written
            XSelectInput(ex->display, window, NoEventMask);
            ex->transfers.erase(it);
        }
        // Returning at once matters after the erase, which leaves the iterator unusable.
        return;
    }
}

void ServeSelectionRequest(Ex* ex, const XSelectionRequestEvent& r)
{
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = ex->display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    // None means refused and stays so unless a branch below has written the property. Every
    // request is answered, so a client is not left waiting when the peer gives nothing.
    reply.property = None;
    // Old clients may leave the property out; by convention the target's name then serves as the
    // property.
    const Atom property = r.property != None ? r.property : r.target;
    if (r.selection == ex->aClipboard && ex->owning) {
        if (r.target == ex->aTargets) {
            // The elements are long because Xlib reads format 32 data as an array of long, not as
            // 4-byte items.
            std::vector<long> atoms = {static_cast<long>(ex->aTargets), static_cast<long>(ex->aTimestamp)};
            for (const Offered& o : ex->offered)
                atoms.push_back(static_cast<long>(o.target));
            XChangeProperty(ex->display, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
            reply.property = property;
        } else if (r.target == ex->aTimestamp) {
            const long time = CurrentTime;
            XChangeProperty(ex->display, r.requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            reply.property = property;
        } else {
            const Offered* offer = nullptr;
            for (const Offered& o : ex->offered) {
                if (o.target == r.target)
                    offer = &o;
            }
            if (offer) {
                const Offered chosen = *offer; // the list may change while the peer is asked
                Bytes wire;
                Bytes x;
                // This blocks the thread until the peer answers, the time runs out or a stop is
                // asked for. Further selection requests wait their turn.
                if (FetchFromPeer(ex, chosen.remoteId, &wire) && FromWire(chosen.conv, wire, &x)) {
                    WriteReply(ex, r.requestor, property, chosen.type, std::move(x));
                    reply.property = property;
                }
            }
        }
    }
    // Sent after the property is written, since the client reads it as soon as this event arrives.
    XSendEvent(ex->display, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(ex->display);
}

void HandleXEvent(Ex* ex, XEvent& ev)
{
    // The event number of an extension is known only at run time, so it cannot be a case of the
    // switch.
    if (ev.type == ex->xfixesEvent + XFixesSelectionNotify) {
        const auto* n = reinterpret_cast<const XFixesSelectionNotifyEvent*>(&ev);
        if (n->selection != ex->aClipboard)
            return;
        // Counted before ClipboardUpdate, which records the new number as seen when the focus is
        // here.
        ++ex->sequence;
        if (n->owner != ex->window)
            ex->owning = false;
        ClipboardUpdate(ex);
        return;
    }
    switch (ev.type) {
    case SelectionRequest:
        ServeSelectionRequest(ex, ev.xselectionrequest);
        break;
    case SelectionClear:
        if (ev.xselectionclear.selection == ex->aClipboard)
            ex->owning = false;
        break;
    case PropertyNotify:
        // A deletion on another client's window asks for the next piece of a transfer. Those on
        // the own window come from reading fetched data and need no action.
        if (ev.xproperty.state == PropertyDelete && ev.xproperty.window != ex->window)
            ContinueTransfer(ex, ev.xproperty.window, ev.xproperty.atom);
        break;
    default:
        break;
    }
}

void DropIdleTransfers(Ex* ex)
{
    const auto now = Clock::now();
    // A requestor that dies or stops reading deletes nothing more, so its data would stay in
    // memory without this.
    ex->transfers.erase(std::remove_if(ex->transfers.begin(), ex->transfers.end(),
                                       [now](const Transfer& t) { return now - t.last > TRANSFER_IDLE; }),
                        ex->transfers.end());
}

// The loop that runs all X work and channel messages. It ends on the stop event, or when the
// channel reports a result below 1.
void ThreadMain(Ex* ex)
{
    KytSetThreadName("KytClipboardX11");
    KytClipboardChannel* channel = ex->channel;
    while (!ex->stopping) {
        // Events put aside by a blocking wait are older than those still on the connection, so
        // they go first.
        while (!ex->deferred.empty() && !ex->stopping) {
            XEvent ev = ex->deferred.front();
            ex->deferred.pop_front();
            HandleXEvent(ex, ev);
        }
        // The loop stops as soon as a handler has put events aside, so that these are handled
        // before newer ones.
        while (!ex->stopping && ex->deferred.empty() && XPending(ex->display)) {
            XEvent ev;
            XNextEvent(ex->display, &ev);
            HandleXEvent(ex, ev);
        }
        if (ex->stopping)
            break;
        XFlush(ex->display);
        // A handler's round trip can leave events in Xlib's queue without the socket being
        // readable; sleeping then could last until some unrelated event.
        if (!ex->deferred.empty() || XPending(ex->display))
            continue;
        kyt_event handles[] = {ex->stopEvent, channel->GetEventHandle(channel), ex->xEvent, ex->wakeEvent};
        // With a transfer open the thread wakes at least once a second to find idle ones;
        // otherwise it sleeps until something happens.
        kyt_wait_multi(4, handles, false, ex->transfers.empty() ? KYT_INFINITE : 1000);
        if (kyt_event_is_set(ex->stopEvent))
            break;
        if (kyt_event_is_set(ex->wakeEvent)) {
            // Reset before the focus is read: a SetFocus that comes in between sets the event
            // again and gives another turn.
            kyt_event_reset(ex->wakeEvent);
            // Announces only what changed while the focus was away. With 5 seen and the count now
            // 7, the two changes lead to one announcement of the present contents.
            if (ex->focus.load() && ex->lastSequence < ex->sequence.load())
                ClipboardUpdate(ex);
        }
        if (kyt_event_is_set(handles[1]) && channel->CheckEventHandle(channel) < 1)
            break;
        DropIdleTransfers(ex);
    }
    ex->stopping = true;
    // The selection is given up, since nothing will answer requests once this thread ends and
    // clients would wait in vain.
    if (ex->owning) {
        XSetSelectionOwner(ex->display, ex->aClipboard, None, CurrentTime);
        ex->owning = false;
    }
    XFlush(ex->display);
}

int StartThread(Ex* ex)
{
    // Access being enabled and an explicit start can meet here; the lock lets one of them create
    // the thread. Free sets its flag under the same lock, so no thread starts behind its back.
    std::lock_guard<std::mutex> guard(ex->threadLock);
    if (ex->freeing)
        return -1;
    // Also true for a thread that has run to its end but is not joined yet, so a companion runs
    // its loop once at most.
    if (ex->thread.joinable())
        return 1;
    try {
        ex->thread = std::thread(ThreadMain, ex);
    } catch (...) {
        KYT_LOG_E(TAG, "cannot start the clipboard companion's thread");
        return -1;
    }
    return 1;
}

// ---- Channel handlers ----

int OnCapabilitiesReq(KytClipboardChannel* channel, KytClipboardMsg*)
{
    // The opening exchange runs in one direction: the server answers capabilities, the client then
    // sends its control state, and the server confirms it. A message for the wrong role gives -1.
    if (!channel->server)
        return -1;
    return Reply(channel, channel->SendCapabilitiesRsp, KYT_CLIPBOARD_CAPABILITIES_RSP, 0);
}

int OnCapabilitiesRsp(KytClipboardChannel* channel, KytClipboardMsg*)
{
    if (channel->server)
        return -1;
    return Reply(channel, channel->SendControlReq, KYT_CLIPBOARD_CONTROL_REQ,
                 static_cast<uint16_t>(channel->GetControlState(channel)));
}

int OnControlReq(KytClipboardChannel* channel, KytClipboardMsg* message)
{
    if (!channel->server)
        return -1;
    // The client's value is set first and the state is then read back, so the answer carries what
    // holds at the server.
    channel->SetControlState(channel, message->value);
    return Reply(channel, channel->SendControlRsp, KYT_CLIPBOARD_CONTROL_RSP,
                 static_cast<uint16_t>(channel->GetControlState(channel)));
}

int OnControlRsp(KytClipboardChannel* channel, KytClipboardMsg*)
{
    return channel->server ? -1 : 1;
}

void AddOffered(Ex* ex, Atom target, Atom type, uint32_t remoteId, Conv conv)
{
    // The first entry for a target stays, so each target appears once in the list and a lookup has
    // one result.
    for (const Offered& o : ex->offered) {
        if (o.target == target)
            return;
    }
    ex->offered.push_back({target, type, remoteId, conv});
}

int OnFormatListReq(KytClipboardChannel* channel, KytClipboardMsg* message)
{
    Ex* ex = FromChannel(channel);
    if (!ex)
        return -1;
    auto response = NewMsg(KYT_CLIPBOARD_FORMAT_LIST_RSP, message->value);
    if (!response)
        return -1;
    KytClipboardFormatMappingTable* mapping = ex->mapping.get();
    // A count beyond the limit is cut, not refused; the formats after it are ignored.
    const uint16_t count = std::min<uint16_t>(message->count, KYT_CLIPBOARD_MAX_SENT_FORMATS);
    ex->offered.clear();
    for (uint16_t i = 0; i < count; ++i) {
        KytClipboardFormatMapping& entry = mapping->entries[i];
        entry.remoteId = message->formats[i].id;
        entry.name = message->formats[i].name;
        entry.name.text[sizeof(entry.name.text) - 1] = '\0';
        // Both bounds apply: the stated length, and the first NUL before it. The line above makes
        // sure the text has one.
        const std::string name(entry.name.text, strnlen(entry.name.text, entry.name.length));
        // Standard names keep the peer's number. Others get an id from this display's atom for the
        // name, as the peer's number rests on its own registrations.
        entry.localId = KytClipboard_IsStandardFormatName(name.c_str()) ? entry.remoteId : RegisteredId(ex, name);
        if (name == "CF_UNICODETEXT") {
            AddOffered(ex, ex->aUtf8, ex->aUtf8, entry.remoteId, Conv::Utf16);
            AddOffered(ex, ex->aTextPlainUtf8, ex->aTextPlainUtf8, entry.remoteId, Conv::Utf16);
        } else if (name == "CF_TEXT") {
            AddOffered(ex, XA_STRING, XA_STRING, entry.remoteId, Conv::Ansi);
            AddOffered(ex, ex->aText, XA_STRING, entry.remoteId, Conv::Ansi);
        } else if (name == "CF_DIB") {
            AddOffered(ex, ex->aBmp, ex->aBmp, entry.remoteId, Conv::Dib);
        } else if (name == "PNG") {
            AddOffered(ex, ex->aPng, ex->aPng, entry.remoteId, Conv::Raw);
        } else if (name == "HTML Format") {
            AddOffered(ex, ex->aHtml, ex->aHtml, entry.remoteId, Conv::Html);
        } else if (name.find('/') != std::string::npos && entry.localId) {
            // Taking the base off again gives the atom of the MIME name, which is itself the X
            // target.
            const Atom target = static_cast<Atom>(entry.localId - KYT_CLIPBOARD_REGISTERED_BASE);
            AddOffered(ex, target, target, entry.remoteId, Conv::Raw);
        }
    }
    mapping->count = count;
    // A suspended channel reports failure. Without focus the formats are recorded and the reply
    // shows no failure, but the selection is left to its present owner.
    if (channel->suspended.load()) {
        response->flags = KYT_CLIPBOARD_FLAG_FAILED;
    } else if (ex->focus.load()) {
        // The local clipboard now holds the peer's formats: nothing of this end's own is announced any more.
        ex->announced.clear();
        XSetSelectionOwner(ex->display, ex->aClipboard, ex->window, CurrentTime);
        // Setting the owner brings no reply, so the server is asked who holds the selection now.
        ex->owning = XGetSelectionOwner(ex->display, ex->aClipboard) == ex->window;
        if (!ex->owning)
            response->flags = KYT_CLIPBOARD_FLAG_FAILED;
        XFlush(ex->display);
    }
    channel->SendFormatListRsp(channel, response.get());
    return 1;
}

int OnFormatListRsp(KytClipboardChannel*, KytClipboardMsg*)
{
    return 1;
}

// Answers in every case once the response exists: a refusal or a failed read goes out with the
// failed flag and no data, so the peer need not wait for its time-out.
int OnFormatDataReq(KytClipboardChannel* channel, KytClipboardMsg* message)
{
    Ex* ex = FromChannel(channel);
    if (!ex)
        return -1;
    auto response = NewMsg(KYT_CLIPBOARD_FORMAT_DATA_RSP, 0);
    if (!response)
        return -1;
    response->formatId = message->formatId;
    const Announced* format = nullptr;
    for (const Announced& a : ex->announced) {
        if (a.id == message->formatId)
            format = &a;
    }
    Bytes wire;
    // Only an end that has the focus, shares and is not suspended hands out a format it announced itself.
    if (!format || !ShouldShare(ex)) {
        KYT_LOG_D(TAG,
                  "data request for format 0x%08X refused (focus %d, control state %d, suspended %d, announced %d)",
                  message->formatId, ex->focus.load() ? 1 : 0, channel->GetControlState(channel),
                  channel->suspended.load() ? 1 : 0, format ? 1 : 0);
        response->flags = KYT_CLIPBOARD_FLAG_FAILED;
    } else {
        const Announced chosen = *format;
        Property p;
        if (!FetchFromX(ex, chosen.target, &p) || !ToWire(chosen.conv, p.bytes, &wire) ||
            wire.size() > KYT_CLIPBOARD_MAX_DATA_SIZE) {
            KYT_LOG_D(TAG, "format %s (0x%08X) could not be read from the clipboard", chosen.name.c_str(), chosen.id);
            response->flags = KYT_CLIPBOARD_FLAG_FAILED;
            wire.clear();
        }
    }
    response->formatSize = static_cast<uint32_t>(wire.size());
    // The message borrows the bytes of wire. The pointer is cleared after sending because wire is
    // destroyed before the message.
    response->data = wire.empty() ? nullptr : wire.data();
    channel->SendFormatDataRsp(channel, response.get());
    response->data = nullptr;
    return 1;
}

int OnFormatDataRsp(KytClipboardChannel* channel, KytClipboardMsg* message)
{
    Ex* ex = FromChannel(channel);
    if (!ex)
        return -1;
    if (!ex->waiting || message->formatId != ex->waitingFormat)
        return 1; // a late or unasked-for answer
    // An answer without bytes counts as a failure, so the X client is refused instead of getting
    // empty contents.
    if (!(message->flags & KYT_CLIPBOARD_FLAG_FAILED) && message->formatSize > 0 && message->data &&
        message->formatSize <= KYT_CLIPBOARD_MAX_DATA_SIZE) {
        // Copied, as FetchFromPeer takes the bytes up only after this handler has returned.
        ex->pending.assign(message->data, message->data + message->formatSize);
        ex->pendingOk = true;
    } else {
        ex->pending.clear();
        ex->pendingOk = false;
    }
    // Set for a refusal too, so the waiting fetch ends at once.
    if (ex->dataEvent)
        kyt_event_set(ex->dataEvent);
    return 1;
}

int OnAccessEnabled(KytClipboardChannel* channel)
{
    Ex* ex = FromChannel(channel);
    if (!ex)
        return -1;
    return StartThread(ex);
}

void CloseEvents(Ex* ex)
{
    for (kyt_event* e : {&ex->stopEvent, &ex->wakeEvent, &ex->xEvent, &ex->dataEvent}) {
        if (*e)
            kyt_event_close(*e);
        *e = nullptr;
    }
}

} // namespace

KytClipboardChannelEx* KytClipboardChannelEx_New(KytClipboardChannel* channel)
{
    return KytClipboardChannelEx_NewForDisplay(channel, nullptr);
}

KytClipboardChannelEx* KytClipboardChannelEx_NewForDisplay(KytClipboardChannel* channel, const char* displayName)
{
    if (!channel)
        return nullptr;
    // Prepares Xlib for use from several threads: the connection is opened here and then used by
    // the companion thread.
    XInitThreads();
    auto* ex = new (std::nothrow) KytClipboardChannelEx{};
    if (!ex)
        return nullptr;
    ex->mapping.reset(new (std::nothrow) KytClipboardFormatMappingTable{});
    ex->display = XOpenDisplay(displayName);
    if (!ex->display || !ex->mapping) {
        KYT_LOG_E(TAG, "cannot open the X display %s", displayName ? displayName : "(DISPLAY)");
        if (ex->display)
            XCloseDisplay(ex->display);
        delete ex;
        return nullptr;
    }
    // Installed once for the process. A second installation would record OnXError as its own
    // predecessor, and foreign errors would then call it without end.
    std::call_once(g_handlerOnce, [] { g_previousHandler = XSetErrorHandler(OnXError); });
    {
        std::lock_guard<std::mutex> guard(g_displaysLock);
        g_displays.insert(ex->display);
    }
    int errorBase = 0;
    // Gives the event base that HandleXEvent adds to, and must come before other XFixes requests.
    // Without the extension owner changes would go unseen, so creation fails.
    if (!XFixesQueryExtension(ex->display, &ex->xfixesEvent, &errorBase)) {
        KYT_LOG_E(TAG, "the X display has no XFixes extension");
        KytClipboardChannelEx_Free(ex);
        return nullptr;
    }
    Display* d = ex->display;
    ex->aClipboard = XInternAtom(d, "CLIPBOARD", False);
    ex->aTargets = XInternAtom(d, "TARGETS", False);
    ex->aTimestamp = XInternAtom(d, "TIMESTAMP", False);
    ex->aMultiple = XInternAtom(d, "MULTIPLE", False);
    ex->aIncr = XInternAtom(d, "INCR", False);
    ex->aUtf8 = XInternAtom(d, "UTF8_STRING", False);
    ex->aTextPlainUtf8 = XInternAtom(d, "text/plain;charset=utf-8", False);
    ex->aText = XInternAtom(d, "TEXT", False);
    ex->aBmp = XInternAtom(d, "image/bmp", False);
    ex->aPng = XInternAtom(d, "image/png", False);
    ex->aHtml = XInternAtom(d, "text/html", False);
    // An unmapped window of this connection: never shown, it owns the selection and receives the replies.
    ex->window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    // Needed to learn of each new piece when an owner sends by INCR.
    XSelectInput(d, ex->window, PropertyChangeMask);
    // A selection can also lose its owner when a window is destroyed or a client quits; both count
    // as changes, like a new owner.
    XFixesSelectSelectionInput(d, ex->window, ex->aClipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(d);
    ex->stopEvent = kyt_event_create(true, false);
    ex->wakeEvent = kyt_event_create(true, false);
    ex->xEvent = kyt_event_create(true, false);
    ex->dataEvent = kyt_event_create(true, false);
    if (!ex->stopEvent || !ex->wakeEvent || !ex->xEvent || !ex->dataEvent ||
        !kyt_event_select(ex->xEvent, ConnectionNumber(d), KYT_FD_READ)) {
        KytClipboardChannelEx_Free(ex);
        return nullptr;
    }
    // The channel is touched only after everything has succeeded, so a failed creation leaves its
    // context and handlers as they were.
    ex->channel = channel;
    ex->server = channel->server;
    // The server end starts with the focus; a client end shares nothing until SetFocus is called.
    ex->focus = channel->server != 0;
    channel->context = ex;
    channel->OnCapabilitiesReq = OnCapabilitiesReq;
    channel->OnCapabilitiesRsp = OnCapabilitiesRsp;
    channel->OnControlReq = OnControlReq;
    channel->OnControlRsp = OnControlRsp;
    channel->OnFormatListReq = OnFormatListReq;
    channel->OnFormatListRsp = OnFormatListRsp;
    channel->OnFormatDataReq = OnFormatDataReq;
    channel->OnFormatDataRsp = OnFormatDataRsp;
    channel->OnAccessEnabled = OnAccessEnabled;
    return ex;
}

int KytClipboardChannelEx_Start(KytClipboardChannelEx* companion)
{
    return companion ? StartThread(companion) : -1;
}

void KytClipboardChannelEx_SetFocus(KytClipboardChannelEx* companion)
{
    if (!companion)
        return;
    // The flag is set before the event, as the thread reads it on waking; the other way round it
    // could wake, see no focus and go back to sleep.
    companion->focus = true;
    if (companion->wakeEvent)
        kyt_event_set(companion->wakeEvent);
}

void KytClipboardChannelEx_KillFocus(KytClipboardChannelEx* companion)
{
    // The thread need not be woken: the flag is read before each announcement and each data reply.
    // A selection already held is kept.
    if (companion)
        companion->focus = false;
}

bool KytClipboardChannelEx_HasFocus(KytClipboardChannelEx* companion)
{
    return companion && companion->focus.load();
}

// Also cleans up a companion whose creation failed half way, so each member is tested first. It
// joins the thread and therefore must not be called on the companion thread.
void KytClipboardChannelEx_Free(KytClipboardChannelEx* companion)
{
    if (!companion)
        return;
    // Set before the join, as the loop and both fetches look for it; the join would otherwise last
    // until the channel ends.
    if (companion->stopEvent)
        kyt_event_set(companion->stopEvent);
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(companion->threadLock);
        companion->freeing = true;
        // The thread is moved out and joined after the lock is released, so a start attempt
        // meanwhile is turned away at once instead of waiting for the join.
        thread = std::move(companion->thread);
    }
    if (thread.joinable())
        thread.join();
    // A context that now belongs to something else is left alone.
    if (companion->channel && companion->channel->context == companion)
        companion->channel->context = nullptr;
    // The event is detached from the socket while both still exist; they are closed below.
    if (companion->xEvent)
        kyt_event_select(companion->xEvent, -1, 0);
    CloseEvents(companion);
    if (companion->display) {
        {
            std::lock_guard<std::mutex> guard(g_displaysLock);
            g_displays.erase(companion->display);
        }
        if (companion->window)
            XDestroyWindow(companion->display, companion->window);
        XCloseDisplay(companion->display);
    }
    delete companion;
}

// Reads the owner's targets, rebuilds the announced list from them and sends it. Gives 1 when
// sent, 0 when this end owns the selection and -1 on failure.
int KytClipboardChannelEx_SendFormatList(KytClipboardChannelEx* ex)
{
    if (!ex)
        return -1;
    KytClipboardChannel* channel = ex->channel;
    const Window owner = XGetSelectionOwner(ex->display, ex->aClipboard);
    if (owner == ex->window)
        return 0; // the peer's own formats are never announced back
    ex->announced.clear();
    // Without an owner the clipboard is empty, and an empty list is sent, so the peer learns that
    // the earlier formats are gone.
    if (owner != None) {
        Property targets;
        if (!FetchFromX(ex, ex->aTargets, &targets) || targets.format != 32 || targets.type != XA_ATOM) {
            KYT_LOG_W(TAG, "the clipboard owner gave no list of targets; nothing announced");
            return -1;
        }
        // ReadProperty stored each atom as 4 bytes, whatever the size of a long.
        for (size_t at = 0; at + 4 <= targets.bytes.size(); at += 4) {
            const Atom atom = static_cast<Atom>(Le32(targets.bytes, at));
            const std::string name = AtomName(ex, atom);
            // Well-known targets are matched before the general MIME rule, as names like image/png
            // would fit it too. Targets without a slash that match nothing, such as TIMESTAMP, are
            // left out.
            if (atom == ex->aUtf8 || atom == ex->aTextPlainUtf8)
                AddAnnounced(ex, KYT_CF_UNICODETEXT, "CF_UNICODETEXT", atom, Conv::Utf16);
            else if (atom == XA_STRING || atom == ex->aText)
                AddAnnounced(ex, KYT_CF_TEXT, "CF_TEXT", atom, Conv::Ansi);
            else if (atom == ex->aBmp)
                AddAnnounced(ex, KYT_CF_DIB, "CF_DIB", atom, Conv::Dib);
            else if (atom == ex->aPng)
                AddAnnounced(ex, RegisteredId(ex, "PNG"), "PNG", atom, Conv::Raw);
            else if (atom == ex->aHtml)
                AddAnnounced(ex, RegisteredId(ex, "HTML Format"), "HTML Format", atom, Conv::Html);
            else if (name.find('/') != std::string::npos && name.size() <= 255)
                AddAnnounced(ex, RegisteredId(ex, name), name, atom, Conv::Raw);
        }
    }
    auto message = NewMsg(KYT_CLIPBOARD_FORMAT_LIST_REQ, ex->sequenceCounter);
    if (!message)
        return -1;
    for (const Announced& a : ex->announced) {
        if (message->count >= KYT_CLIPBOARD_MAX_SENT_FORMATS)
            break;
        KytClipboardFormat& f = message->formats[message->count++];
        f.id = a.id;
        // The length field is one byte, so 255 is the most it can state.
        const size_t n = std::min<size_t>(a.name.size(), 255);
        f.name.length = static_cast<uint8_t>(n);
        std::memcpy(f.name.text, a.name.data(), n);
        f.name.text[n] = '\0';
    }
    const int result = channel->SendFormatListReq(channel, message.get());
    // Runs from 0 to 65534 and then starts again: 65534 + 1 gives 0, so 65535 is not used. It
    // moves on even when the send failed.
    ex->sequenceCounter = static_cast<uint16_t>((ex->sequenceCounter + 1) % 65535);
    return result < 0 ? -1 : 1;
}

uint32_t KytClipboardChannelEx_GetSequenceNumber(KytClipboardChannelEx* companion)
{
    // Counts the changes of owner the thread has handled, this end's own included. It starts at 0,
    // which is also the answer for null.
    return companion ? companion->sequence.load() : 0;
}

/*
 * Takes a stack snapshot of a running process through libdwfl, turns it into the JSON report text,
 * and stops, resumes and inspects processes by signals and /proc. KytCrashSnapshot_Take drives the
 * library, which calls back into OnModule, OnThread and OnFrame; an Unwind carries the state they
 * share. The callbacks copy what they read into plain values, so the snapshot outlives both the
 * library session and the process. Formatting and writing work from that copy alone, which lets a
 * caller resume the process as soon as the snapshot is taken.
 */
#include "crashreport/crash_dump.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// Bounds the report when a stack is very deep, as after endless recursion: the innermost 256
// frames are kept and the rest dropped.
constexpr size_t kMaxFrames = 256;
constexpr size_t kMaxThreads = 1024;

// Module and function stay empty where no module holds the address or no symbol covers it. The
// offset counts from the start of the function and means nothing without one.
struct Frame {
    uint64_t pc = 0;
    std::string module;
    std::string function;
    uint64_t offset = 0;
};

// The error is set only when not a single frame could be read.
struct Thread {
    pid_t tid = 0;
    std::string name;
    std::vector<Frame> frames;
    std::string error;
};

// The build id is lower-case hex, two digits a byte, and empty for a module that has none.
struct Module {
    std::string path;
    uint64_t start = 0;
    uint64_t end = 0;
    std::string buildId;
};

// Addresses go out as text because many JSON readers keep numbers as doubles, which are exact only
// up to 2^53. The longest result, "0x" with 16 digits and the terminator, takes 19 of the 24
// bytes.
std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof(text), "0x%" PRIx64, value);
    return text;
}

// Reads up to the limit instead of asking for the size first, since files in /proc report a size
// of 0. A longer file is cut without notice, and one that cannot be opened gives the same empty
// text as an empty one.
std::string ReadSmallFile(const std::string& path, size_t limit = 64 * 1024)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

// A C++ symbol as its source names it; any other name as it is.
std::string Demangled(const char* symbol)
{
    int status = -1;
    std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(symbol, nullptr, nullptr, &status),
                                                     &std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(symbol);
}

// Only the module's own files are read: separate debug files are not looked for (nor fetched from anywhere).
int NoDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**)
{
    return -1;
}

// The null section callback is needed for relocatable objects only, and the null search path goes
// with the refusal above.
const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    NoDebugInfo,
    nullptr,
    nullptr,
};

// Handed to the thread and frame callbacks as their argument. OnThread points current at the
// record it has just added, and OnFrame fills that record.
struct Unwind {
    Dwfl* dwfl = nullptr;
    std::vector<Thread>* threads = nullptr;
    Thread* current = nullptr;
};

int OnFrame(Dwfl_Frame* state, void* arg)
{
    auto* unwind = static_cast<Unwind*>(arg);
    Dwarf_Addr pc = 0;
    bool activation = false;
    // Aborting ends this thread's walk only: OnThread still answers OK, so the next thread is
    // read.
    if (!dwfl_frame_pc(state, &pc, &activation))
        return DWARF_CB_ABORT;
    // A return address points after its call: the call itself is one byte before.
    const Dwarf_Addr lookup = activation ? pc : pc - 1;
    Frame frame;
    frame.pc = pc;
    if (Dwfl_Module* module = dwfl_addrmodule(unwind->dwfl, lookup)) {
        const char* path = nullptr;
        dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, &path, nullptr);
        const char* name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        frame.module = path ? path : (name ? name : "");
        GElf_Off offset = 0;
        GElf_Sym symbol{};
        if (const char* function =
                dwfl_module_addrinfo(module, lookup, &offset, &symbol, nullptr, nullptr, nullptr)) {
            frame.function = Demangled(function);
            // The symbol was looked up at the adjusted address, so the step back is added again.
            // With a function at 0x1000 and a pc of 0x1010, the lookup at 0x100f gives 0xf, and
            // 0xf + 1 = 0x10 is the offset of the pc itself.
            frame.offset = offset + (pc - lookup);
        }
    }
    unwind->current->frames.push_back(std::move(frame));
    return unwind->current->frames.size() >= kMaxFrames ? DWARF_CB_ABORT : DWARF_CB_OK;
}

int OnThread(Dwfl_Thread* thread, void* arg)
{
    auto* unwind = static_cast<Unwind*>(arg);
    if (unwind->threads->size() >= kMaxThreads)
        return DWARF_CB_ABORT;
    unwind->threads->push_back(Thread());
    // This reference and the current pointer hold until the next push_back may move the vector; by
    // then this thread's frames are done and current is set anew.
    Thread& record = unwind->threads->back();
    record.tid = dwfl_thread_tid(thread);
    unwind->current = &record;
    // An unwind stops with an error at the outermost frame as often as not: the frames read so far stand.
    if (dwfl_thread_getframes(thread, OnFrame, unwind) != 0 && record.frames.empty())
        record.error = dwfl_errmsg(-1);
    return DWARF_CB_OK;
}

// Both the path and the name belong to the library session and are copied here, before dwfl_end
// ends it. The name stands in when the library knows no file path.
int OnModule(Dwfl_Module* module, void**, const char* name, Dwarf_Addr start, void* arg)
{
    auto* modules = static_cast<std::vector<Module>*>(arg);
    Module record;
    Dwarf_Addr end = 0;
    const char* path = nullptr;
    dwfl_module_info(module, nullptr, nullptr, &end, nullptr, nullptr, &path, nullptr);
    record.path = path ? path : (name ? name : "");
    record.start = start;
    record.end = end;
    const unsigned char* bits = nullptr;
    GElf_Addr vaddr = 0;
    const int length = dwfl_module_build_id(module, &bits, &vaddr);
    // A missing build id gives a length of 0 and an error a negative one; the loop then runs not
    // at all and the text stays empty.
    for (int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", bits[i]);
        record.buildId += pair;
    }
    modules->push_back(std::move(record));
    return DWARF_CB_OK;
}

// A signal not listed gives an empty name; the report still carries its number.
const char* SignalName(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return "";
    }
}

} // namespace

// Owns all its data. Without hasException the exception holds only defaults, and the report leaves
// that section out.
struct KytCrashSnapshot {
    pid_t pid = 0;
    bool hasException = false;
    KytCrashException exception;
    std::string executable;
    std::vector<std::string> commandLine;
    std::vector<Thread> threads;
    std::vector<Module> modules;
};

// The exception may be NULL for a snapshot without a crash. Every way out after dwfl_begin passes
// dwfl_end, and the caller frees the result with KytCrashSnapshot_Free.
KytCrashSnapshot* KytCrashSnapshot_Take(pid_t pid, const KytCrashException* exception)
{
    if (pid <= 0)
        return nullptr;
    Dwfl* dwfl = dwfl_begin(&kCallbacks);
    if (!dwfl)
        return nullptr;
    auto* snapshot = new (std::nothrow) KytCrashSnapshot();
    bool ok = snapshot != nullptr;
    if (ok) {
        snapshot->pid = pid;
        if (exception) {
            snapshot->hasException = true;
            snapshot->exception = *exception;
        }
        const std::string proc = "/proc/" + std::to_string(pid);
        char target[4096] = {};
        // readlink adds no terminator, so the length it returns sets the end of the text.
        const ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
        if (n > 0)
            snapshot->executable.assign(target, static_cast<size_t>(n));
        const std::string cmdline = ReadSmallFile(proc + "/cmdline");
        // Each argument ends in a NUL: "a", NUL, NUL, "b", NUL gives "a", "" and "b", so empty
        // arguments keep their place. A last piece without its NUL, as when the read limit cuts
        // it, is taken to the end of the text.
        for (size_t start = 0; start < cmdline.size();) {
            const size_t end = cmdline.find('\0', start);
            snapshot->commandLine.push_back(cmdline.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        // The order matters: the modules are reported and closed before attaching, because the
        // unwinder takes its tables from them. The false tells the library that the threads are
        // not yet under ptrace, so it attaches to them itself.
        ok = dwfl_linux_proc_report(dwfl, pid) == 0 && dwfl_report_end(dwfl, nullptr, nullptr) == 0 &&
             dwfl_linux_proc_attach(dwfl, pid, false) == 0;
    }
    if (ok) {
        dwfl_getmodules(dwfl, OnModule, &snapshot->modules, 0);
        Unwind unwind;
        unwind.dwfl = dwfl;
        unwind.threads = &snapshot->threads;
        dwfl_getthreads(dwfl, OnThread, &unwind);
        // The result of dwfl_getthreads is not the test, since hitting a limit also ends it early.
        // One thread with one frame makes the snapshot worth keeping.
        ok = false;
        for (Thread& thread : snapshot->threads) {
            thread.name = Trimmed(ReadSmallFile("/proc/" + std::to_string(pid) + "/task/" +
                                                std::to_string(thread.tid) + "/comm", 64));
            ok = ok || !thread.frames.empty();
        }
    }
    dwfl_end(dwfl); // detaches from every thread
    if (!ok) {
        delete snapshot;
        return nullptr;
    }
    return snapshot;
}

void KytCrashSnapshot_Free(KytCrashSnapshot* snapshot)
{
    delete snapshot;
}

std::string KytCrashSnapshot_Format(const KytCrashSnapshot* snapshot, const std::string& id,
                                    const std::map<std::string, std::string>& annotations)
{
    if (!snapshot)
        return {};
    // The time is that of formatting, not of the crash, so two calls on one snapshot may differ in
    // it.
    const time_t now = std::time(nullptr);
    tm fields{};
    char created[32] = {};
    if (gmtime_r(&now, &fields))
        std::strftime(created, sizeof(created), "%FT%TZ", &fields);
    json document = {{"format", "DrexKyt crash report"}, {"version", 1}, {"id", id}, {"created", created}};
    // Set explicitly, as are the arrays below, so that an empty list is written as {} or [] and
    // not as null.
    document["annotations"] = json::object();
    for (const auto& [key, value] : annotations)
        document["annotations"][key] = value;
    document["process"] = {{"pid", snapshot->pid},
                           {"executable", snapshot->executable},
                           {"command_line", snapshot->commandLine}};
    if (snapshot->hasException) {
        const KytCrashException& e = snapshot->exception;
        document["exception"] = {{"signal", e.signal},
                                 {"signal_name", SignalName(e.signal)},
                                 {"code", e.code},
                                 {"address", Hex(e.address)},
                                 {"thread", e.thread}};
    }
    json threads = json::array();
    for (const Thread& thread : snapshot->threads) {
        json frames = json::array();
        for (const Frame& frame : thread.frames)
            frames.push_back({{"pc", Hex(frame.pc)},
                              {"module", frame.module},
                              {"function", frame.function},
                              {"offset", Hex(frame.offset)}});
        json record = {{"tid", thread.tid},
                       {"name", thread.name},
                       {"crashed", snapshot->hasException && thread.tid == snapshot->exception.thread},
                       {"frames", frames}};
        if (!thread.error.empty())
            record["error"] = thread.error;
        threads.push_back(record);
    }
    document["threads"] = threads;
    json modules = json::array();
    for (const Module& module : snapshot->modules)
        modules.push_back({{"path", module.path},
                           {"start", Hex(module.start)},
                           {"end", Hex(module.end)},
                           {"build_id", module.buildId}});
    document["modules"] = modules;
    // Texts from the process (its command line, thread names) need not be UTF-8: replaced, never refused.
    return document.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The whole text is built before the first byte is written. On failure the descriptor may hold a
// part of it, which is left to the caller, as is closing the descriptor.
int KytCrashSnapshot_Write(const KytCrashSnapshot* snapshot, int fd,  const std::string& id,
                           const std::map<std::string, std::string>& annotations)
{
    if (!snapshot || fd < 0)
        return -1;
    const std::string text = KytCrashSnapshot_Format(snapshot, id, annotations);
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Nothing written counts as failure too; going on would repeat the same call without end.
        // A short write merely moves the start: 100 of 300 bytes done leaves 200 for the next
        // turn.
        if (n <= 0)
            return -1;
        done += static_cast<size_t>(n);
    }
    return 1;
}

char KytCrashProcess_State(pid_t pid)
{
    const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
    // "pid (comm) S ...": the name may hold blanks and parentheses, the state follows the last ")".
    const size_t close = stat.rfind(')');
    // One blank separates the parenthesis from the letter, hence the 2. A text that is empty or
    // ends too early answers 0.
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    return stat[close + 2];
}

long KytCrashProcess_Owner(pid_t pid)
{
    std::istringstream status(ReadSmallFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // The line lists the real, effective, saved and file system ids in that order; reading one
        // number after the tab gives the real one.
        if (line.rfind("Uid:", 0) == 0) {
            long uid = -1;
            if (std::sscanf(line.c_str() + 4, "%ld", &uid) == 1)
                return uid;
        }
    }
    return -1;
}

// A pid of 0 or below is refused because kill would take it as a process group or as every process
// it may signal.
int KytCrashProcess_Suspend(pid_t pid)
{
    if (pid <= 0 || kill(pid, SIGSTOP) != 0)
        return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        const char state = KytCrashProcess_State(pid);
        if (state == 'T' || state == 't')
            return 1;
        // A process that is gone or a zombie will never show as stopped, so the wait ends at once.
        if (state == 0 || state == 'Z' || state == 'X')
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 1; // sent; the stop is the kernel's to finish
}

int KytCrashProcess_Resume(pid_t pid)
{
    return pid > 0 && kill(pid, SIGCONT) == 0 ? 1 : -1;
}

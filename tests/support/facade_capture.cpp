/*
 * Keeps one record list for the whole process behind a mutex. The callback handed to the facade
 * appends to it while the count of live captures is above zero. Capture objects hold no state of
 * their own, so overlapping captures share the same records.
 */
#include "support/facade_capture.h"

#include "utils/log.h"

#include <mutex>

namespace kyt_test {
namespace {

std::mutex g_lock;
std::vector<FacadeRecord> g_records;
int g_captures = 0; // under g_lock
std::once_flag g_registered;

void Collect(const KytLogFacadeRecord* record)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_captures > 0)
        g_records.push_back({record->level, std::string(record->target), std::string(record->message)});
}

} // namespace

FacadeCapture::FacadeCapture()
{
    std::call_once(g_registered, [] {
        KytLogFacade_SetLogger(Collect);
        KytLogFacade_SetMaxLevel(KYT_LOG_FACADE_TRACE);
    });
    std::lock_guard<std::mutex> guard(g_lock);
    // This also drops what another live capture has collected so far.
    g_records.clear();
    ++g_captures;
}

FacadeCapture::~FacadeCapture()
{
    std::lock_guard<std::mutex> guard(g_lock);
    --g_captures;
}

std::vector<FacadeRecord> FacadeCapture::Records() const
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_records;
}

std::vector<std::string> FacadeCapture::Lines() const
{
    std::vector<std::string> lines;
    // Records() returns a copy that lives for the whole loop, so the lock is not held while the
    // lines are built.
    for (const FacadeRecord& r : Records())
        lines.push_back((r.level == KYT_LOG_FACADE_ERROR ? "" : "[level " + std::to_string(r.level) + "] ") +
                        r.target + ": " + r.message);
    return lines;
}

void FacadeCapture::Clear()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_records.clear();
}

} // namespace kyt_test

/*
 * Events handed over as JSON text are parsed and stamped on the calling thread, then pushed into a
 * locked queue that one worker thread drains into a batch per collection and posts with libcurl.
 * Queue, acknowledgement count and stop deadline sit in a Shared block that client and worker own
 * together, so a caller copies the pointer under the client's lock and goes on without that lock.
 * The state runs from Idle to Running to Stopped and never back. Stop sets the deadline first and
 * closes the queue second, and the worker empties the queue before it heeds the closing.
 */
#include "core/analytics_client.h"

#include "rtc/curl.h"
#include "utils/file.h"
#include "utils/log.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr const char* TAG = "KytAnalyticsClient";
constexpr const char* kPublicBase = "https://api.keen.io";
constexpr size_t kMaxDepth = 64;                            // nesting of one event
constexpr size_t kMaxLoggedText = 1024;                     // of a rejected event in the log
constexpr size_t kMaxReply = 4096;                          // of the service's answer kept for the log
constexpr uint64_t kMinInterval = 10;                       // milliseconds between two timed sends
constexpr uint64_t kMaxInterval = 30ull * 24 * 3600 * 1000; // 30 days

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The envelope every event object gets as its member "keen": when it was logged and the service's add-ons that
// should enrich it (none in this program).
struct KeenAddons {
    std::string name;
    Json input;
    std::string output;
};

struct KeenInfo {
    std::string timestamp;
    std::vector<KeenAddons> addons;

    Json ToJson() const
    {
        Json list = Json::array();
        for (const KeenAddons& addon : addons)
            list.push_back({{"name", addon.name}, {"input", addon.input}, {"output", addon.output}});
        return {{"timestamp", timestamp}, {"addons", std::move(list)}};
    }
};

// Either one event with its collection or, with flush set, a bare request to send; wait is read
// only for a flush.
struct Message {
    bool flush = false;
    bool wait = false;
    std::string collection;
    Json event;
};

// What the client and its worker share; the worker holds its own reference.
struct Shared {
    // Guards queue and closed; the worker holds it only to take one message out, never during a
    // post.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Message> queue;
    bool closed = false;

    // Guards acks and workerDone, apart from the queue's lock, so threads waiting for a flush do
    // not hold up those that log.
    std::mutex ackLock;
    std::condition_variable ackWake;
    // Waited flushes that are done but not yet claimed; a waiter claims one by counting it down.
    size_t acks = 0;
    bool workerDone = false;

    // Milliseconds of the steady clock after which no post may go on; 0 while the client runs.
    std::atomic<int64_t> stopDeadline{0};
};

// The worker gets its own copy at start, so it reads these values without the client's lock.
struct Config {
    std::string url;
    std::string authorization;
    std::chrono::milliseconds interval{0};
    uint32_t timeoutMs = KYT_ANALYTICS_CLIENT_TIMEOUT_MS;
};

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string Timestamp()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // The date and time part takes 19 characters and a fraction such as ".042Z" five more, so 40
    // bytes leave room to spare.
    char text[40];
    const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof(text) - n, ".%03dZ", static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return text;
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
size_t NestingDepth(const char* text)
{
    // For {"a":[1,{"b":"]"}]} the count goes 1, 2, 3 and the bracket inside the string is passed
    // over, so the answer is 3.
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    for (const char* p = text; *p; ++p) {
        if (inString) {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // string; the test of p[1] keeps the loop from stepping over the terminator.
            if (*p == '\\' && p[1])
                ++p;
            else if (*p == '"')
                inString = false;
        } else if (*p == '"') {
            inString = true;
        } else if (*p == '[' || *p == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((*p == ']' || *p == '}') && depth) {
            // A closing bracket with nothing open is ignored, because the unsigned count would
            // wrap around below 0.
            --depth;
        }
    }
    return deepest;
}

bool ValidProjectId(const char* id)
{
    if (!id || !*id)
        return false;
    for (const char* p = id; *p; ++p) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

bool ValidHeaderValue(const char* value)
{
    if (!value || !*value || !KytFile_IsValidUtf8(value))
        return false;
    // A carriage return or line feed would end the header line early. Reading the bytes as
    // unsigned keeps UTF-8 bytes from 0x80 up from looking like negative, and so too small,
    // values.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(value); *p; ++p)
        if (*p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

size_t KeepReply(char* data, size_t size, size_t count, void* user)
{
    auto* reply = static_cast<std::string*>(user);
    const size_t n = size * count;
    // With 4000 bytes kept and 500 arriving, 96 are appended and the rest is left out.
    if (reply->size() < kMaxReply)
        reply->append(data, std::min(n, kMaxReply - reply->size()));
    // The full count is returned even when part was left out, because libcurl takes any other
    // number as a write error and fails the transfer.
    return n;
}

// libcurl calls this during a transfer; an answer other than 0 ends it with
// CURLE_ABORTED_BY_CALLBACK, which Post turns into its own message.
int AbortAfterStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const int64_t deadline = static_cast<Shared*>(user)->stopDeadline.load();
    return deadline != 0 && NowMs() >= deadline ? 1 : 0;
}

// One POST of a batch; true when the service answered 2xx. error and reply describe what happened.
bool Post(const Config& config, Shared& shared, const std::string& body, std::string& error, std::string& reply)
{
    uint32_t timeout = config.timeoutMs;
    // After stop, the posts share one allowance: with a time-out of 5000 ms, a second post that
    // begins 3200 ms after stop gets 1800 ms, and one that begins after 5000 ms is not tried.
    if (const int64_t deadline = shared.stopDeadline.load()) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            error = "the client stopped and its time-out has passed";
            return false;
        }
        timeout = static_cast<uint32_t>(std::min<int64_t>(timeout, left));
    }
    CURL* handle = curl_easy_init();
    if (!handle) {
        error = "no request could be made";
        return false;
    }
    // The shared settings go first, since in libcurl the last value set for an option counts and
    // the ones below must hold for this request.
    KytCurl_Config(handle);
    if (KytCurl_SetUrl(handle, config.url.c_str()) != 1) {
        KytCurl_Cleanup(handle);
        error = "the address is not valid";
        return false;
    }
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min<uint32_t>(timeout, KYT_CURL_CONNECT_TIMEOUT_S * 1000)));
    // The size has to be set before the body: CURLOPT_COPYPOSTFIELDS copies that many bytes at
    // once and would otherwise measure the text itself.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, KeepReply);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
    // libcurl calls the progress function only while this option is 0; without it a running post
    // would not notice the stop deadline.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, AbortAfterStop);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &shared);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // A failed append answers null and leaves the old list alone, so headers keeps the old head
    // until the new one is known. If the first append failed, headers is null and freeing it does
    // nothing.
    if (curl_slist* grown = headers ? curl_slist_append(headers, config.authorization.c_str()) : nullptr) {
        headers = grown;
    } else {
        curl_slist_free_all(headers);
        KytCurl_Cleanup(handle);
        error = "out of memory";
        return false;
    }
    const CURLcode rc = KytCurl_Perform(handle, true, &headers);
    const long status = KytCurl_GetResponseCode(handle);
    const bool ok = KytCurl_IsSuccess(handle, rc);
    // libcurl does not copy the header list, so it has to live until the transfer is over.
    curl_slist_free_all(headers);
    KytCurl_Cleanup(handle);
    // A transport error comes first, as there may be no HTTP status then; on success error stays
    // empty.
    if (rc != CURLE_OK)
        error =
            rc == CURLE_ABORTED_BY_CALLBACK ? "the client stopped and its time-out has passed" : curl_easy_strerror(rc);
    else if (!ok)
        error = "the service answered with HTTP status " + std::to_string(status);
    return ok;
}

// Taking the shared_ptr by value keeps the block alive for as long as this thread runs.
void Worker(std::shared_ptr<Shared> shared, Config config)
{
    std::map<std::string, std::vector<Json>> batch;
    size_t count = 0;
    Clock::time_point lastSend = Clock::now();
    bool closed = false;
    while (!closed) {
        bool due = false;
        bool ack = false;
        {
            std::unique_lock<std::mutex> guard(shared->lock);
            const Clock::time_point deadline = lastSend + config.interval;
            // The wait ends with a message, with the closing or when the interval is over; the
            // predicate sends a spurious wake-up back to waiting.
            shared->wake.wait_until(guard, deadline, [&] { return !shared->queue.empty() || shared->closed; });
            // The queue is looked at before closed, so messages pushed before the closing are
            // still taken, one a round.
            if (!shared->queue.empty()) {
                Message message = std::move(shared->queue.front());
                shared->queue.pop_front();
                // The lock is given up before the event is filed and long before a post, so
                // callers can go on queueing.
                guard.unlock();
                if (message.flush) {
                    due = true;
                    ack = message.wait;
                } else {
                    batch[message.collection].push_back(std::move(message.event));
                    ++count;
                }
                // Under a steady stream of events the queue is never found empty, so the end of
                // the interval has to be checked here too.
                due = due || Clock::now() >= deadline;
            } else {
                closed = shared->closed;
                due = true; // closed or the interval ended
            }
        }
        if (count >= KYT_ANALYTICS_CLIENT_BATCH || due) {
            // The interval starts anew even when there was nothing to send; otherwise the deadline
            // would stay in the past and the loop would spin.
            lastSend = Clock::now();
            if (!batch.empty()) {
                KYT_LOG_T(TAG, "Sending events: %zu events to send!", count);
                Json document = Json::object();
                // Events a1, b1, a2 of collections a and b become {"a":[a1,a2],"b":[b1]}; the
                // order within a collection is kept.
                for (auto& [collection, events] : batch)
                    document[collection] = Json(std::move(events));
                std::string error;
                std::string reply;
                // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default
                // handler throws, and nothing in this thread would catch that.
                const std::string body = document.dump(-1, ' ', false, Json::error_handler_t::replace);
                if (Post(config, *shared, body, error, reply))
                    KYT_LOG_T(TAG, "Events sent: %s", reply.c_str());
                else
                    KYT_LOG_E(TAG, "Events can't be sent: %s", error.c_str());
                batch.clear();
            }
            count = 0;
        }
        // The acknowledgement follows the post whether it succeeded or not, so it means that the
        // batch was dealt with, not that it arrived.
        if (ack) {
            std::lock_guard<std::mutex> guard(shared->ackLock);
            ++shared->acks;
            shared->ackWake.notify_all();
        }
    }
    // Wakes flushes still waiting as the thread ends, which would otherwise wait forever.
    std::lock_guard<std::mutex> guard(shared->ackLock);
    shared->workerDone = true;
    shared->ackWake.notify_all();
}

enum class State { Idle, Running, Stopped };

// Queues a message; false when the queue is closed or full.
bool Push(Shared& shared, Message&& message, std::string& error)
{
    std::lock_guard<std::mutex> guard(shared.lock);
    if (shared.closed) {
        error = "the queue is closed";
        return false;
    }
    // Size check and push happen under one lock, so several logging threads cannot push the queue
    // past its limit together.
    if (shared.queue.size() >= KYT_ANALYTICS_CLIENT_MAX_QUEUED) {
        error = "the queue is full";
        return false;
    }
    try {
        shared.queue.push_back(std::move(message));
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return false;
    }
    shared.wake.notify_one();
    return true;
}

} // namespace

struct AnalyticsClient {
    std::string base;
    std::string project;
    std::string key;
    std::chrono::milliseconds interval{0};
    uint32_t timeoutMs = KYT_ANALYTICS_CLIENT_TIMEOUT_MS;

    std::mutex lock; // state and shared
    State state = State::Idle;
    std::shared_ptr<Shared> shared;

    // Separate from lock because stop holds it while joining, which can last as long as the
    // time-out; logging needs only lock and is answered meanwhile.
    std::mutex workerLock;
    std::thread worker;
};

AnalyticsClient* analytics_client_new(const char* base, const char* project_id, const char* write_key,
                                      uint64_t flush_interval_ms)
{
    if (!ValidProjectId(project_id) || !ValidHeaderValue(write_key))
        return nullptr;
    auto* client = new (std::nothrow) AnalyticsClient;
    if (!client)
        return nullptr;
    try {
        client->base = base && *base && KytFile_IsValidUtf8(base) ? base : kPublicBase;
        while (!client->base.empty() && client->base.back() == '/')
            client->base.pop_back();
        client->project = project_id;
        client->key = write_key;
    } catch (const std::bad_alloc&) {
        delete client;
        return nullptr;
    }
    // An interval of (next to) nothing would have the worker wake without pause; one of centuries would overflow the
    // clock's arithmetic.
    client->interval = std::chrono::milliseconds(std::clamp<uint64_t>(flush_interval_ms, kMinInterval, kMaxInterval));
    return client;
}

int analytics_client_set_timeout(AnalyticsClient* client, uint32_t timeout_ms)
{
    if (!client || timeout_ms == 0)
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    // The worker copies the value at start, so a later change would not reach it.
    if (client->state != State::Idle)
        return -1;
    client->timeoutMs = timeout_ms;
    return 1;
}

int analytics_client_start(AnalyticsClient* client)
{
    if (!client)
        return -1;
    std::lock_guard<std::mutex> guard(client->lock);
    if (client->state != State::Idle)
        return 0;
    try {
        auto shared = std::make_shared<Shared>();
        Config config;
        config.url = client->base + "/3.0/projects/" + client->project + "/events";
        config.authorization = "Authorization: " + client->key;
        config.interval = client->interval;
        config.timeoutMs = client->timeoutMs;
        std::lock_guard<std::mutex> workerGuard(client->workerLock);
        // The thread is made before shared and state are set: if that throws, the client is still
        // Idle and start can be tried again.
        client->worker = std::thread(Worker, shared, std::move(config));
        client->shared = std::move(shared);
    } catch (const std::exception& error) {
        KYT_LOG_E(TAG, "analytics_client_start: the worker could not be started: %s", error.what());
        return -1;
    }
    client->state = State::Running;
    return 1;
}

void analytics_client_stop(AnalyticsClient* client)
{
    if (!client)
        return;
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->state != State::Running)
            return;
        // From here on log and flush find no running client, even before the queue is closed.
        client->state = State::Stopped;
        shared = client->shared;
    }
    // The deadline is set before the queue closes, so a worker woken by the closing already sees
    // it in Post.
    shared->stopDeadline.store(NowMs() + client->timeoutMs);
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->closed = true;
        shared->wake.notify_all();
    }
    std::lock_guard<std::mutex> guard(client->workerLock);
    if (client->worker.joinable())
        client->worker.join();
}

int analytics_client_log(AnalyticsClient* client, const char* collection, const char* json)
{
    if (!client || !collection || !json || !KytFile_IsValidUtf8(collection) || !KytFile_IsValidUtf8(json))
        return -1;
    Message message;
    try {
        // The depth is measured on the raw text, before a tree exists that dump would later walk
        // recursively; 64 levels pass and 65 are refused.
        if (NestingDepth(json) > kMaxDepth)
            throw std::runtime_error("nested deeper than " + std::to_string(kMaxDepth));
        message.event = Json::parse(json);
    } catch (const std::exception& error) {
        std::string text(json, strnlen(json, kMaxLoggedText));
        KYT_LOG_E(TAG, "Can't build a json from string \"%s\". Error: %s", text.c_str(), error.what());
        return -1;
    }
    try {
        // An array, number or other plain value is queued without a stamp, as it has no members; a
        // "keen" member sent by the caller is replaced.
        if (message.event.is_object())
            message.event["keen"] = KeenInfo{Timestamp(), {}}.ToJson();
        message.collection = collection;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::shared_ptr<Shared> shared;
    {
        // Held just long enough to copy the pointer; the copy keeps the block valid even if the
        // client is stopped right after.
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->state == State::Running)
            shared = client->shared;
    }
    if (!shared) {
        KYT_LOG_T(TAG, "Events can't be sent: Thread is not running. Function \"start\" has to be called first");
        return -1;
    }
    std::string error;
    if (!Push(*shared, std::move(message), error)) {
        KYT_LOG_E(TAG, "Event can't be added: %s", error.c_str());
        return -1;
    }
    return 1;
}

int analytics_client_flush(AnalyticsClient* client, bool wait)
{
    if (!client)
        return -1;
    std::shared_ptr<Shared> shared;
    {
        std::lock_guard<std::mutex> guard(client->lock);
        if (client->state == State::Running)
            shared = client->shared;
    }
    if (!shared)
        return -1;
    Message message;
    // The request travels through the same queue as the events, so whatever this thread logged
    // before it is batched first.
    message.flush = true;
    message.wait = wait;
    std::string error;
    if (!Push(*shared, std::move(message), error))
        return -1;
    if (!wait)
        return 1;
    std::unique_lock<std::mutex> guard(shared->ackLock);
    shared->ackWake.wait(guard, [&] { return shared->acks > 0 || shared->workerDone; });
    // The count decides, not workerDone: a flush that was acknowledged just before the worker
    // ended still answers 1.
    if (shared->acks == 0)
        return -1;
    --shared->acks;
    return 1;
}

void analytics_client_free(AnalyticsClient* client)
{
    if (!client)
        return;
    // The worker has to be joined before the delete, because destroying a joinable std::thread
    // terminates the program.
    analytics_client_stop(client);
    delete client;
}

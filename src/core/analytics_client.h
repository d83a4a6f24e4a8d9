// The telemetry event sender: takes events as JSON text with the name of their collection, stamps each JSON object
// with the member "keen" ({"timestamp": UTC RFC 3339 with milliseconds and "Z", "addons": []}), queues them to one
// worker thread and posts them in batches to the events address of the analytics service (event API 3.0):
// POST <base>/3.0/projects/<project id>/events with "Content-Type: application/json", the write key in the
// "Authorization" header (never in the address, so it stays out of proxy and server logs) and the body
// {"<collection>": [events...], ...}. Only a 2xx answer counts as sent; a failed batch is logged and dropped, never
// retried.
//
// A batch leaves when its 5000th event arrives, when the flush interval has passed since the last send, on a flush
// and when the client stops. Logging never touches the network. The queue holds at most
// KYT_ANALYTICS_CLIENT_MAX_QUEUED messages: while the worker waits on a slow service, further events are refused
// (-1) instead of growing without bound. Each post is limited by the request time-out; once stop is called the
// posts still to be made share one time-out (what is left of it when the first is done), so stop returns at the
// latest one time-out after it was called and the rest of the queue is dropped.
//
// Life: new (not running) -> start (once) -> stop (the queue closes, what is batched is posted, the worker is joined)
// -> free. Logging and flushing answer -1 before start and after stop; a stopped client does not start again. Free
// stops a running client first. Any thread may log and flush; new, start, stop and free belong to the owner.
#pragma once

#include <cstddef>
#include <cstdint>

struct AnalyticsClient;

constexpr size_t KYT_ANALYTICS_CLIENT_MAX_QUEUED = 20000;  // messages waiting for the worker
constexpr size_t KYT_ANALYTICS_CLIENT_BATCH = 5000;        // events that make a batch leave at once
constexpr uint32_t KYT_ANALYTICS_CLIENT_TIMEOUT_MS = 5000; // default request (and shutdown) time-out

// base: scheme and host without a trailing slash; null (or not UTF-8) means the service's public address. The
// project id may hold only letters, digits, '-' and '_' (it becomes part of the address) and the write key no
// control character (it becomes a header); null when either is missing or breaks that, or memory runs out. The
// flush interval is kept between 10 ms and 30 days.
AnalyticsClient* analytics_client_new(const char* base, const char* project_id, const char* write_key,
                                      uint64_t flush_interval_ms);
// The time-out of each request in milliseconds (at least 1); only before start. 1, or -1 when running or stopped.
int analytics_client_set_timeout(AnalyticsClient* client, uint32_t timeout_ms);
// Starts the worker: 1 when it started, 0 when it was started before (or stopped), -1 when the thread could not be
// made (the client stays not running).
int analytics_client_start(AnalyticsClient* client);
// Closes the queue, lets the worker post what is batched and joins it. Nothing when not running.
void analytics_client_stop(AnalyticsClient* client);
// Queues one event: 1 when queued; -1 when a text is missing or not UTF-8, the text is no JSON, the client is not
// running or the queue is full.
int analytics_client_log(AnalyticsClient* client, const char* collection, const char* json);
// Asks the worker to send what is batched now; with wait, blocks until it has (1), or -1 when the worker ended
// first. -1 when not running or the queue is full.
int analytics_client_flush(AnalyticsClient* client, bool wait);
// Stops a running client and frees it; null is ignored.
void analytics_client_free(AnalyticsClient* client);

// Upload of crash reports to the crash-report service's minidump endpoint: one HTTP POST of a multipart form per
// report, the report file as "upload_file_minidump" and each annotation as a text field of its name (the "sentry"
// annotation carries the release for the service). Only http and https addresses are used; redirects are not
// followed. The work of the crash handler's uploader: uploads only while the database's switch is on, at most one
// attempt an hour unless rate limiting is off, each report moved to "completed" after its attempt.
#pragma once

#include "crashreport/crash_database.h"

#include <map>
#include <string>

// The build's upload address for the release or the debug project; the settings may name another.
const char* KytCrashUpload_DefaultUrl(bool debug);

// Posts one report; 1 with the server's answer (its report id, trimmed, at most 256 bytes) when it answered 2xx,
// else -1.
int KytCrashUpload_Post(const std::string& url, const std::string& reportPath,
                        const std::map<std::string, std::string>& annotations, std::string* remoteId);

// Uploads the pending reports of the database, or, while uploads are off, moves those not asked for to
// "completed" untouched; the count of reports uploaded.
int KytCrashUpload_ProcessPending(KytCrashDatabase* database, const std::string& url,
                                  const std::map<std::string, std::string>& annotations, bool rateLimit);

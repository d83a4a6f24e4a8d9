// The crash report database: a folder (the application's diagnostics folder) that the crash handler writes its
// reports into and that the application reads and steers. Layout:
//   settings.json           {"client_id": "<guid>", "uploads_enabled": bool, "last_upload_attempt": seconds}
//   new/<id>.dmp            a report being written (never listed)
//   pending/<id>.dmp        written and waiting for the uploader
//   completed/<id>.dmp      done: uploaded, or kept here because uploads were off or the upload failed
//   <state>/<id>.meta       {"created": seconds, "uploaded": bool, "upload_requested": bool, "attempts": n,
//                            "last_attempt": seconds, "remote_id": text}
// Each operation takes an exclusive lock on the file "lock" of the folder, so the handler and the application may
// act on one database at once. Report ids are lower-case GUID texts; an id of any other form is refused, so no id
// names a path outside the folder. Every function answers 1 on success and -1 on failure unless it says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct KytCrashDatabase;

struct KytCrashReportRecord {
    std::string id;
    std::string path; // the report file
    int64_t created = 0;
    bool uploaded = false;
    bool uploadRequested = false; // asked for by the user after uploads had been off
    int attempts = 0;
    int64_t lastAttempt = 0;
    std::string remoteId; // what the upload server answered
};

enum KytCrashReportState { KytCrashReportPending = 0, KytCrashReportCompleted = 1 };

// Opens the database in the folder; with create set the folder (with its parents) and its layout are made when
// missing, else NULL unless a database is there already.
KytCrashDatabase* KytCrashDatabase_Open(const char* folder, bool create);
void KytCrashDatabase_Free(KytCrashDatabase* database);
const char* KytCrashDatabase_GetFolder(const KytCrashDatabase* database);

// The settings: the client id (made at creation), the uploads switch and the time of the last upload attempt.
int KytCrashDatabase_GetClientId(KytCrashDatabase* database, std::string* id);
int KytCrashDatabase_GetUploadsEnabled(KytCrashDatabase* database, bool* enabled);
int KytCrashDatabase_SetUploadsEnabled(KytCrashDatabase* database, bool enabled);
int KytCrashDatabase_GetLastUploadAttempt(KytCrashDatabase* database, int64_t* seconds);
int KytCrashDatabase_SetLastUploadAttempt(KytCrashDatabase* database, int64_t seconds);

// The reports of one state, oldest first.
int KytCrashDatabase_List(KytCrashDatabase* database, KytCrashReportState state,
                          std::vector<KytCrashReportRecord>* reports);
// A new report: its id and the path of the file to write (in new/); the file is not created.
int KytCrashDatabase_PrepareNewReport(KytCrashDatabase* database, KytCrashReportRecord* report);
// Moves a written new report to pending/ with its metadata.
int KytCrashDatabase_FinishedWriting(KytCrashDatabase* database, KytCrashReportRecord* report);
// Throws away a new report that could not be written.
void KytCrashDatabase_AbandonNewReport(KytCrashDatabase* database, const KytCrashReportRecord& report);
// Pending to completed: after an upload (uploaded set, the server's id kept) or without one (uploads off, a
// failed attempt counted).
int KytCrashDatabase_RecordUploadAttempt(KytCrashDatabase* database, const std::string& id, bool uploaded,
                                         const std::string& remoteId);
int KytCrashDatabase_SkipUpload(KytCrashDatabase* database, const std::string& id);
// Completed and not uploaded to pending, marked as asked for; -1 for a report that is not so.
int KytCrashDatabase_RequestUpload(KytCrashDatabase* database, const std::string& id);
// TRUE for a lower-case GUID text.
bool KytCrashDatabase_IsValidId(const std::string& id);

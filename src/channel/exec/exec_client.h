// The sharing end's handle on an exec service. An ExecService takes one ExecServiceRequest and gives back one
// ExecServiceReply; two stand behind the handle: the in-process service, which runs tasks in this process through an
// exec manager, and the client of the system exec service, reached over local IPC at "drex_system_exec_server" with
// CBOR bodies and a request time-out of 10000 ms. The system service is trusted only when both its socket file and
// the process that answers on it belong to root: it receives SRD keys and credentials.
//
// Every failure is logged as one line: the operation's prefix followed by the error's display text. Passwords,
// commands and output are never logged. A handle has no lock: calls on one handle must not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "channel/exec/exec_service_msg.h"

class ExecService {
public:
    virtual ~ExecService() = default;
    virtual ExecServiceReply Request(ExecServiceRequest request) = 0;
};

struct ExecClient;
struct KytExecManager;

struct ExecClientToken {
    uint8_t* data;
    size_t capacity;
    size_t length;
};

constexpr const char* KYT_EXEC_SYSTEM_SERVICE_NAME = "drex_system_exec_server";

ExecClient* ExecClient_NewInproc();
ExecClient* ExecClient_NewSystem();
// A handle over any service (takes it over); null when memory runs out.
ExecClient* ExecClient_NewWithService(std::unique_ptr<ExecService> service);
void ExecClient_Free(ExecClient* client);
// The manager of an in-process handle, null for any other.
KytExecManager* ExecClient_GetManager(ExecClient* client);

int ExecClient_NegotiateSrd(ExecClient* client, const uint8_t* message, uint32_t length, ExecClientToken** token,
                            uint8_t* done);
void ExecClient_FreeToken(ExecClientToken* token);
int ExecClient_AddTask(ExecClient* client, ExecTaskParams* params); // consumes params
int ExecClient_StartTask(ExecClient* client, uint32_t taskId);
int ExecClient_CancelTask(ExecClient* client, uint32_t taskId);
int ExecClient_AbortTask(ExecClient* client, uint32_t taskId);
int ExecClient_TaskStarted(ExecClient* client, uint32_t taskId);
// Bytes copied (finished 0), or with finished 1 the task's exit status; -1 on failure.
int64_t ExecClient_ReadOutput(ExecClient* client, uint32_t taskId, uint8_t* buffer, uint32_t size, uint8_t* finished);
int ExecClient_CreateTempFile(ExecClient* client, const char* extension);
int ExecClient_WriteTempFile(ExecClient* client, uint32_t id, const uint8_t* data, uint32_t length);
char* ExecClient_GetTempFileName(ExecClient* client, uint32_t id);
void ExecClient_FreeString(char* text);
void ExecClient_CloseTempFile(ExecClient* client, uint32_t id);

ExecTaskParams* ExecTaskParams_NewRun(const char* command, uint32_t execFlags);
ExecTaskParams* ExecTaskParams_NewCmd(const char* command, uint32_t execFlags);
ExecTaskParams* ExecTaskParams_NewProcess(const char* file, const char* parameters, const char* directory,
                                          uint32_t execFlags);
ExecTaskParams* ExecTaskParams_NewShell(const char* scriptPath, uint32_t execFlags);
ExecTaskParams* ExecTaskParams_NewBatch(const char* scriptPath, uint32_t execFlags);
ExecTaskParams* ExecTaskParams_NewPowerShell(const char* scriptPath, uint32_t execFlags);
ExecTaskParams* ExecTaskParams_NewSondr(const char* query, uint32_t execFlags);
void ExecTaskParams_Free(ExecTaskParams* params);
void ExecTaskParams_SetEncryptedCredentials(ExecTaskParams* params, const uint8_t* blob, uint32_t length);
// Drops the old credentials, sets the new ones and marks the style's run-as bit (0x01, or 0x40 for PowerShell).
void ExecTaskParams_ReplaceCredentials(ExecTaskParams* params, ExecTaskCredentials credentials);

// The in-process service itself.
class InprocExecService final : public ExecService {
public:
    InprocExecService();
    ~InprocExecService() override;
    bool Valid() const;
    ExecServiceReply Request(ExecServiceRequest request) override;
    KytExecManager* Manager() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The argument vector a task of that style runs with (program first), and its command line as text; false with the
// error when the program is missing or the parameters do not fit the style.
bool ExecTask_BuildCommand(const ExecTaskParams& params, KytExecManager* manager, std::string* program,
                           std::vector<std::string>* argv, std::string* commandLine, ExecManagerError* error);
// Splits a parameter text into words at blanks; double quotes group (and are removed), nothing else is special.
std::vector<std::string> ExecTask_SplitWords(const std::string& text);

// The records exchanged with the exec service, which runs remote-execution tasks on the sharing machine: one
// ExecServiceRequest in, one ExecServiceReply out. Towards the system exec service each travels as the CBOR
// encoding of the record, the whole body of one IPC message:
// - unsigned integers in their shortest head; texts as text strings; booleans; an absent optional value as null;
// - byte sequences as arrays of unsigned integers, one element per byte (never CBOR byte strings);
// - a record with fields as a map of its field names (text) in declaration order, every field written;
// - a variant without content as its name (text); with content as a one-entry map {name: content}; with two values
//   as {name: [first, second]}; variant names are always text, never indices.
// The reply decoder also accepts the equivalent forms a peer may write (names as byte strings or indices, [name,
// content] pairs, {name: null} or [name, null] for variants without content, longer heads, indefinite lengths) and
// refuses anything else, nesting deeper than 128 levels and any byte after the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// ---- Records ----

struct SrdNegotiationMessage {
    enum Kind : uint8_t { Token = 0, Done = 1 };
    Kind kind = Token;
    std::vector<uint8_t> token; // Token: one SRD handshake message
};

struct ExecTaskCredentials {
    enum Kind : uint8_t { EncryptedSrd = 0, DecryptedSrd = 1 };
    Kind kind = EncryptedSrd;
    std::vector<uint8_t> blob; // EncryptedSrd: the encrypted exec credentials, unchanged
    std::string username;      // DecryptedSrd
    std::string password;      // DecryptedSrd
};

struct ExecTaskParams {
    uint32_t exec_style = 0;
    std::optional<std::string> executable;
    std::optional<std::string> cli_args;
    std::optional<std::string> working_directory;
    std::optional<ExecTaskCredentials> credentials;
    uint32_t exec_flags = 0;
};

// The variants of requests and responses share names and indices.
enum class ExecServiceKind : uint8_t {
    NegotiateSrd = 0,
    AddTask = 1,
    StartTask = 2,
    CancelTask = 3,
    AbortTask = 4,
    TaskStarted = 5,
    ReadOutput = 6,
    CreateTempFile = 7,
    WriteTempFile = 8,
    GetTempFileName = 9,
    CloseTempFile = 10,
    Terminate = 11,
};
constexpr int EXEC_SERVICE_KIND_COUNT = 12;
const char* ExecServiceKind_Name(ExecServiceKind kind); // the variant name

struct ExecServiceRequest {
    ExecServiceKind kind = ExecServiceKind::Terminate;
    SrdNegotiationMessage srd; // NegotiateSrd
    ExecTaskParams task;       // AddTask
    uint16_t id = 0;           // task id (StartTask to ReadOutput), temp-file id (WriteTempFile to CloseTempFile)
    uint32_t maxBytes = 0;     // ReadOutput
    std::string extension;     // CreateTempFile, without the dot
    std::vector<uint8_t> data; // WriteTempFile
};

struct TaskOutput {
    enum Kind : uint8_t { Stdout = 0, Finished = 1 };
    Kind kind = Stdout;
    std::vector<uint8_t> data; // Stdout
    uint32_t status = 0;       // Finished: the exit status
};

struct ExecServiceResponse {
    ExecServiceKind kind = ExecServiceKind::Terminate;
    SrdNegotiationMessage srd; // NegotiateSrd
    uint16_t id = 0;           // AddTask (task id), CreateTempFile (temp-file id)
    bool started = false;      // TaskStarted
    TaskOutput output;         // ReadOutput
    uint32_t count = 0;        // WriteTempFile (bytes written), Terminate (tasks stopped)
    std::string path;          // GetTempFileName
};

enum class ExecManagerError : uint8_t {
    TerminateTasksFailed = 0,
    InvalidTaskParams = 1,
    NotSupportedAuth = 2,
    StartTaskFailure = 3,
    CancelTaskFailure = 4,
    AbortTaskFailure = 5,
    ReadOutputFailure = 6,
    UnableToCreateTempFile = 7,
    UnableToWriteTempFile = 8,
    UnableToFindBinary = 9,
};
constexpr int EXEC_MANAGER_ERROR_COUNT = 10;

struct ExecClientError {
    enum Kind : uint8_t {
        NotSupported = 0,
        TransportError = 1,
        UnexpectedResponse = 2,
        SrdNegotiationFailed = 3,
        InvalidSrdBlob = 4,
        ExecManagerFailed = 5,
    };
    Kind kind = NotSupported;
    std::string transport;                                             // TransportError: what failed
    ExecManagerError manager = ExecManagerError::TerminateTasksFailed; // ExecManagerFailed
};
constexpr int EXEC_CLIENT_ERROR_COUNT = 6;

struct ExecServiceReply {
    bool ok = true; // Ok: response; Err: error
    ExecServiceResponse response;
    ExecClientError error;
};

// ---- Encoding and decoding ----

// Append the CBOR encoding; false only when memory runs out (out may then hold part of it).
bool ExecServiceRequest_Encode(const ExecServiceRequest& request, std::vector<uint8_t>* out);
bool ExecServiceReply_Encode(const ExecServiceReply& reply, std::vector<uint8_t>* out);
// Decodes the complete body of a reply message; false when any part is refused (no partial result).
bool ExecServiceReply_Decode(const uint8_t* data, size_t length, ExecServiceReply* reply);

// ---- Display texts ----

const char* ExecManagerError_Display(ExecManagerError error);
std::string ExecClientError_Display(const ExecClientError& error);

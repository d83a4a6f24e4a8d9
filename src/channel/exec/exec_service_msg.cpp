/*
 * Turns exec service requests and replies into CBOR, and reply bytes back into records. Encoding
 * walks a record and appends heads and payload straight to the caller's vector through a Writer.
 * Decoding moves one Reader cursor over the input: the outer Ok or Err variant comes first, its
 * index picks ReadResponse or ReadClientError, and values are consumed strictly in wire order.
 * Both directions take variant names from the tables below, so a position in a table must equal
 * the enum value. A failed read does not rewind the cursor, so the first false has to end the
 * whole decode.
 */
#include "channel/exec/exec_service_msg.h"

#include <cbor.h>

#include <new>

namespace {

// Indexed by ExecServiceKind in both directions: the encoder looks a name up by kind, and the
// decoder casts the matching position back to the enum. Reordering either side alone would
// silently turn one operation into another.
const char* const KIND_NAMES[EXEC_SERVICE_KIND_COUNT] = {
    "NegotiateSrd", "AddTask",        "StartTask",     "CancelTask",      "AbortTask",     "TaskStarted",
    "ReadOutput",   "CreateTempFile", "WriteTempFile", "GetTempFileName", "CloseTempFile", "Terminate",
};
const char* const SRD_NAMES[2] = {"Token", "Done"};
const char* const CREDENTIAL_NAMES[2] = {"EncryptedSrd", "DecryptedSrd"};
const char* const OUTPUT_NAMES[2] = {"Stdout", "Finished"};
// Position 0 means success: the encoder picks 0 for ok and the decoder sets ok from index == 0.
const char* const REPLY_NAMES[2] = {"Ok", "Err"};
// Follows the order of ExecClientError::Kind; ClientErrorHasContent tests positions of this table
// against that enum.
const char* const CLIENT_ERROR_NAMES[EXEC_CLIENT_ERROR_COUNT] = {
    "NotSupported",         "TransportError", "UnexpectedResponse",
    "SrdNegotiationFailed", "InvalidSrdBlob", "ExecManagerFailed",
};
const char* const MANAGER_ERROR_NAMES[EXEC_MANAGER_ERROR_COUNT] = {
    "TerminateTasksFailed",  "InvalidTaskParams",  "NotSupportedAuth",  "StartTaskFailure",
    "CancelTaskFailure",     "AbortTaskFailure",   "ReadOutputFailure", "UnableToCreateTempFile",
    "UnableToWriteTempFile", "UnableToFindBinary",
};
// Display wording only, in the same order as the names above. These texts never go into an encoded
// message, so rewording them does not affect the peer.
const char* const MANAGER_ERROR_TEXTS[EXEC_MANAGER_ERROR_COUNT] = {
    "Failed to terminate tasks",    "Provided task params are invalid", "Auth method is not supported",
    "Failed to start the task",     "Failed to cancel the task",        "Failed to abort the task",
    "Failed to read output",        "Failed to create temp file",       "Failed to write data to the temp file",
    "Can't find executable binary",
};

// ---- Encoding: the heads come from libcbor's encoders, which write the shortest form ----

class Writer {
public:
    // The vector is borrowed and must outlive the Writer. Existing content is kept, as each call
    // inserts at the end.
    explicit Writer(std::vector<uint8_t>* out) : out_(out) {}

    void UInt(uint64_t value) { Head(cbor_encode_uint(value, head_, sizeof(head_))); }
    void Text(const std::string& text)
    {
        // The length in the head counts bytes, not characters: a single two-byte UTF-8 character
        // gives the head 0x62.
        Head(cbor_encode_string_start(text.size(), head_, sizeof(head_)));
        out_->insert(out_->end(), text.begin(), text.end());
    }
    // Each byte becomes an integer item of its own, so values from 24 up take two bytes on the
    // wire. For example {5, 200} is written as 82 05 18 C8: array of 2, then 5, then 200 behind a
    // one-byte-argument head.
    void Bytes(const std::vector<uint8_t>& bytes)
    {
        Head(cbor_encode_array_start(bytes.size(), head_, sizeof(head_)));
        for (uint8_t b : bytes)
            UInt(b);
    }
    // Writes only the head. The caller must follow it with exactly n items (n key and value pairs
    // for Map), since nothing here counts them and a mismatch would shift everything after it.
    void Array(size_t n) { Head(cbor_encode_array_start(n, head_, sizeof(head_))); }
    void Map(size_t n) { Head(cbor_encode_map_start(n, head_, sizeof(head_))); }
    void Bool(bool value) { Head(cbor_encode_bool(value, head_, sizeof(head_))); }
    void Null() { Head(cbor_encode_null(head_, sizeof(head_))); }
    void OptionalText(const std::optional<std::string>& text)
    {
        if (text)
            Text(*text);
        else
            Null();
    }
    // {name: ...}: the content follows.
    void Variant(const char* name)
    {
        // A map with one pair whose key is the name; the next item the caller writes becomes its
        // value. No closing call is needed because the length is definite.
        Map(1);
        Text(name);
    }

private:
    // n is the number of bytes the encoder put into head_, so only the used part of the scratch
    // buffer is copied.
    void Head(size_t n) { out_->insert(out_->end(), head_, head_ + n); }
    std::vector<uint8_t>* out_;
    // The longest CBOR head is one initial byte plus an eight-byte argument, hence 9.
    unsigned char head_[9];
};

void WriteSrd(Writer& w, const SrdNegotiationMessage& m)
{
    // Done carries nothing and goes out as bare text; a token left in the record is ignored.
    if (m.kind == SrdNegotiationMessage::Done) {
        w.Text(SRD_NAMES[1]);
        return;
    }
    w.Variant(SRD_NAMES[0]);
    w.Bytes(m.token);
}

void WriteTask(Writer& w, const ExecTaskParams& t)
{
    // The count must match the key and value pairs written below. Adding a field means raising it
    // and writing the field even when it is absent, as null.
    w.Map(6);
    w.Text("exec_style");
    w.UInt(t.exec_style);
    w.Text("executable");
    w.OptionalText(t.executable);
    w.Text("cli_args");
    w.OptionalText(t.cli_args);
    w.Text("working_directory");
    w.OptionalText(t.working_directory);
    w.Text("credentials");
    // Three shapes are possible for this value: null without credentials, the still encrypted blob
    // as a byte array, or a nested two-field map with the user name and password.
    if (!t.credentials) {
        w.Null();
    } else if (t.credentials->kind == ExecTaskCredentials::EncryptedSrd) {
        w.Variant(CREDENTIAL_NAMES[0]);
        w.Bytes(t.credentials->blob);
    } else {
        w.Variant(CREDENTIAL_NAMES[1]);
        w.Map(2);
        w.Text("username");
        w.Text(t.credentials->username);
        w.Text("password");
        w.Text(t.credentials->password);
    }
    w.Text("exec_flags");
    w.UInt(t.exec_flags);
}

void WriteRequest(Writer& w, const ExecServiceRequest& r)
{
    const char* name = ExecServiceKind_Name(r.kind);
    // Requests and responses share kinds but not payloads: TaskStarted, for example, sends a task
    // id and gets a boolean back. A change to one switch therefore does not carry over to the
    // other.
    switch (r.kind) {
    case ExecServiceKind::NegotiateSrd:
        w.Variant(name);
        WriteSrd(w, r.srd);
        break;
    case ExecServiceKind::AddTask:
        w.Variant(name);
        WriteTask(w, r.task);
        break;
    case ExecServiceKind::StartTask:
    case ExecServiceKind::CancelTask:
    case ExecServiceKind::AbortTask:
    case ExecServiceKind::TaskStarted:
    case ExecServiceKind::GetTempFileName:
    case ExecServiceKind::CloseTempFile:
        w.Variant(name);
        w.UInt(r.id);
        break;
    case ExecServiceKind::ReadOutput:
        w.Variant(name);
        // Two values travel as one array inside the variant, since a map entry can hold only one
        // item. The id comes first, and the order is the only thing that tells the two apart.
        w.Array(2);
        w.UInt(r.id);
        w.UInt(r.maxBytes);
        break;
    case ExecServiceKind::CreateTempFile:
        w.Variant(name);
        w.Text(r.extension);
        break;
    case ExecServiceKind::WriteTempFile:
        w.Variant(name);
        w.Array(2);
        w.UInt(r.id);
        w.Bytes(r.data);
        break;
    case ExecServiceKind::Terminate:
        w.Text(name);
        break;
    }
}

void WriteResponse(Writer& w, const ExecServiceResponse& r)
{
    const char* name = ExecServiceKind_Name(r.kind);
    switch (r.kind) {
    case ExecServiceKind::NegotiateSrd:
        w.Variant(name);
        WriteSrd(w, r.srd);
        break;
    case ExecServiceKind::AddTask:
    case ExecServiceKind::CreateTempFile:
        w.Variant(name);
        w.UInt(r.id);
        break;
    case ExecServiceKind::StartTask:
    case ExecServiceKind::CancelTask:
    case ExecServiceKind::AbortTask:
    case ExecServiceKind::CloseTempFile:
        w.Text(name);
        break;
    case ExecServiceKind::TaskStarted:
        w.Variant(name);
        w.Bool(r.started);
        break;
    case ExecServiceKind::ReadOutput:
        w.Variant(name);
        // The output is a variant inside the response variant, so a finished task with status 0
        // nests as {"ReadOutput": {"Finished": 0}}.
        if (r.output.kind == TaskOutput::Stdout) {
            w.Variant(OUTPUT_NAMES[0]);
            w.Bytes(r.output.data);
        } else {
            w.Variant(OUTPUT_NAMES[1]);
            w.UInt(r.output.status);
        }
        break;
    case ExecServiceKind::WriteTempFile:
    case ExecServiceKind::Terminate:
        w.Variant(name);
        w.UInt(r.count);
        break;
    case ExecServiceKind::GetTempFileName:
        w.Variant(name);
        w.Text(r.path);
        break;
    }
}

void WriteClientError(Writer& w, const ExecClientError& e)
{
    // A kind outside the table falls back to entry 0 and, matching neither branch below, is
    // written as the bare name NotSupported. The index is therefore never out of bounds, whatever
    // the record holds.
    const char* name = CLIENT_ERROR_NAMES[e.kind < EXEC_CLIENT_ERROR_COUNT ? e.kind : 0];
    if (e.kind == ExecClientError::TransportError) {
        w.Variant(name);
        w.Text(e.transport);
    } else if (e.kind == ExecClientError::ExecManagerFailed) {
        w.Variant(name);
        const auto index = static_cast<unsigned>(e.manager);
        w.Text(MANAGER_ERROR_NAMES[index < EXEC_MANAGER_ERROR_COUNT ? index : 0]);
    } else {
        w.Text(name);
    }
}

// ---- Decoding: a cursor over the reply's bytes ----

constexpr int MAX_DEPTH = 128;

// Checks the whole string sequence by sequence: the lead byte gives the number of continuation
// bytes and the first bits of the code point, and each continuation byte adds six more. E2 82 AC
// starts with 2, becomes 0x82, then 0x20AC, and passes. An empty string is valid.
bool ValidUtf8(const std::string& s)
{
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<uint8_t>(s[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            // Reached by a continuation byte in lead position (0x80 to 0xBF) and by 0xF8 and
            // above.
            return false;
        }
        // The lead byte itself counts in n - i, so a sequence with extra continuation bytes needs
        // n - i to be at least extra + 1. This keeps s[i + k] in range below.
        if (n - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<uint8_t>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point that needs 1, 2 or 3 continuation bytes. A lower value is an
        // overlong form: C0 80 decodes to 0, below 0x80, and is refused. Surrogates and values
        // past 0x10FFFF are refused too; ED A0 80 gives 0xD800.
        static const uint32_t MIN[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < MIN[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// A forward-only cursor over bytes it does not own; they must stay valid while it is used. Methods
// return false on bad input and may already have moved the cursor or changed their outputs by
// then, so callers use the outputs only after true.
class Reader {
public:
    Reader(const uint8_t* data, size_t length) : p_(data), end_(data + length) {}

    bool AtEnd() const { return p_ == end_; }

    // A head: major type, argument (the value or the length), indefinite for additional info 31.
    bool Head(int* major, uint64_t* argument, bool* indefinite)
    {
        if (p_ == end_)
            return false;
        const uint8_t b = *p_++;
        *major = b >> 5;
        const uint8_t info = b & 0x1F;
        *indefinite = false;
        // Arguments 0 to 23 sit in the initial byte itself; 24 to 27 announce 1, 2, 4 or 8 bytes
        // that follow.
        if (info < 24) {
            *argument = info;
            return true;
        }
        if (info == 31) {
            *indefinite = true;
            *argument = 0;
            // Only strings, arrays and maps may have an indefinite length. This also refuses the
            // break byte 0xFF (major 7) as a head, so a break is accepted only where Break is
            // called.
            return *major >= 2 && *major <= 5;
        }
        // 28 to 30 are reserved in CBOR.
        if (info > 27)
            return false;
        // Info 25 gives 2 bytes, so 19 01 F4 is read as 1 * 256 + 244 = 500. The bytes are
        // big-endian, and longer heads than needed are accepted.
        const size_t n = size_t{1} << (info - 24);
        if (static_cast<size_t>(end_ - p_) < n)
            return false;
        uint64_t v = 0;
        for (size_t k = 0; k < n; ++k)
            v = (v << 8) | *p_++;
        *argument = v;
        return true;
    }

    // Gives 0 at the end of the input, which looks like the integer 0. A caller may use it to
    // choose a branch but must still read through a method that checks the bounds.
    uint8_t Peek() const { return p_ < end_ ? *p_ : 0; }
    bool Break()
    {
        if (p_ < end_ && *p_ == 0xFF) {
            ++p_;
            return true;
        }
        return false;
    }

    bool UInt(uint64_t max, uint64_t* value)
    {
        int major;
        bool indefinite;
        uint64_t v;
        // max is the range of the field being filled, so the caller can narrow the value without
        // losing bits.
        if (!Head(&major, &v, &indefinite) || major != 0 || indefinite || v > max)
            return false;
        *value = v;
        return true;
    }

    // Text, or a byte string holding UTF-8, definite or as chunks of the same kind.
    bool Text(std::string* out)
    {
        int major;
        bool indefinite;
        uint64_t n;
        if (!Head(&major, &n, &indefinite) || (major != 2 && major != 3))
            return false;
        out->clear();
        if (!indefinite) {
            if (!Append(out, n))
                return false;
        } else {
            for (;;) {
                if (Break())
                    break;
                int chunkMajor;
                bool chunkIndefinite;
                // Each chunk must have the major type of the outer string and a definite length of
                // its own, so chunks cannot nest. n is reused for the chunk's length.
                if (!Head(&chunkMajor, &n, &chunkIndefinite) || chunkMajor != major || chunkIndefinite ||
                    !Append(out, n))
                    return false;
            }
        }
        // The check runs on the joined text, so a character split between two chunks is still
        // accepted.
        return ValidUtf8(*out);
    }

    // An array of unsigned integers of at most 255, one per byte.
    bool Bytes(std::vector<uint8_t>* out)
    {
        uint64_t n;
        bool indefinite;
        if (!ArrayHead(&n, &indefinite))
            return false;
        out->clear();
        // Every element takes at least one byte, so a count above the remaining bytes cannot be
        // satisfied. Refusing it here avoids starting on an array that claims billions of
        // elements.
        if (!indefinite && n > static_cast<uint64_t>(end_ - p_))
            return false;
        // With an indefinite length n is 0 and only the break ends the loop. Truncated input still
        // stops it, because UInt fails at the end of the bytes.
        for (uint64_t k = 0; indefinite || k < n; ++k) {
            if (indefinite && Break())
                break;
            uint64_t b;
            if (!UInt(255, &b))
                return false;
            out->push_back(static_cast<uint8_t>(b));
        }
        // Gives back the level that ArrayHead took; the array is complete at this point.
        --depth_;
        return true;
    }

    bool Bool(bool* value)
    {
        // Booleans are matched as whole bytes, 0xF4 for false and 0xF5 for true; an integer 0 or 1
        // is not taken for one.
        if (p_ == end_ || (*p_ != 0xF4 && *p_ != 0xF5))
            return false;
        *value = *p_++ == 0xF5;
        return true;
    }

    bool NullOrUndefined()
    {
        if (p_ == end_ || (*p_ != 0xF6 && *p_ != 0xF7))
            return false;
        ++p_;
        return true;
    }

    // A variant of one of count names. hasContent tells the caller's variant apart: a variant without content may
    // come bare, as {name: null} or as [name, null]; one with content as {name: content} or [name, content]. After
    // a true result with *content set, the caller reads the content and then calls EndVariant.
    bool Variant(const char* const* names, int count, bool (*hasContent)(int), int* index, bool* content)
    {
        const uint8_t b = Peek();
        const int major = b >> 5;
        if (major == 0 || major == 2 || major == 3) {
            // A bare name or index is enough only for a variant without content: "StartTask"
            // passes as a response, while "AddTask" is refused because its id would be absent.
            if (!Name(names, count, index) || hasContent(*index))
                return false;
            *content = false;
            close_.push_back(CLOSE_NONE);
            return true;
        }
        // 0xA1 is major type 5 with length 1: a map with one pair, the name as its key and the
        // content as its value.
        if (b == 0xA1) {
            ++p_;
            if (!Enter())
                return false;
            close_.push_back(CLOSE_MAP);
        } else if (major == 4) {
            uint64_t n;
            bool indefinite;
            // The array form is a pair of name and content, so 83 is refused at once. For an
            // indefinite array the number of elements is not known yet, and EndVariant checks it
            // through the break.
            if (!ArrayHead(&n, &indefinite) || (!indefinite && n != 2))
                return false;
            close_.push_back(indefinite ? CLOSE_INDEFINITE : CLOSE_ARRAY);
        } else {
            return false;
        }
        if (!Name(names, count, index))
            return false;
        if (!hasContent(*index)) {
            if (!NullOrUndefined())
                return false;
            *content = false;
            return EndVariant();
        }
        *content = true;
        return true;
    }

    // Works from the newest entry of close_. Definite maps and arrays have no closing byte and
    // only give their nesting level back; an indefinite array must show its break here, so a third
    // element is refused.
    bool EndVariant()
    {
        if (close_.empty())
            return false;
        const int close = close_.back();
        close_.pop_back();
        if (close == CLOSE_NONE)
            return true;
        if (close == CLOSE_INDEFINITE && !Break())
            return false;
        --depth_;
        return true;
    }

private:
    enum { CLOSE_NONE, CLOSE_MAP, CLOSE_ARRAY, CLOSE_INDEFINITE };

    // Counts first and compares afterwards, so level 128 is still allowed and level 129 fails.
    bool Enter() { return ++depth_ <= MAX_DEPTH; }

    bool ArrayHead(uint64_t* n, bool* indefinite)
    {
        int major;
        if (!Head(&major, n, indefinite) || major != 4)
            return false;
        return Enter();
    }

    bool Append(std::string* out, uint64_t n)
    {
        // Compared in 64 bits before n is narrowed or added to the pointer, so a huge claimed
        // length cannot wrap round or move p_ past the end.
        if (n > static_cast<uint64_t>(end_ - p_))
            return false;
        out->append(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
        p_ += n;
        return true;
    }

    bool Name(const char* const* names, int count, int* index)
    {
        // An integer is taken as the position in the table, limited to count - 1. With the two
        // reply names, 0 is Ok, 1 is Err and 2 is refused. Otherwise the text must match an entry
        // exactly, including case.
        if ((Peek() >> 5) == 0) {
            uint64_t v;
            if (!UInt(static_cast<uint64_t>(count - 1), &v))
                return false;
            *index = static_cast<int>(v);
            return true;
        }
        std::string name;
        if (!Text(&name))
            return false;
        for (int k = 0; k < count; ++k) {
            if (name == names[k]) {
                *index = k;
                return true;
            }
        }
        return false;
    }

    const uint8_t* p_;
    const uint8_t* end_;
    int depth_ = 0;
    std::vector<int> close_;
};

bool SrdHasContent(int index)
{
    return index == SrdNegotiationMessage::Token;
}

bool AlwaysContent(int)
{
    return true;
}

// Tells Variant which responses are complete with their name alone. It must agree with
// WriteResponse, which writes these same four kinds as plain text; a new kind counts as having
// content unless it is listed here.
bool ResponseHasContent(int index)
{
    switch (static_cast<ExecServiceKind>(index)) {
    case ExecServiceKind::StartTask:
    case ExecServiceKind::CancelTask:
    case ExecServiceKind::AbortTask:
    case ExecServiceKind::CloseTempFile:
        return false;
    default:
        return true;
    }
}

bool ClientErrorHasContent(int index)
{
    return index == ExecClientError::TransportError || index == ExecClientError::ExecManagerFailed;
}

bool NeverContent(int)
{
    return false;
}

bool ReadSrd(Reader& r, SrdNegotiationMessage* m)
{
    int index;
    bool content;
    if (!r.Variant(SRD_NAMES, 2, SrdHasContent, &index, &content))
        return false;
    m->kind = static_cast<SrdNegotiationMessage::Kind>(index);
    if (content && !r.Bytes(&m->token))
        return false;
    return !content || r.EndVariant();
}

bool ReadResponse(Reader& r, ExecServiceResponse* out)
{
    int index;
    bool content;
    // Accepts names and positions alike, so the content of {"TaskStarted": true} and of the pair
    // [5, true] fills the same record.
    if (!r.Variant(KIND_NAMES, EXEC_SERVICE_KIND_COUNT, ResponseHasContent, &index, &content))
        return false;
    out->kind = static_cast<ExecServiceKind>(index);
    if (!content)
        return true;
    // v stays 0 when UInt fails, so the casts below are well defined even then. What they store is
    // dropped with the rest of the failed decode.
    uint64_t v = 0;
    bool ok = false;
    switch (out->kind) {
    case ExecServiceKind::NegotiateSrd:
        ok = ReadSrd(r, &out->srd);
        break;
    case ExecServiceKind::AddTask:
    case ExecServiceKind::CreateTempFile:
        // Ids are 16-bit; 65536 is refused here instead of being cut to 0 by the cast.
        ok = r.UInt(0xFFFF, &v);
        out->id = static_cast<uint16_t>(v);
        break;
    case ExecServiceKind::TaskStarted:
        ok = r.Bool(&out->started);
        break;
    case ExecServiceKind::ReadOutput: {
        int outputIndex;
        bool outputContent;
        // Both output variants carry content, so the bare names "Stdout" and "Finished" are not
        // accepted.
        ok = r.Variant(OUTPUT_NAMES, 2, AlwaysContent, &outputIndex, &outputContent);
        if (!ok)
            break;
        out->output.kind = static_cast<TaskOutput::Kind>(outputIndex);
        if (outputIndex == TaskOutput::Stdout) {
            ok = r.Bytes(&out->output.data);
        } else {
            ok = r.UInt(0xFFFFFFFF, &v);
            out->output.status = static_cast<uint32_t>(v);
        }
        ok = ok && r.EndVariant();
        break;
    }
    case ExecServiceKind::WriteTempFile:
    case ExecServiceKind::Terminate:
        ok = r.UInt(0xFFFFFFFF, &v);
        out->count = static_cast<uint32_t>(v);
        break;
    case ExecServiceKind::GetTempFileName:
        ok = r.Text(&out->path);
        break;
    // Leaves ok false. The kinds without content have already returned above, so a kind added to
    // the enum is refused until it gets a case here.
    default:
        break;
    }
    return ok && r.EndVariant();
}

bool ReadClientError(Reader& r, ExecClientError* out)
{
    int index;
    bool content;
    if (!r.Variant(CLIENT_ERROR_NAMES, EXEC_CLIENT_ERROR_COUNT, ClientErrorHasContent, &index, &content))
        return false;
    out->kind = static_cast<ExecClientError::Kind>(index);
    if (!content)
        return true;
    if (out->kind == ExecClientError::TransportError) {
        if (!r.Text(&out->transport))
            return false;
    } else {
        // ClientErrorHasContent lets only two kinds get this far, so this branch is
        // ExecManagerFailed, whose content is again a variant, one with no content of its own.
        int managerIndex;
        bool managerContent;
        if (!r.Variant(MANAGER_ERROR_NAMES, EXEC_MANAGER_ERROR_COUNT, NeverContent, &managerIndex, &managerContent))
            return false;
        out->manager = static_cast<ExecManagerError>(managerIndex);
        if (!r.EndVariant())
            return false;
    }
    return r.EndVariant();
}

} // namespace

const char* ExecServiceKind_Name(ExecServiceKind kind)
{
    const auto index = static_cast<unsigned>(kind);
    // The cast to unsigned and the bound make an out-of-range kind give an empty text, never null.
    return index < EXEC_SERVICE_KIND_COUNT ? KIND_NAMES[index] : "";
}

bool ExecServiceRequest_Encode(const ExecServiceRequest& request, std::vector<uint8_t>* out)
{
    if (!out)
        return false;
    try {
        Writer w(out);
        WriteRequest(w, request);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ExecServiceReply_Encode(const ExecServiceReply& reply, std::vector<uint8_t>* out)
{
    if (!out)
        return false;
    try {
        Writer w(out);
        w.Variant(REPLY_NAMES[reply.ok ? 0 : 1]);
        if (reply.ok)
            WriteResponse(w, reply.response);
        else
            WriteClientError(w, reply.error);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool ExecServiceReply_Decode(const uint8_t* data, size_t length, ExecServiceReply* reply)
{
    if (!data || !reply)
        return false;
    try {
        // Decoding fills a local record and moves it to the caller at the very end, so a refused
        // message leaves *reply as it was.
        ExecServiceReply result;
        // Forming data + length is why a null data pointer is turned away first, even with length
        // 0.
        Reader r(data, length);
        int index;
        bool content;
        if (!r.Variant(REPLY_NAMES, 2, AlwaysContent, &index, &content))
            return false;
        // Only the half of the reply chosen here is filled; the other keeps its defaults.
        result.ok = index == 0;
        const bool ok = result.ok ? ReadResponse(r, &result.response) : ReadClientError(r, &result.error);
        // The order matters: EndVariant may still have to consume a break byte, so AtEnd can be
        // asked only after it. Any byte left over then refuses the message.
        if (!ok || !r.EndVariant() || !r.AtEnd())
            return false;
        *reply = std::move(result);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

const char* ExecManagerError_Display(ExecManagerError error)
{
    const auto index = static_cast<unsigned>(error);
    return index < EXEC_MANAGER_ERROR_COUNT ? MANAGER_ERROR_TEXTS[index] : "";
}

std::string ExecClientError_Display(const ExecClientError& error)
{
    switch (error.kind) {
    case ExecClientError::NotSupported:
        return "Functionality is not supported in exec service";
    case ExecClientError::TransportError:
        return "Transport level error: " + error.transport;
    case ExecClientError::UnexpectedResponse:
        return "Client encountered unexpected response";
    case ExecClientError::SrdNegotiationFailed:
        return "Srd negotiation failed";
    case ExecClientError::InvalidSrdBlob:
        return "Provided srd credentials blob is invalid";
    case ExecClientError::ExecManagerFailed:
        // The std::string is needed because two C strings cannot be joined with +. An unknown
        // manager error gives an empty text, so the message then ends after the colon.
        return std::string("Execution manager failed: ") + ExecManagerError_Display(error.manager);
    }
    // Reached only when kind holds a value outside the enum.
    return "";
}

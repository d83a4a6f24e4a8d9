/*
 * Reads 7z and zip archives and writes zip archives through libarchive. An archive file is loaded
 * whole into memory, and each lookup or extraction opens a fresh libarchive reader over those
 * bytes and walks the headers from the first entry, so no read position carries over between
 * calls. KytArchive_LoadFile picks the backend by file extension and stores its context with
 * matching function pointers, through which later reads, extractions and the release go. The
 * readers pass kOk or a negative code among themselves, which the KytArchive calls turn into a
 * size or into 1 and -1. The zip writer is separate: create it, add files, finalize once, then
 * free it.
 */
#include "utils/archive.h"

#include "utils/file.h"
#include "utils/log.h"
#include "utils/string.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char* kLzLogger = "KytArchive";
constexpr const char* kZipLogger = "KytZip";
// ReadData keeps one chunk of this size on the stack, so a larger value costs stack space in each
// extraction.
constexpr size_t kChunkSize = 64 * 1024;

// Internal results of the readers.
constexpr int kOk = 0;
// SeekIndex also gives this for an index past the last entry.
constexpr int kNotAFile = -5;    // a folder, a link or another non-regular entry
constexpr int kReadError = -11;  // the archive could not be parsed or the entry's bytes not unpacked
constexpr int kWriteError = -30; // the file could not be read or written
constexpr int kNoEntry = -31;

// Decides which single libarchive format is enabled, so a zip file opened as SevenZip is refused
// rather than detected.
enum class Format { SevenZip, Zip };

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Bytes = std::unique_ptr<uint8_t, FreeDeleter>;

// The reader context: the whole archive file in memory.
struct Reader {
    Format format = Format::Zip;
    // libarchive reads straight from this buffer without copying it, so it must outlive every
    // ArchiveReader made from it.
    Bytes bytes;
    size_t size = 0;
};

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const char* text)
{
    // Unsigned bytes are needed because plain char may be signed, and then comparisons with values
    // such as 0xE0 would never match.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        const int length = KytString_GetUtf8SeqLen(*p);
        if (length == 0)
            return false;
        if (length > 1) {
            // The first continuation byte has a narrower range after some lead bytes. E0 80 80 is
            // overlong and fails at 0x80 < 0xA0; ED A0 80 would be the surrogate U+D800 and fails
            // at 0xA0 > 0x9F; F4 90 80 80 would be U+110000 and fails at 0x90 > 0x8F.
            unsigned char low = 0x80, high = 0xBF;
            if (*p == 0xE0)
                low = 0xA0;
            else if (*p == 0xED)
                high = 0x9F;
            else if (*p == 0xF0)
                low = 0x90;
            else if (*p == 0xF4)
                high = 0x8F;
            // A sequence cut short by the end of the text fails here or in the loop below, since
            // the NUL is no continuation byte; the checks stop there and read nothing behind it.
            if (p[1] < low || p[1] > high)
                return false;
            for (int i = 2; i < length; ++i) {
                if ((p[i] & 0xC0) != 0x80)
                    return false;
            }
        }
        p += length;
    }
    return true;
}

// A name that stays below the folder it is extracted into: relative, and without ".." components.
bool IsSafeEntryName(const char* name)
{
    if (!name || !*name || *name == '/')
        return false;
    const char* part = name;
    while (true) {
        const char* end = std::strchr(part, '/');
        const size_t length = end ? static_cast<size_t>(end - part) : std::strlen(part);
        // Whole components are compared, so "a/../b" is refused while "a..b/c" passes. Searching
        // for ".." anywhere in the name would refuse legal file names.
        if (length == 2 && part[0] == '.' && part[1] == '.')
            return false;
        if (!end)
            return true;
        part = end + 1;
    }
}

// Reads a whole file; an errno value on failure, 0 on success.
int LoadWholeFile(const char* path, Bytes& out, size_t& size)
{
    // Cleared first so that a failure which sets no errno is reported as EIO and not as some
    // older, unrelated error.
    errno = 0;
    size = 0;
    out.reset(KytFile_Load(path, &size, 0));
    if (!out)
        return errno ? errno : EIO;
    return 0;
}

// Writes the bytes to a created or truncated file; an errno value on failure, 0 on success.
int StoreWholeFile(const char* path, const std::vector<uint8_t>& bytes, bool* created)
{
    *created = false;
    // Until the open succeeds *created stays false, which lets ZipExtract tell a file it could not
    // create from one it could not fill.
    FILE* file = KytFile_Open(path, "wb");
    if (!file)
        return errno;
    *created = true;
    int error = 0;
    // An empty entry skips the write and still leaves an empty file behind.
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
        error = errno ? errno : EIO;
    // Buffered bytes may reach the disk only at the close, so an error such as a full disk can
    // first show up here. An earlier write error is kept in preference to this one.
    if (std::fclose(file) != 0 && error == 0)
        error = errno ? errno : EIO;
    return error;
}

// Falls back to the name in its stored form when it cannot be given as UTF-8, and may return NULL.
// The text belongs to the entry and is gone after the next header or once the reader is freed.
const char* EntryName(archive_entry* entry)
{
    const char* name = archive_entry_pathname_utf8(entry);
    return name ? name : archive_entry_pathname(entry);
}

// A libarchive reader over the archive's bytes, positioned before the first entry.
struct ArchiveReader {
    // NULL after a failed open; the methods test it, so a reader over unusable bytes reports an
    // error instead of failing in the constructor.
    archive* handle = nullptr;

    explicit ArchiveReader(const Reader& reader)
    {
        handle = archive_read_new();
        if (!handle)
            return;
        // Only the requested format is enabled. The seekable zip reader works from the central
        // directory at the end of the file, which the in-memory source allows.
        if (reader.format == Format::SevenZip)
            archive_read_support_format_7zip(handle);
        else
            archive_read_support_format_zip_seekable(handle);
        if (archive_read_open_memory(handle, reader.bytes.get(), reader.size) != ARCHIVE_OK)
            Close();
    }
    ~ArchiveReader() { Close(); }
    // A copy would free the same libarchive handle a second time.
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    void Close()
    {
        if (handle)
            archive_read_free(handle);
        handle = nullptr;
    }
    const char* Error() const
    {
        // The message is owned by the handle, so it has to be used before the reader is closed.
        const char* text = handle ? archive_error_string(handle) : nullptr;
        return text ? text : "not an archive";
    }

    // kOk with the entry named exactly so, kNoEntry when none is, kReadError when the archive is damaged.
    int Seek(const char* name, archive_entry** entry)
    {
        if (!handle)
            return kReadError;
        while (true) {
            const int result = archive_read_next_header(handle, entry);
            if (result == ARCHIVE_EOF)
                return kNoEntry;
            // ARCHIVE_EOF is positive and is tested first; failures lie below ARCHIVE_WARN. An
            // entry that only raises a warning is still looked at.
            if (result < ARCHIVE_WARN)
                return kReadError;
            const char* entryName = EntryName(*entry);
            // The comparison is exact and case-sensitive, and the first of several entries with
            // the same name wins.
            if (entryName && std::strcmp(entryName, name) == 0)
                return kOk;
        }
    }

    // Seeks the named entry and accepts it only when it is a regular file (no folder, link or hard link).
    int SeekFile(const char* name, archive_entry** entry)
    {
        const int found = Seek(name, entry);
        if (found != kOk)
            return found;
        // A hard link can carry the regular file type while naming another entry in place of its
        // own data, so the type alone is not enough.
        if (archive_entry_filetype(*entry) != AE_IFREG || archive_entry_hardlink(*entry))
            return kNotAFile;
        return kOk;
    }

    // Seeks the entry at the index (in archive order); kNotAFile past the last entry or for a non-regular entry.
    int SeekIndex(uint32_t index, archive_entry** entry)
    {
        if (!handle)
            return kReadError;
        // Folders and links count too, so the numbers agree with those LzReader_FindEntry returns.
        for (uint32_t i = 0;; ++i) {
            const int result = archive_read_next_header(handle, entry);
            if (result == ARCHIVE_EOF)
                return kNotAFile;
            if (result < ARCHIVE_WARN)
                return kReadError;
            if (i == index)
                break;
        }
        if (archive_entry_filetype(*entry) != AE_IFREG || archive_entry_hardlink(*entry))
            return kNotAFile;
        return kOk;
    }

    // Walks every entry header, which makes each format read its directory.
    bool Validate()
    {
        if (!handle)
            return false;
        // Only headers are read here, no entry is unpacked. Damaged file data can therefore pass
        // this check and surface later as kReadError from ReadData.
        archive_entry* entry = nullptr;
        while (true) {
            const int result = archive_read_next_header(handle, &entry);
            if (result == ARCHIVE_EOF)
                return true;
            if (result < ARCHIVE_WARN)
                return false;
        }
    }
};

// Unpacks the entry the reader stands on into memory.
int ReadData(ArchiveReader& source, std::vector<uint8_t>& out)
{
    try {
        uint8_t chunk[kChunkSize];
        while (true) {
            // Each call fills the chunk as far as the entry allows: 150000 bytes arrive as 65536,
            // 65536 and 18928, and the next call returns 0 for the end. Any negative result, even
            // a warning, counts as failure here. The bytes gathered so far then stay in the
            // vector, and the callers drop them.
            const la_ssize_t n = archive_read_data(source.handle, chunk, sizeof(chunk));
            if (n < 0)
                return kReadError;
            if (n == 0)
                return kOk;
            out.insert(out.end(), chunk, chunk + n);
        }
    } catch (const std::bad_alloc&) {
        // Running out of memory becomes an ordinary result code, so a huge entry fails like a
        // damaged one.
        return kReadError;
    }
}

// Unpacks one regular entry into memory.
int ReadEntry(const Reader& reader, const char* name, std::vector<uint8_t>& out)
{
    // A new reader starts at the first entry, so the order in which callers ask for names does not
    // matter.
    ArchiveReader source(reader);
    archive_entry* entry = nullptr;
    const int found = source.SeekFile(name, &entry);
    if (found != kOk)
        return found;
    return ReadData(source, out);
}

// A new malloc'd copy of the bytes (plus a NUL in text mode); its size, or 0 without a buffer.
size_t HandOut(const std::vector<uint8_t>& bytes, uint8_t** buffer, bool text)
{
    // In text mode the size counts the NUL: "abc" gives 4, in binary mode 3. An empty entry gives
    // 1 and an empty string in text mode, but 0 and no buffer in binary mode. The caller releases
    // the copy with free().
    const size_t size = bytes.size() + (text ? 1 : 0);
    if (size == 0)
        return 0;
    auto* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy)
        return 0;
    if (!bytes.empty())
        std::memcpy(copy, bytes.data(), bytes.size());
    if (text)
        copy[bytes.size()] = 0;
    *buffer = copy;
    return size;
}

// Extracts an entry to its own name below the current folder. The name is checked here and libarchive refuses
// absolute paths, ".." and paths through links again, so nothing lands outside that folder.
int ExtractBelowCurrentFolder(const Reader& reader, const char* name)
{
    if (!IsSafeEntryName(name))
        return kWriteError;
    ArchiveReader source(reader);
    archive_entry* entry = nullptr;
    const int found = source.SeekFile(name, &entry);
    if (found != kOk)
        return found;

    archive* disk = archive_write_disk_new();
    if (!disk)
        return kWriteError;
    // No permission or time flags are given, so the umask applies to the new file and its time is
    // that of the extraction.
    archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                             ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    // Creates the file and any missing parent folders. Even a warning counts as failure at this
    // step.
    int result = archive_write_header(disk, entry) == ARCHIVE_OK ? kOk : kWriteError;
    while (result == kOk) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        // Blocks come with their offset in the file, so gaps in sparse data are kept. The block's
        // memory belongs to the source reader and lasts until its next call.
        const int r = archive_read_data_block(source.handle, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            result = kReadError;
        else if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_WARN)
            result = kWriteError;
    }
    // Completes the file on disk and can still report an error. It is skipped after an earlier
    // failure so that the first cause is the one returned.
    if (result == kOk && archive_write_finish_entry(disk) < ARCHIVE_WARN)
        result = kWriteError;
    // Only the disk writer is released by hand; the entry belongs to the source reader, which
    // frees it on return.
    archive_write_free(disk);
    return result;
}

// The cast gives delete the real type, so that the destructor runs and frees the archive's bytes.
void ReaderFree(void* context)
{
    delete static_cast<Reader*>(context);
}

size_t ZipRead(void* context, const char* name, uint8_t** buffer, bool text)
{
    const auto* reader = static_cast<Reader*>(context);
    if (!IsValidUtf8(name)) {
        KYT_LOG_E(kZipLogger, "filename isn't a valid utf8 string");
        return 0;
    }
    std::vector<uint8_t> bytes;
    const int result = ReadEntry(*reader, name, bytes);
    // Only a damaged archive is logged. A missing name or a folder returns 0 quietly, so callers
    // can probe for optional entries.
    if (result == kReadError)
        KYT_LOG_E(kZipLogger, "read failed");
    if (result != kOk)
        return 0;
    return HandOut(bytes, buffer, text);
}

int ZipExtract(void* context, const char* name, const char* targetPath)
{
    const auto* reader = static_cast<Reader*>(context);
    if (!IsValidUtf8(name)) {
        KYT_LOG_E(kZipLogger, "filename isn't a valid utf8 string");
        return -1;
    }
    // This backend needs a target path; extracting under the entry's own name exists only in the
    // 7z backend.
    if (!targetPath)
        return -1;
    if (!IsValidUtf8(targetPath)) {
        KYT_LOG_E(kZipLogger, "outpath isn't a valid utf8 string");
        return -1;
    }
    std::vector<uint8_t> bytes;
    // The entry is unpacked completely before the target is opened, so a missing or damaged entry
    // leaves an existing target file untouched.
    const int result = ReadEntry(*reader, name, bytes);
    if (result == kReadError)
        KYT_LOG_E(kZipLogger, "read failed");
    if (result != kOk)
        return -1;
    bool created = false;
    const int error = StoreWholeFile(targetPath, bytes, &created);
    if (error != 0) {
        if (created)
            KYT_LOG_E(kZipLogger, "couldn't write output file %s", std::strerror(error));
        else
            KYT_LOG_E(kZipLogger, "couldn't create output file %s", std::strerror(error));
        return -1;
    }
    return 1;
}

bool HasSevenZipExtension(const char* path)
{
    const char* extension = KytFile_Extension(path, false);
    return extension && KytString_IEquals(extension, "7z");
}

} // namespace

// The stream's pointers lead into the reader's bytes, so both live and end together in one object.
struct LzReader {
    Reader reader;
    LzMemStream stream;
};

// Shows the bytes at the position without copying or moving; Skip does the moving. With 10 bytes
// left a request for 16 is cut to 10, and at the end the size becomes 0 while the result is still
// 0.
int LzMemStream::Look(const void** data, size_t* size)
{
    const size_t left = static_cast<size_t>(end - pos);
    if (*size > left)
        *size = left;
    *data = pos;
    return 0;
}

// All or nothing, unlike Read: a count beyond the end returns 1 and leaves the position alone.
int LzMemStream::Skip(size_t count)
{
    if (count > static_cast<size_t>(end - pos))
        return 1;
    pos += count;
    return 0;
}

// A short read is a success, with the count actually copied stored in *size; 0 means the end was
// reached.
int LzMemStream::Read(void* data, size_t* size)
{
    const size_t left = static_cast<size_t>(end - pos);
    if (*size > left)
        *size = left;
    if (*size > 0)
        std::memcpy(data, pos, *size);
    pos += *size;
    return 0;
}

// The origin is 0 for the start, 1 for the current position and 2 for the end. On success *offset
// is replaced by the new position counted from the start.
int LzMemStream::Seek(int64_t* offset, int origin)
{
    const uint8_t* base;
    if (origin == 0)
        base = start;
    else if (origin == 1)
        base = pos;
    else if (origin == 2)
        base = end;
    else
        return 1;
    const int64_t from = base - start;
    const int64_t length = end - start;
    // Tested as numbers before any pointer is formed, since a pointer outside the buffer would be
    // undefined. With 100 bytes and the position at 40, origin 1 accepts -40 to 60; an offset of
    // -10 moves to 30 and stores 30. Landing exactly on the end is allowed.
    if (*offset < -from || *offset > length - from)
        return 1;
    pos = base + *offset;
    *offset = pos - start;
    return 0;
}

// Gives kWriteError when the path is NULL or the file cannot be loaded, and kReadError when its
// content is no readable 7z archive. *out is set only on success, and the caller then ends the
// reader with LzReader_Close.
int LzReader_Open(LzReader** out, const char* path)
{
    if (!out)
        return kReadError;
    *out = nullptr;
    if (!path)
        return kWriteError;
    auto* reader = new (std::nothrow) LzReader();
    if (!reader)
        return kReadError;
    reader->reader.format = Format::SevenZip;
    if (LoadWholeFile(path, reader->reader.bytes, reader->reader.size) != 0) {
        delete reader;
        return kWriteError;
    }
    const uint8_t* bytes = reader->reader.bytes.get();
    reader->stream.start = reader->stream.pos = bytes;
    reader->stream.end = bytes + reader->reader.size;
    bool valid = false;
    try {
        // The probe borrows the reader's bytes, so it lives in this inner block and is gone before
        // the reader may be deleted below.
        ArchiveReader probe(reader->reader);
        valid = probe.Validate();
    } catch (const std::bad_alloc&) {
        valid = false;
    }
    if (!valid) {
        delete reader;
        return kReadError;
    }
    *out = reader;
    return kOk;
}

int LzReader_FindEntry(LzReader* reader, const char* name)
{
    if (!reader || !name)
        return kNoEntry;
    ArchiveReader source(reader->reader);
    if (!source.handle)
        return kNoEntry;
    archive_entry* entry = nullptr;
    // Counts from 0 in archive order and includes entries of every type, so a match may be a
    // folder, which extraction by index then refuses with kNotAFile.
    for (int index = 0; archive_read_next_header(source.handle, &entry) >= ARCHIVE_WARN; ++index) {
        const char* entryName = EntryName(entry);
        if (entryName && std::strcmp(entryName, name) == 0)
            return index;
    }
    return kNoEntry;
}

int LzReader_ExtractToMemory(LzReader* reader, uint32_t index, uint8_t** buffer, size_t* size)
{
    // The outputs are cleared before the arguments are checked, so a failed call leaves no stale
    // pointer or size behind.
    if (buffer)
        *buffer = nullptr;
    if (size)
        *size = 0;
    if (!reader || !buffer || !size)
        return kReadError;
    ArchiveReader source(reader->reader);
    archive_entry* entry = nullptr;
    int result = source.SeekIndex(index, &entry);
    std::vector<uint8_t> bytes;
    if (result == kOk)
        result = ReadData(source, bytes);
    if (result != kOk)
        return result;
    // An empty entry is a success with a NULL buffer and size 0, so callers must judge by the
    // result and not by the buffer.
    if (bytes.empty())
        return kOk;
    *size = HandOut(bytes, buffer, false);
    // The entry has at least one byte here, so a size of 0 can only mean that the copy could not
    // be allocated.
    return *size == bytes.size() ? kOk : kReadError;
}

int LzReader_ExtractToFile(LzReader* reader, uint32_t index, const char* targetPath)
{
    if (!reader)
        return kReadError;
    if (targetPath) {
        uint8_t* buffer = nullptr;
        size_t size = 0;
        const int result = LzReader_ExtractToMemory(reader, index, &buffer, &size);
        if (result != kOk)
            return result;
        // An empty entry arrives as NULL and 0, which makes an empty vector and then an empty
        // file.
        std::vector<uint8_t> bytes(buffer, buffer + size);
        std::free(buffer);
        bool created = false;
        return StoreWholeFile(targetPath, bytes, &created) == 0 ? kOk : kWriteError;
    }
    // Without a target the entry goes below the current folder under its own name. The name is
    // copied into a string because the entry's text disappears with the source reader at the end
    // of the block.
    std::string name;
    {
        ArchiveReader source(reader->reader);
        archive_entry* entry = nullptr;
        const int result = source.SeekIndex(index, &entry);
        if (result != kOk)
            return result;
        // A nameless entry becomes "", which IsSafeEntryName refuses, so the extraction ends with
        // kWriteError.
        name = EntryName(entry) ? EntryName(entry) : "";
    }
    return ExtractBelowCurrentFolder(reader->reader, name.c_str());
}

void LzReader_Close(LzReader* reader)
{
    delete reader;
}

size_t KytLzArchive_Read(LzReader* lz, const char* name, uint8_t** buffer, bool text)
{
    if (!lz || !name || !buffer)
        return 0;
    const Reader* reader = &lz->reader;
    if (!IsValidUtf8(name))
        return 0;
    std::vector<uint8_t> bytes;
    const int result = ReadEntry(*reader, name, bytes);
    // A missing name is a normal answer and stays out of the log; a damaged archive or an entry
    // that is no regular file is logged.
    if (result == kNoEntry)
        return 0;
    if (result != kOk) {
        KYT_LOG_E(kLzLogger, "failed to extract %s", name);
        return 0;
    }
    return HandOut(bytes, buffer, text);
}

int KytLzArchive_Extract(LzReader* lz, const char* name, const char* targetPath)
{
    if (!lz || !name)
        return -1;
    const Reader* reader = &lz->reader;
    if (!IsValidUtf8(name) || (targetPath && !IsValidUtf8(targetPath)))
        return -1;
    int result;
    // With a target the entry is first unpacked in memory, and the file is opened only once that
    // has worked. Without one the entry is written block by block under its own name, after the
    // checks on that name.
    if (targetPath) {
        std::vector<uint8_t> bytes;
        result = ReadEntry(*reader, name, bytes);
        bool created = false;
        if (result == kOk && StoreWholeFile(targetPath, bytes, &created) != 0)
            result = kWriteError;
    } else {
        result = ExtractBelowCurrentFolder(*reader, name);
    }
    if (result == kNoEntry)
        return -1;
    if (result != kOk) {
        KYT_LOG_E(kLzLogger, "failed to extract %s", name);
        return -1;
    }
    return 1;
}

namespace {

// This and the next two functions adapt the 7z calls to the void* signatures in KytArchive.
void LzFree(void* context)
{
    LzReader_Close(static_cast<LzReader*>(context));
}

size_t LzReadOp(void* context, const char* name, uint8_t** buffer, bool text)
{
    return KytLzArchive_Read(static_cast<LzReader*>(context), name, buffer, text);
}

int LzExtractOp(void* context, const char* name, const char* targetPath)
{
    return KytLzArchive_Extract(static_cast<LzReader*>(context), name, targetPath);
}

} // namespace

// With nothing loaded all four fields are NULL. They are set together, because the functions cast
// the context to the type their backend created.
struct KytArchive {
    void* context = nullptr;
    void (*freeReader)(void* context) = nullptr;
    size_t (*readEntry)(void* context, const char* name, uint8_t** buffer, bool text) = nullptr;
    int (*extractEntry)(void* context, const char* name, const char* targetPath) = nullptr;
};

KytArchive* KytArchive_New()
{
    return new (std::nothrow) KytArchive();
}

// Resetting every field makes a second close harmless and turns later reads into plain failures.
static void ArchiveClose(KytArchive* archive)
{
    if (archive->context && archive->freeReader)
        archive->freeReader(archive->context);
    *archive = KytArchive();
}

int KytArchive_LoadFile(KytArchive* archive, const char* path)
{
    if (!archive || !path)
        return -1;
    // The previous archive is dropped before the new path is tried, so after a failed load the
    // object is empty and no longer serves the old entries.
    ArchiveClose(archive);
    if (!KytFile_Exists(path))
        return -1;

    // The extension alone decides; every other file is opened as a zip archive, whatever its
    // content.
    if (HasSevenZipExtension(path)) {
        LzReader* lz = nullptr;
        if (LzReader_Open(&lz, path) != kOk) {
            KYT_LOG_E(kLzLogger, "the archive %s could not be opened", path);
            return -1;
        }
        archive->context = lz;
        archive->freeReader = LzFree;
        archive->readEntry = LzReadOp;
        archive->extractEntry = LzExtractOp;
        return 1;
    }
    Reader* reader = new (std::nothrow) Reader();
    if (!reader)
        return -1;
    bool opened = false;
    try {
        reader->format = Format::Zip;
        const int error = LoadWholeFile(path, reader->bytes, reader->size);
        if (error != 0) {
            KYT_LOG_E(kZipLogger, "the file %s could not be opened (%s)", path, std::strerror(error));
        } else {
            ArchiveReader probe(*reader);
            opened = probe.Validate();
            // The error text is fetched while the probe still exists, since it is part of the
            // probe's handle.
            if (!opened)
                KYT_LOG_E(kZipLogger, "the archive %s could not be opened (%s)", path, probe.Error());
        }
    } catch (const std::bad_alloc&) {
        opened = false;
    }
    // The failures after the allocation meet here, so the reader is freed in one place. Past this
    // point the archive owns it.
    if (!opened) {
        delete reader;
        return -1;
    }
    archive->context = reader;
    archive->freeReader = ReaderFree;
    archive->readEntry = ZipRead;
    archive->extractEntry = ZipExtract;
    return 1;
}

size_t KytArchive_ReadBinary(KytArchive* archive, const char* name, uint8_t** buffer)
{
    // Cleared here because the backends write *buffer only on success.
    if (buffer)
        *buffer = nullptr;
    if (!archive || !archive->readEntry || !name || !buffer)
        return 0;
    return archive->readEntry(archive->context, name, buffer, false);
}

size_t KytArchive_ReadString(KytArchive* archive, const char* name, char** buffer)
{
    if (buffer)
        *buffer = nullptr;
    if (!archive || !archive->readEntry || !name || !buffer)
        return 0;
    // The returned size includes the NUL: a text of 5 bytes gives 6, and an empty entry gives 1,
    // which keeps it apart from the 0 of a failure.
    return archive->readEntry(archive->context, name, reinterpret_cast<uint8_t**>(buffer), true);
}

int KytArchive_ExtractFile(KytArchive* archive, const char* name, const char* targetPath)
{
    if (!archive || !archive->extractEntry || !name)
        return -1;
    return archive->extractEntry(archive->context, name, targetPath);
}

void KytArchive_Free(KytArchive* archive)
{
    if (!archive)
        return;
    ArchiveClose(archive);
    delete archive;
}

struct KytZipWriter {
    archive* handle = nullptr;
    // Set by the first finalize, after which neither another file nor a second finalize is
    // accepted.
    bool finalized = false;
};

KytZipWriter* KytZipWriter_New(const char* path)
{
    if (!path)
        return nullptr;
    archive* handle = archive_write_new();
    if (!handle)
        return nullptr;
    // The order matters: the deflate setting applies to the zip format chosen just before, and
    // both must be in place before the output is opened.
    if (archive_write_set_format_zip(handle) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(handle) != ARCHIVE_OK ||
        archive_write_open_filename(handle, path) != ARCHIVE_OK) {
        const char* error = archive_error_string(handle);
        KYT_LOG_E(kZipLogger, "the file %s could not be created (%s)", path, error ? error : "unknown error");
        archive_write_free(handle);
        return nullptr;
    }
    auto* writer = new (std::nothrow) KytZipWriter();
    if (!writer) {
        archive_write_free(handle);
        return nullptr;
    }
    writer->handle = handle;
    return writer;
}

int KytZipWriter_WriteFile(KytZipWriter* writer, const char* path)
{
    if (!writer || !writer->handle || writer->finalized || !path)
        return -1;
    if (!IsValidUtf8(path)) {
        KYT_LOG_E(kZipLogger, "filename isn't a valid utf8 string");
        return -1;
    }
    // Only the base name goes into the archive, so files with the same name from different folders
    // become entries with the same name.
    const char* name = KytFile_Base(path);
    Bytes bytes;
    size_t size = 0;
    const int error = LoadWholeFile(path, bytes, size);
    // A path that loads but has no base name is refused as well and is reported as EISDIR.
    if (error != 0 || !*name) {
        KYT_LOG_E(kZipLogger, "the file %s could not be opened (%s)", path, std::strerror(error ? error : EISDIR));
        return -1;
    }
    struct stat info {};
    // A failing stat is tolerated; the entry then just carries no modification time.
    const bool haveInfo = stat(path, &info) == 0;

    archive_entry* entry = archive_entry_new();
    if (!entry)
        return -1;
    archive_entry_set_pathname_utf8(entry, name);
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    // The size is declared before the header is written and has to equal the number of bytes that
    // follow.
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    if (haveInfo)
        archive_entry_set_mtime(entry, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    int result = 1;
    if (archive_write_header(writer->handle, entry) < ARCHIVE_WARN) {
        const char* text = archive_error_string(writer->handle);
        KYT_LOG_E(kZipLogger, "failed to start file %s (%s)", name, text ? text : "unknown error");
        // An empty file skips the data call and still becomes an entry. Fewer bytes written than
        // declared count as failure.
        result = -1;
    } else if ((size > 0 && archive_write_data(writer->handle, bytes.get(), size) != static_cast<la_ssize_t>(size)) ||
               archive_write_finish_entry(writer->handle) < ARCHIVE_WARN) {
        result = -1;
    }
    // This entry was created here, unlike those handed out by a reader, so it is freed on success
    // and on failure alike.
    archive_entry_free(entry);
    return result;
}

int KytZipWriter_Finalize(KytZipWriter* writer)
{
    if (!writer || !writer->handle || writer->finalized)
        return -1;
    // Marked before the close, so a close that failed is not attempted again through this
    // function.
    writer->finalized = true;
    // The close writes the zip's central directory, without which the file is no complete archive.
    // Its result is the last chance to notice a write error.
    return archive_write_close(writer->handle) == ARCHIVE_OK ? 1 : -1;
}

void KytZipWriter_Free(KytZipWriter* writer)
{
    if (!writer)
        return;
    // libarchive closes a handle that is still open when freeing it, but this function returns
    // nothing, so only KytZipWriter_Finalize tells whether the archive was completed.
    if (writer->handle)
        archive_write_free(writer->handle);
    delete writer;
}

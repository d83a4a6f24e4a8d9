// Reading ZIP and 7z archives (one interface over both readers) and writing
// ZIP archives with deflate. The archive file is read into memory when it is
// opened; every read or extraction unpacks its entry again from there.
#pragma once

#include <cstddef>
#include <cstdint>

struct KytArchive;

// An empty archive object; NULL when memory runs out.
KytArchive* KytArchive_New();
// 1 when the archive was opened, -1 otherwise (a missing file without a log record). An extension "7z" in any case
// selects the 7z reader; any other extension, or none, the ZIP reader.
int KytArchive_LoadFile(KytArchive* archive, const char* path);
// The size of the entry named exactly so, with a new buffer (free()) holding its bytes; 0 and no buffer when no
// archive is loaded or the entry is missing, a folder or cannot be read.
size_t KytArchive_ReadBinary(KytArchive* archive, const char* name, uint8_t** buffer);
// As ReadBinary with one NUL byte appended; the result counts that byte.
size_t KytArchive_ReadString(KytArchive* archive, const char* name, char** buffer);
// 1 when the entry was written to the target file (created or truncated), -1 otherwise. Without a target a 7z
// entry goes to its own name below the current folder (absolute names, ".." components and links refused); a ZIP
// entry needs a target.
int KytArchive_ExtractFile(KytArchive* archive, const char* name, const char* targetPath);
void KytArchive_Free(KytArchive* archive);

// The 7z reader. Entries are numbered in the archive's order; results are 0 for success or a negative code:
// -5 not a regular file (folder, link), -11 damaged archive or entry, -30 file not read or written, -31 no entry.

// A byte range read as a stream: Look offers the next bytes without copying, Skip and Read advance, Seek moves
// (origin 0 start, 1 current, 2 end). Results: 0 success, 1 for an unknown origin or a position outside the range.
struct LzMemStream {
    const uint8_t* start = nullptr;
    const uint8_t* pos = nullptr;
    const uint8_t* end = nullptr;

    int Look(const void** data, size_t* size);
    int Skip(size_t count);
    int Read(void* data, size_t* size);
    int Seek(int64_t* offset, int origin);
};

struct LzReader;

// Loads the whole 7z file into memory and checks its directory; 0 with a new reader, -30 when the file cannot be
// read, -11 when it is no readable 7z archive.
int LzReader_Open(LzReader** reader, const char* path);
// The index of the first entry whose UTF-8 name equals the given one byte for byte; -31 when none does.
int LzReader_FindEntry(LzReader* reader, const char* name);
// The entry's bytes in a new buffer (free(); none for an empty entry); 0, -5 for an index past the end or a
// non-regular entry, -11 when it cannot be unpacked.
int LzReader_ExtractToMemory(LzReader* reader, uint32_t index, uint8_t** buffer, size_t* size);
// Writes the entry to the target file (created or truncated); without a target, to its own name below the current
// folder, where absolute names, ".." components and links are refused (-30). 0 or a negative code.
int LzReader_ExtractToFile(LzReader* reader, uint32_t index, const char* targetPath);
void LzReader_Close(LzReader* reader);

// The 7z operations behind KytArchive: Extract gives 1, or -1 for a missing entry or a failed extraction ("failed
// to extract %s" logged); Read gives the entry's size (plus a NUL in text mode) with a new buffer, or 0.
int KytLzArchive_Extract(LzReader* reader, const char* name, const char* targetPath);
size_t KytLzArchive_Read(LzReader* reader, const char* name, uint8_t** buffer, bool text);

struct KytZipWriter;

// A writer that has created (or truncated) the ZIP file; NULL on failure.
KytZipWriter* KytZipWriter_New(const char* path);
// 1 when the file's contents were added, deflated, as an entry named after its last path component; -1 otherwise.
int KytZipWriter_WriteFile(KytZipWriter* writer, const char* path);
// Writes the central directory and closes the file; 1 on success, -1 otherwise.
int KytZipWriter_Finalize(KytZipWriter* writer);
void KytZipWriter_Free(KytZipWriter* writer);

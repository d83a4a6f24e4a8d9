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

struct KytZipWriter;

// A writer that has created (or truncated) the ZIP file; NULL on failure.
KytZipWriter* KytZipWriter_New(const char* path);
// 1 when the file's contents were added, deflated, as an entry named after its last path component; -1 otherwise.
int KytZipWriter_WriteFile(KytZipWriter* writer, const char* path);
// Writes the central directory and closes the file; 1 on success, -1 otherwise.
int KytZipWriter_Finalize(KytZipWriter* writer);
void KytZipWriter_Free(KytZipWriter* writer);

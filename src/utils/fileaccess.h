// Protection of private files. On this system a protected file belongs to the user the process runs as and only
// that user may use it: files get mode 0600, folders 0700. Paths are UTF-8 texts.
#pragma once

// Makes the file (or folder) private to the current user: owner-only permission bits and no extended access list
// entries. 1 on success; -1 when it is a symbolic link, cannot be read or changed, or belongs to another user that
// cannot be replaced as owner.
int KytFs_RestrictAccess(const char* path);
// Gives a file moved into a folder the protection of that folder: the folder's permission bits (without execute
// bits for a file) less the umask, and no extended access list entries. 1 on success, -1 otherwise.
int KytFs_ResetAccess(const char* path);
// Copies the file, replacing the destination; the copy gets the source's permission bits. 1 on success, -1 when a
// path is not valid UTF-8, both name the same file, or the copy fails (logged at ERROR).
int KytFs_CopyFile(const char* source, const char* destination);

// Private files of the broker client: the folders that hold its login state and its key files are made readable by
// their owner only (0700), and those files are written whole (a temporary file of mode 0600 in the same folder,
// flushed and renamed into place), so a reader never sees half a file and no other account ever sees the contents.
//
// Contract: paths are plain local paths; a symbolic link in the last component is never followed (a folder that is
// a link, or a file that is one, fails). Every function may run on any thread; none keeps state.
#pragma once

#include <cstddef>

// Creates the folder and any missing parents (made 0700), and makes the last component 0700 when it exists
// already and belongs to the current user. TRUE when the folder exists afterwards with that mode.
bool KytVazFiles_MakePrivateFolder(const char* path);
// Writes the bytes to the path through a 0600 temporary file in the same folder renamed into place; the old file is
// kept whole when anything fails. TRUE when written.
bool KytVazFiles_WritePrivate(const char* path, const void* data, size_t size);

// What the Win32 file layer (file_win32.cc) offers the engine's other Win32 code: a file on a
// handle that code has opened itself, with the flags it needs (the journal's exclusive opens
// that never follow a reparse point, in fs_win32.cc), so that positioned I/O is written once
// per platform.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <memory>

#include "engine/io/fs.h"

namespace selfpatch {

// Takes over h (a synchronous handle, open for reading and writing or for reading only) and
// closes it with the File.
std::unique_ptr<FsFile> fileOnHandle(HANDLE h);

}  // namespace selfpatch

// What the Win32 file layer (file_win32.cc) offers the platform's Env (env_win32.cc): a File on
// a handle the Env has opened itself, with the share mode and flags each of its opens needs, so
// that positioned I/O is written once per platform.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <memory>

#include "engine/io/file.h"

namespace selfpatch {

// Takes over h (a synchronous handle, open for reading and writing or for reading only) and
// closes it with the File.
std::unique_ptr<File> fileOnHandle(HANDLE h);

}  // namespace selfpatch

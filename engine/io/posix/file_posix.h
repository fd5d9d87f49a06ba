// What the POSIX file layer (file_posix.cc) offers the engine's other POSIX code: a file on a
// descriptor that code has opened itself, with the flags it needs (the journal's exclusive,
// never-following opens in fs_posix.cc), so that positioned I/O is written once per platform.
#pragma once

#include <memory>

#include "engine/io/fs.h"

namespace selfpatch {

// Takes over fd (open for reading and writing, or for reading only) and closes it with the
// File.
std::unique_ptr<FsFile> fileOnDescriptor(int fd);

}  // namespace selfpatch

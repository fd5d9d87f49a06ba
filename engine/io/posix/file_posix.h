// What the POSIX file layer (file_posix.cc) offers the platform's Env (env_posix.cc): a File on
// a descriptor the Env has opened itself, with the flags each of its opens needs, so that
// positioned I/O is written once per platform.
#pragma once

#include <memory>

#include "engine/io/file.h"

namespace selfpatch {

// Takes over fd (open for reading and writing, or for reading only) and closes it with the
// File.
std::unique_ptr<File> fileOnDescriptor(int fd);

}  // namespace selfpatch

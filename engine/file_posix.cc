// POSIX file layer: stdio streams with 64-bit offsets.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include "engine/file.h"
#include "engine/stdio_file.h"

namespace selfpatch {
namespace {

class PosixFile final : public StdioFile {
 public:
  using StdioFile::StdioFile;
  bool seek(int64_t position) override {
    return position >= 0 && fseeko(f_, off_t(position), SEEK_SET) == 0;
  }
  bool seekEnd(int64_t* length) override {
    if (fseeko(f_, 0, SEEK_END) != 0) return false;
    off_t end = ftello(f_);
    if (end < 0) return false;
    *length = int64_t(end);
    return true;
  }
  bool setLength(int64_t length) override {
    return length >= 0 && ftruncate(fileno(f_), off_t(length)) == 0;
  }
};

}  // namespace

std::unique_ptr<File> openFile(const char* path, const char* mode) {
  FILE* f = openStdio(path, mode);
  if (!f) return nullptr;
  return std::make_unique<PosixFile>(f);
}

}  // namespace selfpatch

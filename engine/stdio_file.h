// What the file layers of all platforms share: a File over a C stdio stream, whose reads,
// writes, flushes and close are the same everywhere; each platform adds its 64-bit seeks and
// its length change.
#pragma once

#include <stdio.h>
#include <string.h>

#include "engine/file.h"

namespace selfpatch {

class StdioFile : public File {
 public:
  explicit StdioFile(FILE* f) : f_(f) {}
  ~StdioFile() override {
    if (f_) fclose(f_);
  }
  bool read(void* buf, size_t n, size_t* got) override {
    *got = fread(buf, 1, n, f_);
    if (*got < n && ferror(f_)) {
      clearerr(f_);
      return false;
    }
    return true;
  }
  bool write(const void* buf, size_t n) override { return fwrite(buf, 1, n, f_) == n; }
  bool flush() override { return fflush(f_) == 0; }
  bool close() override {
    FILE* f = f_;
    f_ = nullptr;
    return fclose(f) == 0;
  }

 protected:
  FILE* f_;
};

// Opens path with a stdio mode and sets its buffering; null when it cannot be opened.
inline FILE* openStdio(const char* path, const char* mode) {
  FILE* f = fopen(path, mode);
  if (!f) return nullptr;
  // On a stream open for update, every seek refills the stdio buffer with a read from the new
  // position, and writes on either side of a seek are never combined. The engine gathers small
  // Writes itself and reads and writes the target in large pieces, so the buffer only costs.
  // The patch file is read front to back: a larger buffer means fewer reads.
  if (strchr(mode, '+')) {
    setvbuf(f, nullptr, _IONBF, 0);
  } else {
    setvbuf(f, nullptr, _IOFBF, 64 * 1024);
  }
  return f;
}

}  // namespace selfpatch

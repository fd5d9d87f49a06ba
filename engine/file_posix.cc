// POSIX file layer: stdio streams with 64-bit offsets.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "engine/file.h"
#include "engine/stdio_file.h"

namespace selfpatch {
namespace {

// Implements File over a stdio stream and the descriptor beneath it. Seeks move the stream's
// position, while positioned reads and writes, length queries, truncation and syncing act on the
// descriptor. The descriptor calls therefore push out buffered output first, except setLength,
// which leaves that flush to its caller.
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
  // The target's stream is unbuffered, so positioned calls on its descriptor see every write.
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < 0 || fflush(f_) != 0) return false;
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (*got < n) {
      // Asks only for what is still missing: with n = 10 and 6 bytes left in the file, one call
      // gives 6, the next gives 0 at offset + 6, and the result is true with *got = 6.
      ssize_t r = pread(fileno(f_), p + *got, n - *got, off_t(offset + int64_t(*got)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) break;
      *got += size_t(r);
    }
    return true;
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    if (offset < 0 || fflush(f_) != 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (size_t done = 0; done < n;) {
      ssize_t w = pwrite(fileno(f_), p + done, n - done, off_t(offset + int64_t(done)));
      if (w < 0 && errno == EINTR) continue;
      // Zero counts as failure too, since done would not advance and the loop might never end.
      if (w <= 0) return false;
      done += size_t(w);
    }
    return true;
  }
  bool length(int64_t* length) override {
    struct stat st;
    if (fflush(f_) != 0 || fstat(fileno(f_), &st) != 0) return false;
    *length = int64_t(st.st_size);
    return true;
  }
  // fsync covers only what the kernel already holds, so the stdio buffer is emptied first.
  bool sync() override { return fflush(f_) == 0 && fsync(fileno(f_)) == 0; }
};

}  // namespace

std::unique_ptr<File> openFile(const char* path, const char* mode) {
  FILE* f = openStdio(path, mode);
  if (!f) return nullptr;
  return std::make_unique<PosixFile>(f);
}

}  // namespace selfpatch

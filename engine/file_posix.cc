// POSIX file layer: stdio streams with 64-bit offsets.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "engine/file.h"

namespace selfpatch {
namespace {

class PosixFile final : public File {
 public:
  explicit PosixFile(FILE* f) : f_(f) {}
  ~PosixFile() override {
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
  bool flush() override { return fflush(f_) == 0; }
  bool setLength(int64_t length) override {
    return length >= 0 && ftruncate(fileno(f_), off_t(length)) == 0;
  }
  bool close() override {
    FILE* f = f_;
    f_ = nullptr;
    return fclose(f) == 0;
  }

 private:
  FILE* f_;
};

}  // namespace

std::unique_ptr<File> openFile(const char* path, const char* mode) {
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
  return std::make_unique<PosixFile>(f);
}

}  // namespace selfpatch

// Win32 file layer: MSVCRT stdio streams with 64-bit positions, so that a 32-bit process reaches
// offsets past 4 GiB. The length change goes to the operating system handle under the stream.
#include <io.h>
#include <stdio.h>
#include <string.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "engine/file.h"

namespace selfpatch {
namespace {

class Win32File final : public File {
 public:
  explicit Win32File(FILE* f) : f_(f) {}
  ~Win32File() override {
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
    return position >= 0 && _fseeki64(f_, position, SEEK_SET) == 0;
  }
  bool seekEnd(int64_t* length) override {
    if (_fseeki64(f_, 0, SEEK_END) != 0) return false;
    int64_t end = _ftelli64(f_);
    if (end < 0) return false;
    *length = end;
    return true;
  }
  bool flush() override { return fflush(f_) == 0; }
  // The handle's own position is saved and restored around the change, and the stream is then
  // re-seeked to where it stood, so that no read-ahead from before the change survives it.
  // On failure the length is unknown; the stream position is restored when possible.
  bool setLength(int64_t length) override {
    if (length < 0) return false;
    int64_t position = _ftelli64(f_);
    if (position < 0 || fflush(f_) != 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f_)));
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER to, saved, zero;
    to.QuadPart = length;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(h, zero, &saved, FILE_CURRENT)) return false;
    bool ok = SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h);
    ok = SetFilePointerEx(h, saved, nullptr, FILE_BEGIN) && ok;
    return _fseeki64(f_, position, SEEK_SET) == 0 && ok;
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
  // As on POSIX: the engine gathers small Writes and moves the target in large pieces, so a
  // stdio buffer on the target only adds a read after every seek; the patch file is read front
  // to back, where a larger buffer means fewer reads.
  if (strchr(mode, '+')) {
    setvbuf(f, nullptr, _IONBF, 0);
  } else {
    setvbuf(f, nullptr, _IOFBF, 64 * 1024);
  }
  return std::make_unique<Win32File>(f);
}

}  // namespace selfpatch

// Win32 file layer: MSVCRT stdio streams with 64-bit positions, so that a 32-bit process reaches
// offsets past 4 GiB. The length change goes to the operating system handle under the stream.
#include <io.h>
#include <stdio.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "engine/file.h"
#include "engine/stdio_file.h"

namespace selfpatch {
namespace {

class Win32File final : public StdioFile {
 public:
  using StdioFile::StdioFile;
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
  // Through the stream for now: these move its position.
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    return seek(offset) && read(buf, n, got);
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    return seek(offset) && write(buf, n);
  }
  bool length(int64_t* length) override {
    if (fflush(f_) != 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f_)));
    LARGE_INTEGER size;
    if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &size)) return false;
    *length = size.QuadPart;
    return true;
  }
  bool sync() override {
    if (fflush(f_) != 0) return false;
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f_)));
    return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
  }
};

}  // namespace

std::unique_ptr<File> openFile(const char* path, const char* mode) {
  FILE* f = openStdio(path, mode);
  if (!f) return nullptr;
  return std::make_unique<Win32File>(f);
}

}  // namespace selfpatch

// Win32 file layer: the system's own file handle, read and written at offsets given in an
// OVERLAPPED (64-bit, so that a 32-bit process reaches past 4 GiB). The handle is opened for
// synchronous use: each call completes before it returns, and the handle's own file pointer,
// which such calls also move, is never relied on.
#include <string.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>

#include "engine/file.h"

namespace selfpatch {
namespace {

// Largest piece handed to one ReadFile or WriteFile, whose counts are 32-bit.
constexpr size_t MAX_PIECE = size_t(1) << 30;

OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = DWORD(uint64_t(offset));
  o.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  return o;
}

class Win32File final : public File {
 public:
  explicit Win32File(HANDLE h) : h_(h) {}
  ~Win32File() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < 0) return false;
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (*got < n) {
      OVERLAPPED o = at(offset + int64_t(*got));
      DWORD want = DWORD(n - *got < MAX_PIECE ? n - *got : MAX_PIECE), r = 0;
      if (!ReadFile(h_, p + *got, want, &r, &o)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return false;
      }
      if (r == 0) break;
      *got += r;
    }
    return true;
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    if (offset < 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (size_t done = 0; done < n;) {
      OVERLAPPED o = at(offset + int64_t(done));
      DWORD want = DWORD(n - done < MAX_PIECE ? n - done : MAX_PIECE), w = 0;
      if (!WriteFile(h_, p + done, want, &w, &o) || w == 0) return false;
      done += w;
    }
    return true;
  }
  bool length(int64_t* length) override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_, &size)) return false;
    *length = size.QuadPart;
    return true;
  }
  bool setLength(int64_t length) override {
    if (length < 0) return false;
    LARGE_INTEGER to;
    to.QuadPart = length;
    return SetFilePointerEx(h_, to, nullptr, FILE_BEGIN) && SetEndOfFile(h_);
  }
  bool sync() override { return FlushFileBuffers(h_) != 0; }
  bool close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

}  // namespace

std::unique_ptr<File> openFile(const char* path, const char* mode) {
  DWORD access = GENERIC_READ | (strchr(mode, '+') ? GENERIC_WRITE : 0);
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32File>(h);
}

}  // namespace selfpatch

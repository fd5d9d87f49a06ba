// Win32 file layer: the system's own file handle, opened for synchronous use, read and written
// at 64-bit offsets (so that a 32-bit process reaches past 4 GiB).
//
// Each positioned call sets the handle's file pointer and then reads or writes there. An offset
// in an OVERLAPPED would do it in one call, but Wine (8.0) then makes a round trip to its server
// for the completion of every call: about 22 us against 2 us for the two calls here, and a real
// patch makes millions. The handle belongs to this object alone and every call sets its pointer
// first, so no call depends on where an earlier one left it. The pointer is one per handle, so
// each pointer and transfer pair runs under the object's lock: reads from several threads at
// once (the whole-file checks) cannot move the pointer under one another. Taken uncontended, on
// the commands' one thread, it costs a few nanoseconds.
//
// The handles are those the platform's Env (env_win32.cc) opens.
#define WIN32_LEAN_AND_MEAN
#include "engine/io/win32/file_win32.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

#include "engine/io/win32/wide_path.h"

namespace selfpatch {
namespace {

std::atomic<uint32_t> lastError{0};

// A call failed: its GetLastError() is the cause the words of the failure name.
bool failed() {
  noteFileError(GetLastError());
  return false;
}

// Largest piece handed to one ReadFile or WriteFile, whose counts are 32-bit.
constexpr size_t MAX_PIECE = size_t(1) << 30;

bool seekTo(HANDLE h, int64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return SetFilePointerEx(h, to, nullptr, FILE_BEGIN) != 0;
}

// Holds a critical section for the length of a scope.
class Locked {
 public:
  explicit Locked(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
  ~Locked() { LeaveCriticalSection(&cs_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CRITICAL_SECTION& cs_;
};

class Win32File final : public File {
 public:
  explicit Win32File(HANDLE h) : h_(h) { InitializeCriticalSection(&pointer_); }
  ~Win32File() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    DeleteCriticalSection(&pointer_);
  }

  bool identity(uint64_t* device, uint64_t* index) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h_, &info)) return false;
    *device = info.dwVolumeSerialNumber;
    *index = (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
  }

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < 0) return false;
    Locked hold(pointer_);
    if (!seekTo(h_, offset)) return failed();
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (*got < n) {
      DWORD want = DWORD(n - *got < MAX_PIECE ? n - *got : MAX_PIECE), r = 0;
      if (!ReadFile(h_, p + *got, want, &r, nullptr)) return failed();
      if (r == 0) break;  // the end of the file
      *got += r;
    }
    return true;
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    if (offset < 0) return false;
    // Past the end, the file grows and the gap reads as zero.
    Locked hold(pointer_);
    if (!seekTo(h_, offset)) return failed();
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (size_t done = 0; done < n;) {
      DWORD want = DWORD(n - done < MAX_PIECE ? n - done : MAX_PIECE), w = 0;
      if (!WriteFile(h_, p + done, want, &w, nullptr)) return failed();
      if (w == 0) return noteFileError(ERROR_WRITE_FAULT), false;
      done += w;
    }
    return true;
  }
  bool length(int64_t* length) override {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h_, &size)) return failed();
    *length = size.QuadPart;
    return true;
  }
  bool setLength(int64_t length) override {
    if (length < 0) return false;
    Locked hold(pointer_);
    return (seekTo(h_, length) && SetEndOfFile(h_)) || failed();
  }
  bool sync() override { return FlushFileBuffers(h_) != 0 || failed(); }
  bool close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0 || failed();
  }

 private:
  HANDLE h_;
  CRITICAL_SECTION pointer_;  // over the handle's file pointer
};

}  // namespace

uint32_t lastFileError() { return lastError.load(std::memory_order_relaxed); }
void clearFileError() { lastError.store(0, std::memory_order_relaxed); }
void noteFileError(uint32_t code) { lastError.store(code, std::memory_order_relaxed); }

std::unique_ptr<File> fileOnHandle(HANDLE h) { return std::make_unique<Win32File>(h); }

}  // namespace selfpatch

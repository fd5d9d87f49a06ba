// The Win32 Env: files by name on raw handles (the file layer's, file_win32.cc, on the handles
// opened here), the journal's files never through a reparse point, free space and threads.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // SetFileInformationByHandle
#endif
#define WIN32_LEAN_AND_MEAN
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <new>

#include "engine/io/env.h"
#include "engine/io/path_name.h"
#include "engine/io/win32/file_win32.h"
#include "engine/io/win32/wide_path.h"

namespace selfpatch {

struct Thread {
  HANDLE handle;
  void (*fn)(void*);
  void* arg;
};

namespace {

// Hashing needs little stack: the buffers are on the heap.
constexpr SIZE_T STACK_SIZE = 256 * 1024;

bool failed(SystemError* error, DWORD code) {
  error->code = uint32_t(code);
  return false;
}

bool failedWithLastError(SystemError* error) { return failed(error, GetLastError()); }

// Whether h names a plain file on a disk, not a reparse point or a folder; otherwise closes it.
bool keepRegular(HANDLE h, SystemError* error) {
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    failed(error, ERROR_CANT_ACCESS_FILE);
  } else if (!GetFileInformationByHandle(h, &info)) {
    failedWithLastError(error);
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    failed(error, ERROR_DIRECTORY);
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    failed(error, ERROR_CANT_ACCESS_FILE);
  } else {
    return true;
  }
  CloseHandle(h);
  return false;
}

// No sharing: the journal is this run's alone while it is open.
HANDLE openHandle(const char* path, DWORD disposition) {
  const WideText name = widePath(path);
  if (!name.c_str()) return SetLastError(ERROR_INVALID_NAME), INVALID_HANDLE_VALUE;
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Sets aside room for the file's first `length` bytes: the allocation size where the system has
// it; the length too, as on POSIX, which on NTFS allocates the clusters where the allocation
// call is missing (Wine).
bool reserveRoom(HANDLE h, int64_t length, SystemError* error) {
  FILE_ALLOCATION_INFO info;
  info.AllocationSize.QuadPart = length;
  if (!SetFileInformationByHandle(h, FileAllocationInfo, &info, sizeof info) &&
      GetLastError() == ERROR_DISK_FULL) {
    return failed(error, ERROR_DISK_FULL);
  }
  LARGE_INTEGER now, to;
  if (!GetFileSizeEx(h, &now)) return failedWithLastError(error);
  if (now.QuadPart >= length) return true;
  to.QuadPart = length;
  return (SetFilePointerEx(h, to, nullptr, FILE_BEGIN) && SetEndOfFile(h)) ||
         failedWithLastError(error);
}

// With its trailing separator, as GetDiskFreeSpaceExW wants it.
PathName folderOf(const char* path) {
  const char* slash = nullptr;
  for (const char* c = path; *c; ++c) {
    if (*c == '/' || *c == '\\') slash = c;
  }
  if (!slash) return PathName(".\\");
  return PathName(path, size_t(slash - path) + 1);
}

class Win32TargetLock final : public TargetLock {};

// A new thread's stack is only 4-byte aligned in a 32-bit process, and the code it runs (the
// journal's SSE2 checksum) keeps 16-byte values on it: the entry realigns it for everything below.
#if defined(__i386__)
#define REALIGNS_STACK __attribute__((force_align_arg_pointer))
#else
#define REALIGNS_STACK
#endif
REALIGNS_STACK DWORD WINAPI entry(LPVOID p) {
  Thread* t = static_cast<Thread*>(p);
  t->fn(t->arg);
  return 0;
}

class Win32Env final : public Env {
 public:
  std::unique_ptr<File> open(const char* path, const char* mode, SystemError* error) override {
    const bool writing = strchr(mode, '+') != nullptr;
    // A file open for writing is a run's target: no other open may write or delete it
    // meanwhile (a second run's open then fails with a sharing violation), readers still may.
    const DWORD share =
        writing ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const WideText name = widePath(path);
    if (!name.c_str()) return failed(error, ERROR_INVALID_NAME), nullptr;
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | (writing ? GENERIC_WRITE : 0), share,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      error->held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
      return failed(error, code), nullptr;
    }
    return fileOnHandle(h);
  }

  std::unique_ptr<File> createExclusive(const char* path, int64_t reserve,
                                        SystemError* error) override {
    HANDLE h = openHandle(path, CREATE_NEW);
    if (h == INVALID_HANDLE_VALUE) return failedWithLastError(error), nullptr;
    SystemError ignored;
    if (!keepRegular(h, error)) return removeRegular(path, &ignored), nullptr;
    if (reserve < 0 || !reserveRoom(h, reserve, error)) {
      if (reserve < 0) failed(error, ERROR_INVALID_PARAMETER);
      CloseHandle(h);
      removeRegular(path, &ignored);
      error->noRoom = true;
      return nullptr;
    }
    return fileOnHandle(h);
  }

  std::unique_ptr<File> openExistingRegular(const char* path, SystemError* error) override {
    HANDLE h = openHandle(path, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return failedWithLastError(error), nullptr;
    if (!keepRegular(h, error)) return nullptr;
    return fileOnHandle(h);
  }

  bool removeRegular(const char* path, SystemError* error) override {
    const WideText name = widePath(path);
    if (!name.c_str()) return failed(error, ERROR_INVALID_NAME);
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD e = GetLastError();
      return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || failed(error, e);
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return failed(error, ERROR_DIRECTORY);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return failed(error, ERROR_CANT_ACCESS_FILE);
    return DeleteFileW(name.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND ||
           failedWithLastError(error);
  }

  bool syncFolderOf(const char*, SystemError*) override { return true; }

  bool freeSpace(const char* path, int64_t* bytes, SystemError* error) override {
    ULARGE_INTEGER available;
    const WideText folder = widePath(folderOf(path).c_str());
    if (!folder.c_str()) return failed(error, ERROR_INVALID_NAME);
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
      return failedWithLastError(error);
    }
    *bytes = available.QuadPart > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(available.QuadPart);
    return true;
  }

  std::unique_ptr<File> openTarget(const char* path, std::unique_ptr<TargetLock>* lock,
                                   SystemError* error) override {
    std::unique_ptr<File> f = open(path, "rb+", error);
    if (f) *lock = std::make_unique<Win32TargetLock>();
    return f;
  }

  Thread* startThread(void (*fn)(void*), void* arg, SystemError* error) override {
    Thread* t = new (std::nothrow) Thread{nullptr, fn, arg};
    if (!t) return failed(error, ERROR_NOT_ENOUGH_MEMORY), nullptr;
    t->handle =
        CreateThread(nullptr, STACK_SIZE, entry, t, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!t->handle) {
      failedWithLastError(error);
      delete t;
      return nullptr;
    }
    return t;
  }

  void joinThread(Thread* thread) override {
    if (!thread) return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
  }

  unsigned processorCount() override {
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
      return 1;
    }
    unsigned n = 0;
    for (; process; process &= process - 1) ++n;
    return n;
  }
};

// At namespace scope, not a function's static: that one's guarded first use brought the
// runtime's thread-safe initialisation into the Windows program (3 KB).
Win32Env thePlatformEnv;

}  // namespace

void systemErrorText(uint32_t code, char* buf, size_t n) {
  wchar_t wide[512];
  DWORD units = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, wide, DWORD(sizeof wide / sizeof wide[0]), nullptr);
  // The system ends its texts with a period and CR LF; the words around them add their own.
  while (units > 0 && (wide[units - 1] == L'\r' || wide[units - 1] == L'\n' ||
                       wide[units - 1] == L' ' || wide[units - 1] == L'.')) {
    --units;
  }
  int bytes = units == 0 ? 0
                         : WideCharToMultiByte(CP_UTF8, 0, wide, int(units), buf, int(n - 1),
                                               nullptr, nullptr);
  if (bytes <= 0) bytes = snprintf(buf, n, "system error %lu", (unsigned long)code);
  buf[bytes > 0 && size_t(bytes) < n ? size_t(bytes) : n - 1] = '\0';
}

Env& platformEnv() { return thePlatformEnv; }

}  // namespace selfpatch

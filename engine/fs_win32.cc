// Win32 platform calls of the resume journal: files on raw handles with positioned reads and
// writes (an OVERLAPPED offset on a synchronous handle), never through a reparse point.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600  // SetFileInformationByHandle
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "engine/fs.h"

namespace selfpatch {
namespace {

// Positioned calls move the handle's own pointer; nothing else uses it.
OVERLAPPED at(int64_t offset) {
  OVERLAPPED o = {};
  o.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFFu);
  o.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  return o;
}

class Win32FsFile final : public FsFile {
 public:
  explicit Win32FsFile(HANDLE h) : h_(h) {}
  ~Win32FsFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  bool setLength(int64_t length) override {
    if (length < 0) return false;
    FILE_END_OF_FILE_INFO info;
    info.EndOfFile.QuadPart = length;
    return SetFileInformationByHandle(h_, FileEndOfFileInfo, &info, sizeof info) != 0;
  }
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < 0) return false;
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (*got < n) {
      DWORD want = DWORD(n - *got > (1u << 30) ? (1u << 30) : n - *got);
      DWORD r = 0;
      OVERLAPPED o = at(offset + int64_t(*got));
      if (!ReadFile(h_, p + *got, want, &r, &o)) return GetLastError() == ERROR_HANDLE_EOF;
      if (r == 0) break;
      *got += r;
    }
    return true;
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    if (offset < 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (size_t done = 0; done < n;) {
      DWORD want = DWORD(n - done > (1u << 30) ? (1u << 30) : n - done);
      DWORD w = 0;
      OVERLAPPED o = at(offset + int64_t(done));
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
  bool sync() override { return FlushFileBuffers(h_) != 0; }
  bool close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != 0;
  }
  // The allocation size where the system has it; the length too, as on POSIX, which on NTFS
  // allocates the clusters where the allocation call is missing (Wine).
  bool reserve(int64_t length) override {
    if (length < 0) return false;
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = length;
    if (!SetFileInformationByHandle(h_, FileAllocationInfo, &info, sizeof info) &&
        GetLastError() == ERROR_DISK_FULL) {
      return false;
    }
    int64_t now = 0;
    return this->length(&now) && (now >= length || setLength(length));
  }

 private:
  HANDLE h_;
};

// The handle names a plain file on a disk, not a reparse point or a folder.
std::unique_ptr<FsFile> regularOrNull(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    return nullptr;
  }
  return std::make_unique<Win32FsFile>(h);
}

// No sharing: the journal is this run's alone while it is open.
HANDLE openHandle(const char* path, DWORD disposition) {
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string folderOf(const char* path) {
  std::string p(path);
  size_t slash = p.find_last_of("/\\");
  if (slash == std::string::npos) return ".\\";
  return p.substr(0, slash + 1);
}

class Win32TargetLock final : public TargetLock {};

}  // namespace

std::unique_ptr<FsFile> createExclusive(const char* path) {
  return regularOrNull(openHandle(path, CREATE_NEW));
}

std::unique_ptr<FsFile> openExistingRegular(const char* path) {
  return regularOrNull(openHandle(path, OPEN_EXISTING));
}

bool removeRegular(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
  return DeleteFileA(path) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool syncFolderOf(const char*) { return true; }

bool freeSpace(const char* path, int64_t* bytes) {
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExA(folderOf(path).c_str(), &available, nullptr, nullptr)) return false;
  *bytes = available.QuadPart > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(available.QuadPart);
  return true;
}

std::unique_ptr<TargetLock> lockTarget(const char*) { return std::make_unique<Win32TargetLock>(); }

}  // namespace selfpatch

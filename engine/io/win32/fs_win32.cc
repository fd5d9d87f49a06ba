// Win32 platform calls of the resume journal: files on raw handles, never through a reparse
// point. The journal's files are the file layer's (file_win32.cc), made on the handles of the
// opens here.
#define WIN32_LEAN_AND_MEAN
#include <string.h>
#include <windows.h>

#include "engine/io/fs.h"
#include "engine/io/path_name.h"
#include "engine/io/win32/file_win32.h"
#include "engine/io/win32/wide_path.h"

namespace selfpatch {
namespace {

// The handle names a plain file on a disk, not a reparse point or a folder.
std::unique_ptr<FsFile> regularOrNull(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(h);
    return nullptr;
  }
  return fileOnHandle(h);
}

// No sharing: the journal is this run's alone while it is open.
HANDLE openHandle(const char* path, DWORD disposition) {
  const WideText name = widePath(path);
  if (!name.c_str()) return INVALID_HANDLE_VALUE;
  return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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

}  // namespace

std::unique_ptr<FsFile> createExclusive(const char* path) {
  return regularOrNull(openHandle(path, CREATE_NEW));
}

std::unique_ptr<FsFile> openExistingRegular(const char* path) {
  return regularOrNull(openHandle(path, OPEN_EXISTING));
}

bool removeRegular(const char* path) {
  const WideText name = widePath(path);
  if (!name.c_str()) return false;
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
  }
  if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
  return DeleteFileW(name.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool syncFolderOf(const char*) { return true; }

bool freeSpace(const char* path, int64_t* bytes) {
  ULARGE_INTEGER available;
  const WideText folder = widePath(folderOf(path).c_str());
  if (!folder.c_str() || !GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
    return false;
  }
  *bytes = available.QuadPart > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(available.QuadPart);
  return true;
}

std::unique_ptr<TargetLock> lockTarget(const char*) { return std::make_unique<Win32TargetLock>(); }

}  // namespace selfpatch

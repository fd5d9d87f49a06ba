// POSIX platform calls of the resume journal and the target lock. The journal's files are the
// file layer's (file_posix.cc), made on the descriptors of the opens here.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include "engine/io/posix/file_posix.h"
#include "engine/io/fs.h"
#include "engine/io/path_name.h"

namespace selfpatch {
namespace {

std::unique_ptr<FsFile> regularOrNull(int fd) {
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return fileOnDescriptor(fd);
}

PathName folderOf(const char* path) {
  const char* slash = strrchr(path, '/');
  if (!slash) return PathName(".");
  if (slash == path) return PathName("/");
  return PathName(path, size_t(slash - path));
}

class PosixTargetLock final : public TargetLock {
 public:
  explicit PosixTargetLock(int fd) : fd_(fd) {}
  ~PosixTargetLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<FsFile> createExclusive(const char* path) {
  return regularOrNull(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

std::unique_ptr<FsFile> openExistingRegular(const char* path) {
  // O_NONBLOCK: a FIFO planted at the path must not block the open; it is refused below.
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  return regularOrNull(fd);
}

bool removeRegular(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  return unlink(path) == 0 || errno == ENOENT;
}

bool syncFolderOf(const char* path) {
  int fd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool freeSpace(const char* path, int64_t* bytes) {
  struct statvfs st;
  if (statvfs(path, &st) != 0) return false;
  *bytes = int64_t(st.f_bavail) * int64_t(st.f_frsize);
  return true;
}

std::unique_ptr<TargetLock> lockTarget(const char* path) {
  // O_NONBLOCK: no wait on a FIFO; it changes nothing for a regular file.
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long it grows
#ifdef F_OFD_SETLK
  const int command = F_OFD_SETLK;
#else
  const int command = F_SETLK;
#endif
  if (fcntl(fd, command, &lock) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixTargetLock>(fd);
}

}  // namespace selfpatch

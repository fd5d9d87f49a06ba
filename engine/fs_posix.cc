// POSIX platform calls of the resume journal and the target lock.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "engine/fs.h"

namespace selfpatch {
namespace {

// Owns the descriptor: the destructor closes it unless close() has already done so.
class PosixFsFile final : public FsFile {
 public:
  explicit PosixFsFile(int fd) : fd_(fd) {}
  ~PosixFsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool setLength(int64_t length) override {
    return length >= 0 && ftruncate(fd_, off_t(length)) == 0;
  }
  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < 0) return false;
    uint8_t* p = static_cast<uint8_t*>(buf);
    // pread may return less than asked, so the loop goes on until n bytes or end of file. Reaching
    // the end is still success; callers must compare *got with n to notice a short read.
    while (*got < n) {
      ssize_t r = pread(fd_, p + *got, n - *got, off_t(offset + int64_t(*got)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) break;
      *got += size_t(r);
    }
    return true;
  }
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    if (offset < 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    for (size_t done = 0; done < n;) {
      ssize_t w = pwrite(fd_, p + done, n - done, off_t(offset + int64_t(done)));
      if (w < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as failure, since retrying it could loop forever.
      if (w <= 0) return false;
      done += size_t(w);
    }
    return true;
  }
  bool length(int64_t* length) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return false;
    *length = int64_t(st.st_size);
    return true;
  }
  bool sync() override { return fsync(fd_) == 0; }
  bool close() override {
    int fd = fd_;
    // Cleared before the call so that the destructor never closes the number again, even if this
    // close fails; by then it could belong to another file.
    fd_ = -1;
    return ::close(fd) == 0;
  }
  bool reserve(int64_t length) override {
    // posix_fallocate returns the error number itself, hence the comparison with 0. It can
    // lengthen the file but never shortens it.
    return length >= 0 && posix_fallocate(fd_, 0, off_t(length)) == 0;
  }

 private:
  int fd_;
};

// Takes over fd in every case: it ends up in the returned object or is closed here. Checking the
// open descriptor rather than the path ensures that the file examined is the file used.
std::unique_ptr<FsFile> regularOrNull(int fd) {
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixFsFile>(fd);
}

// "a" gives ".", "/a" gives "/", and "/x/a" gives "/x".
std::string folderOf(const char* path) {
  std::string p(path);
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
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
  // O_EXCL makes the open fail if anything already has this name, even a dangling symbolic link.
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
  // A missing file counts as removed. lstat does not follow links, so a symbolic link is refused
  // as not regular.
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) return false;
  return unlink(path) == 0 || errno == ENOENT;
}

// Syncing a file does not by itself make its directory entry durable, so this belongs after the
// creation or removal it is to preserve.
bool syncFolderOf(const char* path) {
  int fd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool freeSpace(const char* path, int64_t* bytes) {
  struct statvfs st;
  // f_bavail leaves out blocks reserved for privileged users, and it counts in units of f_frsize,
  // not f_bsize: 1,000 blocks of 4,096 make 4,096,000 bytes.
  if (statvfs(path, &st) != 0) return false;
  *bytes = int64_t(st.f_bavail) * int64_t(st.f_frsize);
  return true;
}

std::unique_ptr<TargetLock> lockTarget(const char* path) {
  // O_NONBLOCK: no wait on a FIFO; it changes nothing for a regular file.
  int fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  // Zeroing the whole struct matters: open file description locks require l_pid to be 0.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // the whole file, however long it grows
#ifdef F_OFD_SETLK
  // This lock belongs to the open file description. The F_SETLK kind belongs to the process, which
  // loses it on closing any descriptor of the same file.
  const int command = F_OFD_SETLK;
#else
  const int command = F_SETLK;
#endif
  // Neither command waits, so a conflicting lock gives null at once. On success the descriptor
  // must stay open, as closing it releases the lock.
  if (fcntl(fd, command, &lock) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixTargetLock>(fd);
}

}  // namespace selfpatch

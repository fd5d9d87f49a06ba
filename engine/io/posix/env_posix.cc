// The POSIX Env: files by name (the file layer's, file_posix.cc, on the descriptors opened here),
// the journal's folder, free space, the target with its fcntl lock and pthreads.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <new>

#include "engine/io/env.h"
#include "engine/io/path_name.h"
#include "engine/io/posix/file_posix.h"

namespace selfpatch {

struct Thread {
  pthread_t id;
  void (*fn)(void*);
  void* arg;
};

namespace {

// Hashing needs little stack: the buffers are on the heap.
constexpr size_t STACK_SIZE = 256 * 1024;

bool failed(SystemError* error, int code) {
  error->code = uint32_t(code);
  return false;
}

bool failedWithErrno(SystemError* error) { return failed(error, errno); }

// The code for something at a path that is not a regular file.
int notRegular(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

// Whether fd is a regular file; otherwise closes it.
bool keepRegular(int fd, SystemError* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    failedWithErrno(error);
  } else if (!S_ISREG(st.st_mode)) {
    failed(error, notRegular(st.st_mode));
  } else {
    return true;
  }
  ::close(fd);
  return false;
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

void* entry(void* p) {
  Thread* t = static_cast<Thread*>(p);
  t->fn(t->arg);
  return nullptr;
}

class PosixEnv final : public Env {
 public:
  std::unique_ptr<File> open(const char* path, const char* mode, SystemError* error) override {
    int flags = (strchr(mode, '+') ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    int fd;
    do {
      fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failedWithErrno(error), nullptr;
    return fileOnDescriptor(fd);
  }

  std::unique_ptr<File> createExclusive(const char* path, int64_t reserve,
                                        SystemError* error) override {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return failedWithErrno(error), nullptr;
    SystemError ignored;
    if (!keepRegular(fd, error)) return removeRegular(path, &ignored), nullptr;
    // posix_fallocate returns its error instead of setting errno.
    const int rc = reserve == 0 ? 0 : reserve < 0 ? EINVAL : posix_fallocate(fd, 0, off_t(reserve));
    if (rc != 0) {
      ::close(fd);
      removeRegular(path, &ignored);
      error->noRoom = true;
      return failed(error, rc), nullptr;
    }
    return fileOnDescriptor(fd);
  }

  std::unique_ptr<File> openExistingRegular(const char* path, SystemError* error) override {
    // O_NONBLOCK: a FIFO planted at the path must not block the open; it is refused below.
    const int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failedWithErrno(error), nullptr;
    if (!keepRegular(fd, error)) return nullptr;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      failedWithErrno(error);
      ::close(fd);
      return nullptr;
    }
    return fileOnDescriptor(fd);
  }

  bool removeRegular(const char* path, SystemError* error) override {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT || failedWithErrno(error);
    if (!S_ISREG(st.st_mode)) return failed(error, notRegular(st.st_mode));
    return unlink(path) == 0 || errno == ENOENT || failedWithErrno(error);
  }

  bool syncFolderOf(const char* path, SystemError* error) override {
    int fd = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failedWithErrno(error);
    bool ok = fsync(fd) == 0 || failedWithErrno(error);
    ::close(fd);
    return ok;
  }

  bool freeSpace(const char* path, int64_t* bytes, SystemError* error) override {
    struct statvfs st;
    if (statvfs(path, &st) != 0) return failedWithErrno(error);
    *bytes = int64_t(st.f_bavail) * int64_t(st.f_frsize);
    return true;
  }

  std::unique_ptr<File> openTarget(const char* path, std::unique_ptr<TargetLock>* held,
                                   SystemError* error) override {
    // O_NONBLOCK: no wait on a FIFO; it changes nothing for a regular file, and goes again below.
    int fd;
    do {
      fd = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failedWithErrno(error), nullptr;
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
    int kept = -1;  // the lock's own descriptor on the same open
    const int flags = fcntl(fd, F_GETFL);
    if (fcntl(fd, command, &lock) != 0) {
      // The codes of a lock another process holds.
      error->held = errno == EAGAIN || errno == EACCES;
    } else if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
      kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    if (kept < 0) {
      failedWithErrno(error);
      ::close(fd);
      return nullptr;
    }
    *held = std::make_unique<PosixTargetLock>(kept);
    return fileOnDescriptor(fd);
  }

  Thread* startThread(void (*fn)(void*), void* arg, SystemError* error) override {
    Thread* t = new (std::nothrow) Thread{pthread_t(), fn, arg};
    if (!t) return failed(error, ENOMEM), nullptr;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
      pthread_attr_setstacksize(&attr, STACK_SIZE);
      // The thread starts with every signal blocked, so that a stop the user asks for reaches
      // the run's own thread: its handler ends the process there, before that thread writes on.
      sigset_t all, before;
      sigfillset(&all);
      pthread_sigmask(SIG_SETMASK, &all, &before);
      rc = pthread_create(&t->id, &attr, entry, t);
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      pthread_attr_destroy(&attr);
    }
    if (rc != 0) {
      delete t;
      return failed(error, rc), nullptr;
    }
    return t;
  }

  void joinThread(Thread* thread) override {
    if (!thread) return;
    pthread_join(thread->id, nullptr);
    delete thread;
  }

  unsigned processorCount() override {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : unsigned(n);
  }
};

// At namespace scope, not a function's static: that one's guarded first use brought the
// runtime's thread-safe initialisation into the Windows program (3 KB).
PosixEnv thePlatformEnv;

// strerror_r has two forms: the GNU one may return a static text instead of filling buf.
[[maybe_unused]] const char* errorText(int result, const char* buf) {
  return result == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* errorText(const char* result, const char*) { return result; }

}  // namespace

void systemErrorText(uint32_t code, char* buf, size_t n) {
  char own[256] = "";
  const char* text = errorText(strerror_r(int(code), own, sizeof own), own);
  if (!text || !*text) text = "unknown error";
  snprintf(buf, n, "%s", text);
}

Env& platformEnv() { return thePlatformEnv; }

}  // namespace selfpatch

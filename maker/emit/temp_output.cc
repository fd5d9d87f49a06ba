#include "maker/emit/temp_output.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace selfpatch {

namespace {

// The paths the handler removes: fixed storage, since a handler may not allocate. A slot's
// path is written before its flag is set and the flag cleared before the path changes, so the
// handler never sees a path half written.
constexpr int SLOTS = 4;
char slotPath[SLOTS][PATH_MAX];
bool slotFolder[SLOTS];
volatile sig_atomic_t slotUsed[SLOTS];
std::mutex slotsMutex;  // between threads that set and clear; the handler takes no lock

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

void removeAndDie(int sig) {
  const int saved = errno;
  // The files first: a folder goes only once it is empty.
  for (bool folders : {false, true}) {
    for (int i = 0; i < SLOTS; ++i) {
      if (!slotUsed[i] || slotFolder[i] != folders) continue;
      if (folders) {
        rmdir(slotPath[i]);
      } else {
        unlink(slotPath[i]);
      }
    }
  }
  errno = saved;
  // SA_RESETHAND has put the default action back: the signal, raised again, ends the process
  // once the handler returns, with the status a shell reports for it.
  raise(sig);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : SIGNALS) {
      struct sigaction old;
      if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = removeAndDie;
      sigemptyset(&sa.sa_mask);
      for (int other : SIGNALS) sigaddset(&sa.sa_mask, other);
      sa.sa_flags = SA_RESETHAND;
      sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace

SignalsHeld::SignalsHeld() {
  installHandlers();
  sigset_t held;
  sigemptyset(&held);
  for (int sig : SIGNALS) sigaddset(&held, sig);
  pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void RemovedOnSignal::set(const std::string& path, bool folder) {
  clear();
  if (path.size() >= PATH_MAX) return;
  installHandlers();
  std::lock_guard<std::mutex> lock(slotsMutex);
  for (int i = 0; i < SLOTS; ++i) {
    if (slotUsed[i]) continue;
    std::memcpy(slotPath[i], path.c_str(), path.size() + 1);
    slotFolder[i] = folder;
    slotUsed[i] = 1;
    slot_ = i;
    return;
  }
}

void RemovedOnSignal::clear() {
  if (slot_ < 0) return;
  std::lock_guard<std::mutex> lock(slotsMutex);
  slotUsed[slot_] = 0;
  slot_ = -1;
}

bool putInPlace(const std::string& from, const std::string& to, bool replace, int* err) {
  if (replace) {
    if (rename(from.c_str(), to.c_str()) == 0) return true;
    *err = errno;
    return false;
  }
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    *err = errno;
    return false;
  }
  // A file system without that rename: a hard link is made only where no name is.
  if (link(from.c_str(), to.c_str()) == 0) {
    unlink(from.c_str());
    return true;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) {
    *err = errno;
    return false;
  }
  // Nor links: the name is looked at once more; only a file made since would be replaced.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) {
    *err = EEXIST;
    return false;
  }
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *err = errno;
  return false;
}

TempFile::TempFile(const std::string& finalPath) : path_(finalPath + ".tmp-XXXXXX") {
  SignalsHeld held;  // a signal right after the file is made finds it set for removal
  fd_ = mkstemp(&path_[0]);
  if (fd_ >= 0) {
    removal_.set(path_);
  } else {
    kept_ = true;  // nothing was made
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) unlink(path_.c_str());
}

bool TempFile::closeAndRename(const std::string& to, bool replace, int* err) {
  int fd = fd_;
  fd_ = -1;
  if (fsync(fd) != 0 && errno != EINVAL) {
    *err = errno;
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    *err = errno;
    return false;
  }
  if (!putInPlace(path_, to, replace, err)) return false;
  kept_ = true;
  removal_.clear();
  return true;
}

}  // namespace selfpatch

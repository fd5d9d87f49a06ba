// How the maker's outputs come into being: written under a temporary name beside the final one,
// removed again on any failure and when SIGINT, SIGTERM or SIGHUP ends the process, and put in
// place by one rename that replaces an existing file only when asked to.
#pragma once

#include <signal.h>

#include <string>

namespace selfpatch {

// A path removed if one of those signals ends the process while it is set: the handler removes
// it, then the process dies of the signal as it would have. Signals the process ignores (as
// under nohup) stay ignored. At most a few paths are held at once; one beyond that is not
// removed on a signal (it still is by its owner on a failure).
class RemovedOnSignal {
 public:
  RemovedOnSignal() = default;
  ~RemovedOnSignal() { clear(); }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  // A file, or a folder: removed after the files, and only when that has left it empty.
  void set(const std::string& path, bool folder = false);
  void clear();

 private:
  int slot_ = -1;
};

// Holds SIGINT, SIGTERM and SIGHUP back from the calling thread while it lives, so that a path
// made and then set for removal inside it is never left behind by one of them arriving in
// between: a signal that came meanwhile is taken when it goes, with the path set. Makes sure the
// handlers are there first. Make it before any other thread is started, or in the only thread
// that may take the signals.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;  // the thread's signal mask before
};

// Renames `from` to `to` within one file system. An existing `to` is replaced only when
// `replace` is set; otherwise the rename fails with EEXIST, also for a file that appeared since
// it was last looked at. False with *err set to the system's error; `from` is then still there.
bool putInPlace(const std::string& from, const std::string& to, bool replace, int* err);

// A new file beside finalPath, named finalPath.tmp-XXXXXX, open for writing. Removed when the
// object goes unless it was put in place, and on the signals above.
class TempFile {
 public:
  explicit TempFile(const std::string& finalPath);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }  // -1 when it could not be made (errno says why)
  const std::string& path() const { return path_; }
  // Syncs, closes and puts the file in place of `to` (putInPlace). False with *err set; the
  // temporary file is then removed when the object goes.
  bool closeAndRename(const std::string& to, bool replace, int* err);

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
  RemovedOnSignal removal_;
};

}  // namespace selfpatch

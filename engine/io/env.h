// The engine's one way to the operating system: every call a run makes on files by name, on
// folders, the disk's free space, the lock on the target and threads goes through an Env. One
// default per platform (env_posix.cc, env_win32.cc); tests put a double in its place to make a
// disk full, a folder unwritable or a lock held without root or a file system of their own.
//
// Each call that can fail says why in *error, the system's own code, so that a message can word
// the cause; *error is written only when the call fails. Paths are narrow strings passed to the
// system as they are.
//
// Threads: open, openTarget and the thread calls may be made from any thread; a run makes the
// others from its own thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "engine/io/file.h"

namespace selfpatch {

// The longest name of one folder entry, and (with its folder) of a path, in bytes, that the
// system takes. Windows counts UTF-16 units, never more than a UTF-8 path's bytes, so the byte
// count errs on the safe side.
constexpr size_t NAME_BYTES_MAX = 255;
#ifdef _WIN32
constexpr size_t PATH_BYTES_MAX = 32000;  // the long form (io/win32/wide_path.h) past MAX_PATH
#else
constexpr size_t PATH_BYTES_MAX = 4095;
#endif

// Why a call of the operating system failed.
struct SystemError {
  // errno on POSIX, GetLastError() on Windows.
  uint32_t code = 0;
  // createExclusive: the file could be made but not the room asked for.
  bool noRoom = false;
  // lockTarget (POSIX) or open (Windows, a sharing violation): another run, or on Windows any
  // program, has the file open for changing it.
  bool held = false;
};

// The system's own words for an error code (strerror, FormatMessage), in UTF-8, without a
// final period or line end, into buf (n > 0 bytes, always NUL-terminated; cut when longer).
void systemErrorText(uint32_t code, char* buf, size_t n);

// Held for the length of a run: no second run can hold one on the same file.
class TargetLock {
 public:
  virtual ~TargetLock() = default;
};

struct Thread;

class Env {
 public:
  virtual ~Env() = default;

  // Opens an existing file, for reading ("rb") or for reading and writing ("rb+"); nothing is
  // created or truncated. Other processes may read, write, rename or delete it meanwhile,
  // except on Windows, where a file open for writing (a run's target) can meanwhile only be
  // opened for reading: a second run fails to open it. Null when it cannot be opened.
  virtual std::unique_ptr<File> open(const char* path, const char* mode, SystemError* error) = 0;

  // Creates path as a new regular file for reading and writing, with room for its first
  // `reserve` bytes set aside (its length then at least `reserve`), so that later writes there
  // do not run out of space. Fails (null) when anything exists at path, a symbolic link
  // included, which is never followed; when the room cannot be had, error->noRoom is set and
  // the file is gone again. Nothing of a failed call is left at path.
  virtual std::unique_ptr<File> createExclusive(const char* path, int64_t reserve,
                                                SystemError* error) = 0;
  // Opens an existing regular file for reading and writing. Null when path is missing, is a
  // symbolic link (POSIX) or a reparse point (Windows), a folder or anything but a regular file.
  virtual std::unique_ptr<File> openExistingRegular(const char* path, SystemError* error) = 0;
  // Removes path when it is a regular file (a symbolic link or a folder there is left alone).
  // True when nothing regular is left at path.
  virtual bool removeRegular(const char* path, SystemError* error) = 0;
  // Makes the entries of the folder holding path durable (a new file's name, a removal).
  // Windows commits the folder entry with the file's own sync: there it does nothing.
  virtual bool syncFolderOf(const char* path, SystemError* error) = 0;
  // The bytes free for this user on the volume holding path (an existing file or folder).
  virtual bool freeSpace(const char* path, int64_t* bytes, SystemError* error) = 0;

  // Opens the target as open(path, "rb+") does and locks that same open against a second run,
  // into *lock: the file locked is the file worked on, whatever is put at the path meanwhile.
  // Null, and *lock left alone, when the file cannot be opened for writing or another run holds
  // the lock.
  //
  // POSIX: an fcntl write lock over the whole file on the returned file's descriptor, whose
  // duplicate the lock keeps until it goes (an open-file-description lock where the system has
  // it, so that other descriptors of the process on the target may close without dropping it).
  // Windows: the exclusion is the open itself, whose share mode allows neither write nor delete
  // sharing: a second run's open then fails with a sharing violation. The lock does nothing there.
  virtual std::unique_ptr<File> openTarget(const char* path, std::unique_ptr<TargetLock>* lock,
                                           SystemError* error) = 0;

  // Starts fn(arg) on a new thread with a small stack. Null when none can be created; the
  // caller then does the work itself.
  virtual Thread* startThread(void (*fn)(void*), void* arg, SystemError* error) = 0;
  // Waits until the thread has returned and releases it; null does nothing.
  virtual void joinThread(Thread* thread) = 0;
  // Processors this process may run on; at least 1.
  virtual unsigned processorCount() = 0;
};

// The operating system itself; lives as long as the program.
Env& platformEnv();

// An Env in front of another that passes every call through: a double overrides only the calls
// it changes.
class EnvLayer : public Env {
 public:
  explicit EnvLayer(Env& inner = platformEnv()) : inner_(inner) {}
  std::unique_ptr<File> open(const char* path, const char* mode, SystemError* error) override {
    return inner_.open(path, mode, error);
  }
  std::unique_ptr<File> createExclusive(const char* path, int64_t reserve,
                                        SystemError* error) override {
    return inner_.createExclusive(path, reserve, error);
  }
  std::unique_ptr<File> openExistingRegular(const char* path, SystemError* error) override {
    return inner_.openExistingRegular(path, error);
  }
  bool removeRegular(const char* path, SystemError* error) override {
    return inner_.removeRegular(path, error);
  }
  bool syncFolderOf(const char* path, SystemError* error) override {
    return inner_.syncFolderOf(path, error);
  }
  bool freeSpace(const char* path, int64_t* bytes, SystemError* error) override {
    return inner_.freeSpace(path, bytes, error);
  }
  std::unique_ptr<File> openTarget(const char* path, std::unique_ptr<TargetLock>* lock,
                                   SystemError* error) override {
    return inner_.openTarget(path, lock, error);
  }
  Thread* startThread(void (*fn)(void*), void* arg, SystemError* error) override {
    return inner_.startThread(fn, arg, error);
  }
  void joinThread(Thread* thread) override { inner_.joinThread(thread); }
  unsigned processorCount() override { return inner_.processorCount(); }

 protected:
  Env& inner_;
};

}  // namespace selfpatch

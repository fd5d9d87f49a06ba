// The platform calls of the resume journal and of the one-run-at-a-time lock on the target,
// implemented once per platform (fs_posix.cc, fs_win32.cc). Paths are narrow strings passed to
// the system as they are.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/io/file.h"

namespace selfpatch {

// The longest name of one folder entry, and (with its folder) of a path, in bytes, that the
// system takes. Windows counts characters against MAX_PATH without its NUL; a narrow path has at
// least as many bytes, so the byte count errs on the safe side.
constexpr size_t NAME_BYTES_MAX = 255;
#ifdef _WIN32
constexpr size_t PATH_BYTES_MAX = 259;
#else
constexpr size_t PATH_BYTES_MAX = 4095;
#endif

// A file opened by these calls: a File with room that can be set aside.
class FsFile : public File {
 public:
  // Sets aside room for the file's first `length` bytes, so that later writes there do not run
  // out of space. False when the disk lacks the room; the file may then be longer than before.
  virtual bool reserve(int64_t length) = 0;
};

// Creates path as a new empty regular file for reading and writing. Fails (null) when anything
// exists at path, a symbolic link included, which is never followed.
std::unique_ptr<FsFile> createExclusive(const char* path);

// Opens an existing regular file for reading and writing. Null when path is missing, is a
// symbolic link (POSIX) or a reparse point (Windows), a folder or anything but a regular file.
std::unique_ptr<FsFile> openExistingRegular(const char* path);

// Removes path when it is a regular file (a symbolic link or a folder there is left alone).
// True when nothing regular is left at path.
bool removeRegular(const char* path);

// Makes the entries of the folder holding path durable (a new file's name, a removal).
// Windows commits the folder entry with the file's own sync: there it does nothing.
bool syncFolderOf(const char* path);

// The bytes free for this user on the volume holding path (an existing file or folder).
bool freeSpace(const char* path, int64_t* bytes);

// Held for the length of a run: no second run can hold one on the same file.
//
// POSIX: an fcntl write lock over the whole file, on a descriptor of its own that stays open
// while the object lives (an open-file-description lock where the system has it, so that other
// descriptors of the process on the target may close without dropping it).
// Windows: the exclusion is the target's own open, whose share mode allows neither write nor
// delete sharing (openFile with "rb+" in file_win32.cc): a second run's open then fails with a
// sharing violation. lockTarget does nothing there.
class TargetLock {
 public:
  virtual ~TargetLock() = default;
};

// Null when the file cannot be opened for writing or another run holds the lock.
std::unique_ptr<TargetLock> lockTarget(const char* path);

}  // namespace selfpatch

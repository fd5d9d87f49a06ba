// A double of the operating system for the tests: the platform's Env on real files, with the
// faults a test asks for, so that a full disk, an unwritable folder, a failed create, a lock
// another run holds or a failing read or write need neither root nor a file system of their own.
//
// The free space is a budget of bytes: set, it is what freeSpace reports, and every byte a file
// opened or created through this Env takes beyond the end of what it held (a write past it, a
// journal's reservation) comes out of it; a shorter length or a removal gives them back. A
// write that does not fit fails whole with nothing written, as ENOSPC. Lengths set past the
// end take nothing, as on a file system with holes. The budget is kept without a lock: the
// engine writes and sets lengths from the run's one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "engine/io/env.h"

namespace selfpatch::test {

class FakeEnv : public EnvLayer {
 public:
  static constexpr int64_t UNLIMITED = -1;

  FakeEnv() = default;
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

  // UNLIMITED (the default): the real disk's, which nothing here takes from.
  void setFreeSpace(int64_t bytes) { free_ = bytes; }
  int64_t freeSpaceLeft() const { return free_; }
  // freeSpace fails with code (0: it works again): the run cannot tell the room.
  void failFreeSpace(uint32_t code) { freeSpaceFails_ = code; }
  // New files and removals fail with EACCES, as in a folder the user may not write to.
  void setFolderWritable(bool writable) { folderWritable_ = writable; }
  // createExclusive fails with code before anything is made (0: it works again).
  void failCreate(uint32_t code) { createFails_ = code; }
  // syncFolderOf fails with code (0: it works again).
  void failFolderSync(uint32_t code) { folderSyncFails_ = code; }
  // Another run holds every target's lock: openTarget fails with EAGAIN, as fcntl does then.
  void holdLock(bool held) { lockHeld_ = held; }
  // startThread fails with EAGAIN: the engine then does all its work on the calling thread.
  void refuseThreads(bool refuse) { refuseThreads_ = refuse; }

  // Stands between every open and its caller: gets what the open made (never null) and
  // returns what the caller gets, a File in front of it that counts or fails calls; null makes
  // the open fail (EIO). Called from the run's thread.
  using OpenHook = std::function<std::unique_ptr<File>(const char* path, const char* mode,
                                                       std::unique_ptr<File> file)>;
  void onOpen(OpenHook hook) { onOpen_ = std::move(hook); }
  // Called with the target's path once its lock is taken, before the run goes on.
  void onLocked(std::function<void(const char* path)> hook) { onLocked_ = std::move(hook); }

  std::unique_ptr<File> open(const char* path, const char* mode, SystemError* error) override;
  std::unique_ptr<File> createExclusive(const char* path, int64_t reserve,
                                        SystemError* error) override;
  std::unique_ptr<File> openExistingRegular(const char* path, SystemError* error) override;
  bool removeRegular(const char* path, SystemError* error) override;
  bool syncFolderOf(const char* path, SystemError* error) override;
  bool freeSpace(const char* path, int64_t* bytes, SystemError* error) override;
  // As open(path, "rb+"), the hook included, with the platform's lock on that open.
  std::unique_ptr<File> openTarget(const char* path, std::unique_ptr<TargetLock>* lock,
                                   SystemError* error) override;
  Thread* startThread(void (*fn)(void*), void* arg, SystemError* error) override;

 private:
  friend class BudgetFile;

  // The bytes of the budget the file at path holds, up to the end of what was written or
  // reserved: `length` from now on.
  int64_t* heldBy(const std::string& path, int64_t length);
  // The file at *held now reaches `end`: takes what it grows by out of the budget, or fails
  // (nothing taken) when that is not there.
  bool grow(int64_t* held, int64_t end);
  // The file at *held was cut to `length`: gives back what lay past it.
  void shrink(int64_t* held, int64_t length);
  std::unique_ptr<File> budgeted(const char* path, std::unique_ptr<File> file);

  int64_t free_ = UNLIMITED;
  std::map<std::string, int64_t> held_;  // by path; the nodes stay where they are
  uint32_t freeSpaceFails_ = 0, createFails_ = 0, folderSyncFails_ = 0;
  bool folderWritable_ = true, lockHeld_ = false, refuseThreads_ = false;
  OpenHook onOpen_;
  std::function<void(const char*)> onLocked_;
};

}  // namespace selfpatch::test

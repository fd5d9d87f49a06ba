// The operating system's double of the tests: the platform's Env with a budget of free space
// and the faults of fake_env.h.
#include "tests/fake_env.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace selfpatch::test {

// A file of the FakeEnv: its writes past the end of what it holds take from the budget.
class BudgetFile final : public FileLayer {
 public:
  // The base gets a reference to the file before owned_ takes the pointer over. Moving the
  // unique_ptr leaves the file where it is, so that reference stays good as long as this object
  // lives.
  BudgetFile(std::unique_ptr<File> inner, FakeEnv& env, int64_t* held)
      : FileLayer(*inner), owned_(std::move(inner)), env_(env), held_(held) {}
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    // Room is taken before the write, so a refused write never reaches the real file. With 4096
    // bytes held, 500 bytes at offset 4000 end at 4500 and cost 404; a write that ends within the
    // held bytes costs nothing.
    if (!env_.grow(held_, offset + int64_t(n))) return noteFileError(ENOSPC), false;
    return inner_.writeAt(offset, buf, n);
  }
  bool setLength(int64_t length) override {
    // The budget gets bytes back only once the real file has been cut. A longer length leaves
    // *held alone, so a later write into the hole pays from the old end on.
    if (!inner_.setLength(length)) return false;
    env_.shrink(held_, length);
    return true;
  }

 private:
  std::unique_ptr<File> owned_;
  FakeEnv& env_;
  int64_t* held_;
};

namespace {

// Returns false so that a bool method can return the call itself; methods that return a pointer
// follow it with a comma and nullptr.
bool failed(SystemError* error, uint32_t code) {
  error->code = code;
  return false;
}

// Whether a regular file is at path (a link is not followed).
bool regularFileAt(const char* path) {
  // With an error code the status call reports a missing path as a file type that is not regular,
  // instead of throwing.
  std::error_code e;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, e));
}

}  // namespace

int64_t* FakeEnv::heldBy(const std::string& path, int64_t length) {
  // All files open on one path share this counter, and a new open sets it again for all of them.
  int64_t* held = &held_[path];
  *held = length;
  return held;
}

bool FakeEnv::grow(int64_t* held, int64_t end) {
  if (end <= *held) return true;
  if (free_ != UNLIMITED) {
    // Comparing the growth, not the end, charges only new bytes: from 100 held to an end of 150
    // needs 50 free.
    if (end - *held > free_) return false;
    free_ -= end - *held;
  }
  *held = end;
  return true;
}

void FakeEnv::shrink(int64_t* held, int64_t length) {
  if (length >= *held) return;
  if (free_ != UNLIMITED) free_ += *held - length;
  *held = length;
}

std::unique_ptr<File> FakeEnv::budgeted(const char* path, std::unique_ptr<File> file) {
  int64_t length = 0;
  // A file whose length cannot be read counts as holding nothing, so its writes pay from byte 0.
  if (!file->length(&length)) length = 0;
  int64_t* held = heldBy(path, length);
  return std::make_unique<BudgetFile>(std::move(file), *this, held);
}

std::unique_ptr<File> FakeEnv::open(const char* path, const char* mode, SystemError* error) {
  std::unique_ptr<File> f = EnvLayer::open(path, mode, error);
  if (!f) return nullptr;
  f = budgeted(path, std::move(f));
  // The hook wraps the budgeted file, so a call it fails by itself takes nothing from the budget.
  if (onOpen_ && !(f = onOpen_(path, mode, std::move(f)))) return failed(error, EIO), nullptr;
  return f;
}

std::unique_ptr<File> FakeEnv::createExclusive(const char* path, int64_t reserve,
                                               SystemError* error) {
  if (createFails_) return failed(error, createFails_), nullptr;
  if (!folderWritable_) return failed(error, EACCES), nullptr;
  if (free_ != UNLIMITED && reserve > free_) {
    error->noRoom = true;
    return failed(error, ENOSPC), nullptr;
  }
  std::unique_ptr<File> f = EnvLayer::createExclusive(path, reserve, error);
  if (!f) return nullptr;
  // Starting from 0 makes grow charge the whole reservation, and only after the real create has
  // succeeded.
  int64_t* held = heldBy(path, 0);
  grow(held, reserve);  // fits: checked above
  return std::make_unique<BudgetFile>(std::move(f), *this, held);
}

std::unique_ptr<File> FakeEnv::openExistingRegular(const char* path, SystemError* error) {
  std::unique_ptr<File> f = EnvLayer::openExistingRegular(path, error);
  if (!f) return nullptr;
  return budgeted(path, std::move(f));
}

bool FakeEnv::removeRegular(const char* path, SystemError* error) {
  // Nothing there is nothing to remove, writable or not.
  if (!folderWritable_ && regularFileAt(path)) return failed(error, EACCES);
  if (!EnvLayer::removeRegular(path, error)) return false;
  auto it = held_.find(path);
  if (it != held_.end()) {
    if (free_ != UNLIMITED) free_ += it->second;
    it->second = 0;  // a File still open on it keeps its pointer
  }
  return true;
}

bool FakeEnv::syncFolderOf(const char* path, SystemError* error) {
  if (folderSyncFails_) return failed(error, folderSyncFails_);
  return EnvLayer::syncFolderOf(path, error);
}

bool FakeEnv::freeSpace(const char* path, int64_t* bytes, SystemError* error) {
  if (freeSpaceFails_) return failed(error, freeSpaceFails_);
  if (free_ != UNLIMITED) return *bytes = free_, true;
  return EnvLayer::freeSpace(path, bytes, error);
}

std::unique_ptr<File> FakeEnv::openTarget(const char* path, std::unique_ptr<TargetLock>* lock,
                                          SystemError* error) {
  if (lockHeld_) return error->held = true, failed(error, EAGAIN), nullptr;
  // The lock is kept here until the hook has accepted the file, so a failed open leaves the
  // caller's *lock as it was.
  std::unique_ptr<TargetLock> taken;
  std::unique_ptr<File> f = EnvLayer::openTarget(path, &taken, error);
  if (!f) return nullptr;
  f = budgeted(path, std::move(f));
  if (onOpen_ && !(f = onOpen_(path, "rb+", std::move(f)))) return failed(error, EIO), nullptr;
  *lock = std::move(taken);
  if (onLocked_) onLocked_(path);
  return f;
}

Thread* FakeEnv::startThread(void (*fn)(void*), void* arg, SystemError* error) {
  if (refuseThreads_) return failed(error, EAGAIN), nullptr;
  return EnvLayer::startThread(fn, arg, error);
}

}  // namespace selfpatch::test

// POSIX file layer: a descriptor with pread and pwrite, 64-bit offsets, on the descriptors the
// platform's Env (env_posix.cc) opens.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#include "engine/io/posix/file_posix.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace selfpatch {
namespace {

// Atomic because readAt may fail in several threads at once; the latest store wins. Relaxed order
// is enough, as no other data is published through it.
std::atomic<uint32_t> lastError{0};

// A call failed: its errno is the cause the words of the failure name.
bool failed() {
  // Must run straight after the failing call, since a later call may overwrite errno.
  noteFileError(uint32_t(errno));
  return false;
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  bool identity(uint64_t* device, uint64_t* index) override {
    struct stat st;
    // Leaves lastError alone, unlike the other calls: a failure here is not the cause of a failed
    // read or write.
    if (fstat(fd_, &st) != 0) return false;
    *device = uint64_t(st.st_dev);
    *index = uint64_t(st.st_ino);
    return true;
  }

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override {
    *got = 0;
    if (offset < 0) return false;
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (*got < n) {
      // pread may return less than asked: with n = 100 and 60 bytes read, the next pass asks for
      // 40 at offset + 60.
      ssize_t r = pread(fd_, p + *got, n - *got, off_t(offset + int64_t(*got)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return failed();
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
      if (w < 0) return failed();
      // A zero count sets no errno, so a code is supplied; going on could loop forever.
      if (w == 0) return noteFileError(EIO), false;
      done += size_t(w);
    }
    return true;
  }
  bool length(int64_t* length) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return failed();
    *length = int64_t(st.st_size);
    return true;
  }
  bool setLength(int64_t length) override {
    return length >= 0 && (ftruncate(fd_, off_t(length)) == 0 || failed());
  }
  bool sync() override { return fsync(fd_) == 0 || failed(); }
  bool close() override {
    int fd = fd_;
    // Cleared before the close, even if that fails, so the destructor cannot close a number the
    // system may have reused.
    fd_ = -1;
    return ::close(fd) == 0 || failed();
  }

 private:
  int fd_;
};

}  // namespace

uint32_t lastFileError() { return lastError.load(std::memory_order_relaxed); }
void clearFileError() { lastError.store(0, std::memory_order_relaxed); }
void noteFileError(uint32_t code) { lastError.store(code, std::memory_order_relaxed); }

// The returned file owns fd and closes it.
std::unique_ptr<File> fileOnDescriptor(int fd) { return std::make_unique<PosixFile>(fd); }

}  // namespace selfpatch

#include "maker/emit/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "maker/emit/signing.h"

namespace selfpatch {

namespace {

// Buffered writes to a descriptor; remembers the first error.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) { buf_.reserve(1 << 20); }

  bool write(const void* data, size_t n) override {
    if (err_ != 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (buf_.size() + n > buf_.capacity()) {
      if (!drain()) return false;
      if (n >= buf_.capacity()) return writeAll(p, n);
    }
    buf_.insert(buf_.end(), p, p + n);
    return true;
  }

  bool drain() {
    if (err_ != 0) return false;
    bool ok = writeAll(buf_.data(), buf_.size());
    buf_.clear();
    return ok;
  }

  int error() const { return err_; }

 private:
  bool writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err_ = w < 0 ? errno : ENOSPC;
        return false;
      }
      p += w;
      n -= size_t(w);
    }
    return true;
  }

  int fd_;
  int err_ = 0;
  std::vector<uint8_t> buf_;
};

// Closes and removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const std::string& finalPath) : path_(finalPath + ".tmp-XXXXXX") {
    fd_ = mkstemp(&path_[0]);
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool closeAndRename(const std::string& to, int* err) {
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
    if (rename(path_.c_str(), to.c_str()) != 0) {
      *err = errno;
      return false;
    }
    kept_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Copies the applier and tells how long it is and whether it is a Windows program.
bool copyApplier(const char* applierPath, FdSink* sink, uint64_t* copied, bool* windows,
                 std::string* error) {
  int in = open(applierPath, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = std::string(applierPath) + ": cannot open the applier: " + std::strerror(errno);
    return false;
  }
  std::vector<uint8_t> buf(1 << 20);
  bool ok = true;
  for (;;) {
    ssize_t r = read(in, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *error = std::string(applierPath) + ": cannot read the applier: " + std::strerror(errno);
      ok = false;
      break;
    }
    if (r == 0) break;
    if (*copied == 0) *windows = r >= 2 && buf[0] == 'M' && buf[1] == 'Z';
    *copied += uint64_t(r);
    if (!sink->write(buf.data(), size_t(r))) {
      ok = false;
      break;
    }
  }
  close(in);
  return ok;
}

// Moves the `length` bytes at `at` of fd's file n bytes on, last piece first, and puts n zero
// bytes where they began. False with *err set when a read or write fails; the file's content is
// then undefined from `at` on.
bool insertZeros(int fd, uint64_t at, uint64_t length, size_t n, int* err) {
  std::vector<uint8_t> buf(1 << 20);
  auto io = [&](bool reading, uint64_t offset, size_t count) {
    for (size_t done = 0; done < count;) {
      ssize_t r = reading ? pread(fd, buf.data() + done, count - done, off_t(offset + done))
                          : pwrite(fd, buf.data() + done, count - done, off_t(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        *err = r < 0 ? errno : reading ? EIO : ENOSPC;
        return false;
      }
      done += size_t(r);
    }
    return true;
  };
  for (uint64_t end = at + length; end > at;) {
    const size_t piece = size_t(std::min<uint64_t>(buf.size(), end - at));
    end -= piece;
    if (!io(true, end, piece) || !io(false, end + n, piece)) return false;
  }
  std::fill(buf.begin(), buf.begin() + ptrdiff_t(n), uint8_t(0));
  return io(false, at, n);
}

}  // namespace

bool writeOutput(const char* outPath, const char* applierPath, const Plan& plan, ByteView neu,
                 EncodeStats* stats, std::string* error, const PatchExtension* ext,
                 const CompressOptions* compress, CompressStats* compressed) {
  std::string out(outPath);
  TempFile tmp(out);
  if (tmp.fd() < 0) {
    *error = out + ": cannot create: " + std::strerror(errno);
    return false;
  }
  FdSink sink(tmp.fd());
  auto writeFailed = [&] {
    *error = out + ": write failed: " + std::strerror(sink.error());
    return false;
  };
  uint64_t copied = 0;
  bool windows = false;
  if (applierPath != nullptr) {
    if (!copyApplier(applierPath, &sink, &copied, &windows, error)) {
      return sink.error() != 0 ? writeFailed() : false;
    }
    // A signed Windows program: see signingPadding. A compressed container's length is known
    // only once it is written; its padding is put in after that.
    if (windows && compress == nullptr) {
      EncodeStats measured;
      encodePatch(plan, neu, nullptr, &measured, ext);
      const uint8_t zeros[SIGNING_ALIGNMENT] = {};
      if (!sink.write(zeros, signingPadding(copied, measured.length))) return writeFailed();
    }
  }
  if (compress != nullptr) {
    CompressingSink packer(&sink, *compress);
    CompressStats ignored;
    CompressStats* figures = compressed ? compressed : &ignored;
    bool packed = encodePatch(plan, neu, &packer, stats, ext) && packer.finish(figures);
    if (!packed && !packer.error().empty()) {
      *error = out + ": " + packer.error();
      return false;
    }
    if (!packed || !sink.drain()) return writeFailed();
    const size_t padding = windows ? signingPadding(copied, figures->containerLength) : 0;
    int err = 0;
    if (padding != 0 && !insertZeros(tmp.fd(), copied, figures->containerLength, padding, &err)) {
      *error = out + ": write failed: " + std::strerror(err);
      return false;
    }
  } else if (!encodePatch(plan, neu, &sink, stats, ext) || !sink.drain()) {
    return writeFailed();
  }
  // A patch program is run by the user; a raw patch is data.
  if (fchmod(tmp.fd(), applierPath != nullptr ? 0755 : 0644) != 0) {
    *error = out + ": cannot set the mode: " + std::strerror(errno);
    return false;
  }
  int err = 0;
  if (!tmp.closeAndRename(out, &err)) {
    *error = out + ": cannot write: " + std::strerror(err);
    return false;
  }
  return true;
}

}  // namespace selfpatch

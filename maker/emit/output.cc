/*
 * Writes a patch to a named file or to an open descriptor through one buffered sink. For a named
 * file, the bytes go to a temporary file in the order applier, padding, patch or container, then
 * the mode is set and the file is renamed into place as the last step. The sink does not flush
 * itself, so each path must drain it before it reports success or touches the file directly.
 * Failures are reported from one of three sources: the patch's reader, the compressor or the
 * descriptor.
 */
#include "maker/emit/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "maker/emit/signing.h"
#include "maker/emit/temp_output.h"

namespace selfpatch {

namespace {

// Buffered writes to a descriptor; remembers the first error.
class FdSink : public ByteSink {
 public:
  // The reserved capacity is the buffer's limit: write() drains before an insert would exceed it,
  // so the vector does not reallocate.
  explicit FdSink(int fd) : fd_(fd) { buf_.reserve(1 << 20); }

  bool write(const void* data, size_t n) override {
    if (err_ != 0) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (buf_.size() + n > buf_.capacity()) {
      if (!drain()) return false;
      // A block as large as the whole buffer goes straight to the descriptor. The drain before it
      // keeps the bytes in order.
      if (n >= buf_.capacity()) return writeAll(p, n);
    }
    buf_.insert(buf_.end(), p, p + n);
    return true;
  }

  // Must be called after the last write, or the buffered tail is lost. The buffer is emptied even
  // on failure, as the remembered error stops any later write.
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
      // A write that accepts nothing sets no errno, so it is reported as a full disk instead of
      // being retried forever.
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

// Copies the applier and tells whether it is a Windows program.
bool copyApplier(const std::vector<uint8_t>& applier, FdSink* sink, bool* windows) {
  *windows = applier.size() >= 2 && applier[0] == 'M' && applier[1] == 'Z';
  return sink->write(applier.data(), applier.size());
}

// Moves the `length` bytes at `at` of fd's file n bytes on, last piece first, and puts n zero
// bytes where they began. False with *err set when a read or write fails; the file's content is
// then undefined from `at` on.
bool insertZeros(int fd, uint64_t at, uint64_t length, size_t n, int* err) {
  std::vector<uint8_t> buf(1 << 20);
  auto io = [&](bool reading, uint64_t offset, size_t count) {
    // A single call may transfer less than asked, so this goes on until the whole piece is done. A
    // read that returns 0 means the file ended early and becomes EIO.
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
  // The old and new places overlap, so working from the front would overwrite bytes not yet read.
  // With 2.5 MiB to move, the last 1 MiB goes first, then the 1 MiB before it, then the first 0.5
  // MiB.
  for (uint64_t end = at + length; end > at;) {
    const size_t piece = size_t(std::min<uint64_t>(buf.size(), end - at));
    end -= piece;
    if (!io(true, end, piece) || !io(false, end + n, piece)) return false;
  }
  // The zeros come from the same buffer, so n must not exceed its 1 MiB.
  std::fill(buf.begin(), buf.begin() + ptrdiff_t(n), uint8_t(0));
  return io(false, at, n);
}

// The patch the maker encodes from a plan.
class EncodedPatch final : public PatchBytes {
 public:
  // Keeps references and pointers to the plan, extension and stats, so these must outlive it.
  EncodedPatch(const Plan& plan, ByteView neu, const PatchExtension* ext, EncodeStats* stats)
      : plan_(plan), neu_(neu), ext_(ext), stats_(stats) {}
  // Runs a full measuring pass on each call, into local figures so that the caller's stats are
  // left alone.
  uint64_t length() override {
    EncodeStats measured;
    encodePatch(plan_, neu_, nullptr, &measured, ext_);
    return measured.length;
  }
  // The error string stays untouched, as encoding fails only through the sink; the caller then
  // reports the sink's error.
  bool writeTo(ByteSink* sink, std::string*) override {
    return encodePatch(plan_, neu_, sink, stats_, ext_);
  }

 private:
  const Plan& plan_;
  ByteView neu_;
  const PatchExtension* ext_;
  EncodeStats* stats_;
};

}  // namespace

bool writeOutput(const char* outPath, const Plan& plan, ByteView neu, const OutputOptions& o,
                 EncodeStats* stats, CompressStats* compressed, std::string* error) {
  EncodedPatch patch(plan, neu, o.ext, stats);
  return writePatchOutput(outPath, patch, o, compressed, error);
}

bool writeRawPatch(int fd, const Plan& plan, ByteView neu, const PatchExtension* ext,
                   EncodeStats* stats, std::string* error) {
  EncodedPatch patch(plan, neu, ext, stats);
  return writePatchTo(fd, patch, error);
}

bool writePatchOutput(const char* outPath, PatchBytes& patch, const OutputOptions& o,
                      CompressStats* compressed, std::string* error) {
  std::string out(outPath);
  TempFile tmp(out);
  if (tmp.fd() < 0) {
    *error = out + ": cannot create: " + std::strerror(errno);
    return false;
  }
  FdSink sink(tmp.fd());
  std::string readError;
  // A reader's message takes precedence, since the sink has no error of its own when the reading
  // side failed.
  auto writeFailed = [&] {
    *error = !readError.empty() ? out + ": " + readError
                                : out + ": write failed: " + std::strerror(sink.error());
    return false;
  };
  const uint64_t copied = o.applier != nullptr ? o.applier->size() : 0;
  bool windows = false;
  if (o.applier != nullptr) {
    if (!copyApplier(*o.applier, &sink, &windows)) return writeFailed();
    // A signed Windows program: see signingPadding. A compressed container's length is known
    // only once it is written; its padding is put in after that.
    if (windows && o.compress == nullptr) {
      const uint8_t zeros[SIGNING_ALIGNMENT] = {};
      // An applier of 1003 bytes and a patch of 500 make 1503, so one zero byte brings the total
      // to 1504, a multiple of 8.
      if (!sink.write(zeros, signingPadding(copied, patch.length()))) return writeFailed();
    }
  }
  if (o.compress != nullptr) {
    CompressingSink packer(&sink, *o.compress);
    CompressStats ignored;
    CompressStats* figures = compressed ? compressed : &ignored;
    bool packed = patch.writeTo(&packer, &readError) && packer.finish(figures);
    // The compressor's own error is reported only if the reader left no message; otherwise
    // writeFailed() tells the reader's or the descriptor's.
    if (!packed && readError.empty() && !packer.error().empty()) {
      *error = out + ": " + packer.error();
      return false;
    }
    // The drain has to come before the padding step, which reads the container back from the file
    // and would miss bytes still in the buffer.
    if (!packed || !sink.drain()) return writeFailed();
    const size_t padding = windows ? signingPadding(copied, figures->containerLength) : 0;
    int err = 0;
    if (padding != 0 && !insertZeros(tmp.fd(), copied, figures->containerLength, padding, &err)) {
      *error = out + ": write failed: " + std::strerror(err);
      return false;
    }
  } else if (!patch.writeTo(&sink, &readError) || !sink.drain()) {
    return writeFailed();
  }
  // A patch program is run by the user; a raw patch is data.
  if (fchmod(tmp.fd(), o.applier != nullptr ? 0755 : 0644) != 0) {
    *error = out + ": cannot set the mode: " + std::strerror(errno);
    return false;
  }
  int err = 0;
  if (!tmp.closeAndRename(out, o.replace, &err)) {
    *error = err == EEXIST && !o.replace
                 ? out +
                       ": made by someone else while the patch was written; pass -f (--force) "
                       "to replace it"
                 : out + ": cannot write: " + std::strerror(err);
    return false;
  }
  return true;
}

// Nothing can be taken back or moved on a pipe, so the patch goes out in one forward pass with no
// padding or rename.
bool writePatchTo(int fd, PatchBytes& patch, std::string* error) {
  FdSink sink(fd);
  std::string readError;
  if (!patch.writeTo(&sink, &readError) || !sink.drain()) {
    *error = !readError.empty()
                 ? "standard output: " + readError
                 : std::string("standard output: write failed: ") + std::strerror(sink.error());
    return false;
  }
  return true;
}

}  // namespace selfpatch

// The maker's view of an input file's bytes, and the dropping of pages it is done with, so that
// files larger than memory can be walked.
#pragma once

#include <cstdint>

namespace selfpatch {

struct ByteView {
  const uint8_t* data = nullptr;
  int64_t size = 0;
  // The bytes are a read-only file mapping: pages done with may be dropped from memory (they
  // are read again from the file when needed), which keeps the peak well under |NEW|.
  bool mapped = false;

  // Drops the whole pages inside [offset, offset + length) from memory; no-op unless mapped.
  void release(int64_t offset, int64_t length) const;
};

// Releases a mapped view's pages behind a forward walk, a MiB at a time.
class PageReleaser {
 public:
  PageReleaser(ByteView view, int64_t start) : view_(view), from_(start & ~int64_t(4095)) {}
  void passed(int64_t position) {
    if (position - from_ < (int64_t(1) << 20)) return;
    int64_t to = position & ~int64_t(4095);
    view_.release(from_, to - from_);
    from_ = to;
  }

 private:
  ByteView view_;
  int64_t from_;
};

}  // namespace selfpatch

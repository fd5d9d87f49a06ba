// Finds where the content of NEW sits in OLD: an index of OLD's blocks and a matcher that splits
// NEW into segments, each aligned with OLD at one distance (zero for bytes left in place).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "maker/diff/byte_view.h"

namespace selfpatch {

// NEW[start, end) is compared with OLD[i - delta]; delta 0 means the bytes stay where they are.
struct Segment {
  int64_t start = 0;
  int64_t end = 0;
  int64_t delta = 0;
};

struct MatchOptions {
  int threads = 0;  // 0: every core
  // Indexed OLD blocks are this long and this far apart; NEW is probed at every position, so a
  // copy of at least blockSize + step - 1 bytes is always found. step 0 picks one from |OLD|.
  int blockSize = 16;
  int step = 0;
  std::atomic<int64_t>* progress = nullptr;  // NEW bytes matched so far, for a progress line
};

// Hash table of OLD's sampled blocks. Slots are 32 bits: the block number, plus as many bits of
// the block's hash as are left over, which spares most false candidates a visit to OLD.
class OldIndex {
 public:
  // Builds the index with `threads` threads. False when the table cannot be allocated; the
  // index is then empty.
  bool build(ByteView old, int blockSize, int step, int threads);

  // Stores up to `max` OLD offsets whose block may equal the blockSize bytes at `p` (callers
  // compare the bytes); returns how many.
  int lookup(const uint8_t* p, int64_t* out, int max) const;

  int blockSize() const { return blockSize_; }
  int step() const { return step_; }

 private:
  struct FreeDeleter {
    FreeDeleter() : bytes(0) {}
    explicit FreeDeleter(size_t n) : bytes(n) {}
    size_t bytes;
    void operator()(uint32_t* p) const;
  };
  bool insert(uint64_t hash, uint32_t block);
  uint32_t tagOf(uint64_t hash) const {
    return tagBits_ == 0 ? 0 : uint32_t(hash >> (64 - tagBits_));
  }
  bool tagMatches(uint32_t slot, uint32_t tag) const {
    return tagBits_ == 0 || (slot >> (32 - tagBits_)) == tag;
  }
  int64_t blockOffset(uint32_t slot) const {
    uint32_t mask = tagBits_ == 0 ? 0xFFFFFFFFu : (uint32_t(1) << (32 - tagBits_)) - 1;
    return int64_t((slot & mask) - 1) * step_;
  }

  ByteView old_;
  int blockSize_ = 32;
  int step_ = 8;
  int tagBits_ = 0;
  uint64_t mask_ = 0;
  std::unique_ptr<uint32_t[], FreeDeleter> slots_;
};

// Picks the sampling step for an OLD of this size so that the index stays a few hundred MB.
int defaultStep(int64_t oldSize);

// Splits NEW into consecutive segments covering [0, |NEW|). Adjacent segments have different
// deltas. False only when the index cannot be allocated; *segments is then empty.
bool findSegments(ByteView old, ByteView neu, const MatchOptions& options,
                  std::vector<Segment>* segments);

// Number of equal bytes of a and b from the start, at most max.
int64_t matchForward(const uint8_t* a, const uint8_t* b, int64_t max);
// Number of equal bytes ending just before a and b, at most max.
int64_t matchBackward(const uint8_t* aEnd, const uint8_t* bEnd, int64_t max);

}  // namespace selfpatch

#include "engine/target/target_cache.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace selfpatch {
namespace {

constexpr int64_t B = int64_t(TargetCache::BLOCK_SIZE);
constexpr size_t MAX_RUN = TargetCache::STAGING_SIZE / TargetCache::BLOCK_SIZE;

}  // namespace

TargetCache::TargetCache(std::unique_ptr<File> file) : file_(std::move(file)) {}

TargetCache::~TargetCache() = default;  // what was not written out is lost, as with drop()

bool TargetCache::start(IoFailure* failure) {
  failure_ = IoFailure::NONE;
  if (!file_->length(&length_)) {
    *failure = failure_ = IoFailure::WRITE;
    return false;
  }
  memory_ = allocateBuffer(MEMORY_SIZE, failure);
  if (!memory_) return false;
  for (Slot& s : slots_) s = Slot();
  std::fill(std::begin(heads_), std::end(heads_), NONE);
  used_ = hand_ = dirty_ = 0;
  writes_ = 0;
  pinned_ = NONE;
  nextMiss_ = -1;
  runBlocks_ = 1;
  staged_.attach(staging() + STAGING_SIZE);
  stagedServed_ = stagingReads_ = stagingBytes_ = 0;
  return true;
}

bool TargetCache::finish(IoFailure* failure) {
  bool ok = flush(failure);
  staged_.detach();
  memory_.reset();
  return ok;
}

void TargetCache::drop() {
  staged_.detach();
  memory_.reset();
}

bool TargetCache::stage(TargetRange* ranges, size_t n) {
  if (!memory_) return true;
  staged_.plan(ranges, n, length_);
  for (size_t first = 0, last; first < staged_.runCount(); first = last) {
    last = staged_.readGroup(first, STAGING_SIZE);
    const int64_t lo = staged_.run(first).lo, hi = staged_.run(last - 1).hi;
    const size_t len = size_t(hi - lo);
    // A group of one goes straight where it is kept; more are read whole and their runs taken.
    const bool whole = last == first + 1;
    uint8_t* in = whole ? staged_.runData(first) : staging();
    size_t got = 0;
    ++stagingReads_;
    stagingBytes_ += len;
    if (!fileRead(lo, in, len, &got)) {
      staged_.clear();
      return false;
    }
    // The same view as readAt's: inside the target past the file's end only written bytes not
    // yet out differ from zero, and those lie over what the file has.
    std::memset(in + got, 0, len - got);
    for (size_t k = first; k < last; ++k) {
      const StagedSources::Run& r = staged_.run(k);
      uint8_t* to = staged_.runData(k);
      if (!whole) std::memcpy(to, in + (r.lo - lo), size_t(r.hi - r.lo));
      overlayDirty(r.lo, to, size_t(r.hi - r.lo));
    }
  }
  staged_.commit();
  return true;
}

bool TargetCache::fileRead(int64_t offset, void* buf, size_t n, size_t* got) {
  if (file_->readAt(offset, buf, n, got)) return true;
  if (failure_ == IoFailure::NONE) failure_ = IoFailure::READ;
  return false;
}

bool TargetCache::fileWrite(int64_t offset, const void* buf, size_t n) {
  if (barrierPassed() && file_->writeAt(offset, buf, n)) return true;
  if (failure_ == IoFailure::NONE) failure_ = IoFailure::WRITE;
  return false;
}

size_t TargetCache::bucket(int64_t block) const {
  return size_t((uint64_t(block) * 0x9E3779B97F4A7C15ull) >> 32) % HASH_SIZE;
}

int32_t TargetCache::find(int64_t block) const {
  for (int32_t s = heads_[bucket(block)]; s != NONE; s = slots_[s].next) {
    if (slots_[s].block == block) return s;
  }
  return NONE;
}

void TargetCache::unlink(int32_t slot) {
  int32_t* link = &heads_[bucket(slots_[slot].block)];
  while (*link != slot) link = &slots_[*link].next;
  *link = slots_[slot].next;
}

void TargetCache::release(int32_t slot) {
  Slot& s = slots_[slot];
  if (s.block < 0) return;
  unlink(slot);
  if (s.hi > s.lo) --dirty_;
  s = Slot();
}

int32_t TargetCache::obtain(int64_t block) {
  int32_t s = find(block);
  if (s != NONE) {
    slots_[s].referenced = true;
    return s;
  }
  if (used_ < BLOCK_COUNT) {
    s = int32_t(used_++);
  } else {
    // At most DIRTY_LIMIT slots are dirty, so the hand finds a clean one within two turns.
    for (;;) {
      Slot& c = slots_[hand_];
      int32_t at = int32_t(hand_);
      hand_ = (hand_ + 1) % BLOCK_COUNT;
      if (at == pinned_ || c.hi > c.lo) continue;
      if (c.referenced && c.block >= 0) {
        c.referenced = false;
        continue;
      }
      s = at;
      break;
    }
    release(s);
  }
  Slot& n = slots_[s];
  n.block = block;
  n.referenced = true;
  size_t h = bucket(block);
  n.next = heads_[h];
  heads_[h] = s;
  return s;
}

bool TargetCache::load(int32_t slot) {
  const int64_t block = slots_[slot].block;
  // A run of misses one after the other reads ahead, twice as far each time; anything else
  // reads the one block, since Move sources jump about.
  size_t run = block == nextMiss_ ? std::min(runBlocks_ * 2, MAX_RUN) : 1;
  const int64_t lastBlock = length_ > 0 ? (length_ - 1) / B : 0;
  if (block + int64_t(run) - 1 > lastBlock)
    run = size_t(std::max<int64_t>(1, lastBlock - block + 1));
  uint8_t* in = staging();
  size_t got = 0;
  if (!fileRead(block * B, in, run * BLOCK_SIZE, &got)) return false;
  std::memset(in + got, 0, run * BLOCK_SIZE - got);
  nextMiss_ = block + int64_t(run);
  runBlocks_ = run;
  pinned_ = slot;
  // The block asked for last, so that taking slots for its neighbours cannot evict it.
  for (size_t k = run; k-- > 0;) {
    int32_t s = k == 0 ? slot : find(block + int64_t(k));
    if (s == NONE) {
      s = obtain(block + int64_t(k));
      slots_[s].referenced = false;  // read ahead, not used yet
    }
    Slot& c = slots_[s];
    if (c.known) continue;  // the cached bytes are the newer ones
    const uint8_t* from = in + k * BLOCK_SIZE;
    uint8_t* to = data(s);
    if (c.hi > c.lo) {
      std::memcpy(to, from, c.lo);
      std::memcpy(to + c.hi, from + c.hi, BLOCK_SIZE - c.hi);
    } else {
      std::memcpy(to, from, BLOCK_SIZE);
    }
    c.known = true;
  }
  pinned_ = NONE;
  return true;
}

bool TargetCache::writeStretch(size_t i, size_t j) {
  const int32_t first = order_[i];
  const Slot& last = slots_[order_[j - 1]];
  const int64_t start = slots_[first].block * B + slots_[first].lo;
  const int64_t end = last.block * B + last.hi;
  bool ok;
  if (j == i + 1) {
    ok = fileWrite(start, data(first) + slots_[first].lo, size_t(end - start));
  } else {
    for (size_t k = i; k < j; ++k) {
      const Slot& c = slots_[order_[k]];
      const uint32_t lo = k == i ? c.lo : 0, hi = k + 1 == j ? c.hi : uint32_t(BLOCK_SIZE);
      std::memcpy(staging() + (c.block * B + lo - start), data(order_[k]) + lo, hi - lo);
    }
    ok = fileWrite(start, staging(), size_t(end - start));
  }
  if (!ok) return false;
  for (size_t k = i; k < j; ++k) {
    Slot& c = slots_[order_[k]];
    c.lo = c.hi = 0;
    --dirty_;
    // A block that holds only what was written holds nothing worth keeping now.
    if (!c.known) release(order_[k]);
  }
  return true;
}

bool TargetCache::flushAll() {
  if (dirty_ == 0) return true;
  size_t n = 0;
  for (size_t s = 0; s < used_; ++s) {
    if (slots_[s].hi > slots_[s].lo) order_[n++] = int32_t(s);
  }
  // By offset: the dirty blocks of a window are mostly neighbours, whatever order they became
  // dirty in, and neighbours go out in one write.
  std::sort(order_, order_ + n,
            [this](int32_t a, int32_t b) { return slots_[a].block < slots_[b].block; });
  // The stretches: a block joins the one before while it starts where that one ends: the
  // stretch reaches the end of its last block (dirty up to there, or known: the bytes between
  // are then the target's own, and inside it, as the next block's dirty bytes are) and the
  // block's bytes before its hull are dirty or known.
  size_t stretch[BLOCK_COUNT + 1] = {};
  size_t stretches = 0, oldest = 0;
  uint64_t oldestSince = UINT64_MAX;
  for (size_t j = 0; j < n; ++j) {
    const Slot& c = slots_[order_[j]];
    bool joins = j > 0;
    if (joins) {
      const Slot& p = slots_[order_[j - 1]];
      const bool reachesEnd = p.hi == BLOCK_SIZE || p.known;
      joins = c.block == p.block + 1 && reachesEnd && (c.lo == 0 || c.known) &&
              c.block - slots_[order_[stretch[stretches - 1]]].block < int64_t(MAX_RUN);
    }
    if (!joins) stretch[stretches++] = j;
    if (c.since < oldestSince) {
      oldestSince = c.since;
      oldest = stretches - 1;
    }
  }
  stretch[stretches] = n;
  // The stretch of the oldest dirty bytes goes first, as they would have reached the file first
  // without the cache: when that write fails, the flush has changed nothing. A run that fails at
  // its first change thus leaves the target as it was, which a rerun takes for the original.
  if (!writeStretch(stretch[oldest], stretch[oldest + 1])) return false;
  for (size_t k = 0; k < stretches; ++k) {
    if (k != oldest && !writeStretch(stretch[k], stretch[k + 1])) return false;
  }
  return true;
}

void TargetCache::overlayDirty(int64_t offset, uint8_t* buf, size_t n) {
  if (dirty_ == 0 || n == 0) return;
  const int64_t end = offset + int64_t(n);
  for (int64_t block = offset / B; block * B < end; ++block) {
    int32_t s = find(block);
    if (s == NONE || slots_[s].hi == slots_[s].lo) continue;
    const int64_t lo = std::max(offset, block * B + slots_[s].lo);
    const int64_t hi = std::min(end, block * B + slots_[s].hi);
    if (lo < hi) std::memcpy(buf + (lo - offset), data(s) + (lo - block * B), size_t(hi - lo));
  }
}

bool TargetCache::readAt(int64_t offset, void* buf, size_t n, size_t* got) {
  if (!memory_) return file_->readAt(offset, buf, n, got);
  *got = 0;
  if (offset < 0) return false;
  const size_t avail =
      offset >= length_ ? 0 : size_t(std::min<int64_t>(int64_t(n), length_ - offset));
  uint8_t* out = static_cast<uint8_t*>(buf);
  if (avail == n && staged_.serve(offset, out, n)) {
    ++stagedServed_;
    *got = n;
    return true;
  }
  if (avail > DIRECT_SIZE) {
    size_t read = 0;
    if (!fileRead(offset, out, avail, &read)) return false;
    // Past the file's end and inside the target's, only written bytes not yet out can differ
    // from zero.
    std::memset(out + read, 0, avail - read);
    overlayDirty(offset, out, avail);
    *got = avail;
    return true;
  }
  for (size_t done = 0; done < avail;) {
    const int64_t at = offset + int64_t(done);
    const size_t in = size_t(at % B), len = std::min(avail - done, BLOCK_SIZE - in);
    const int32_t s = obtain(at / B);
    if (!slots_[s].known && !load(s)) return false;
    std::memcpy(out + done, data(s) + in, len);
    done += len;
  }
  *got = avail;
  return true;
}

bool TargetCache::writeAt(int64_t offset, const void* buf, size_t n) {
  if (!memory_) return file_->writeAt(offset, buf, n);
  if (offset < 0) return false;
  if (n == 0) return true;
  const uint8_t* in = static_cast<const uint8_t*>(buf);
  const int64_t end = offset + int64_t(n);
  staged_.invalidate(offset, int64_t(n));
  ++writes_;
  if (n > DIRECT_SIZE) {
    // Everything earlier goes out first, so that the file never sees an older byte last.
    if (!flushAll() || !fileWrite(offset, in, n)) return false;
    for (int64_t block = offset / B; block * B < end; ++block) {
      int32_t s = find(block);
      if (s == NONE) continue;
      const int64_t lo = std::max(offset, block * B), hi = std::min(end, (block + 1) * B);
      std::memcpy(data(s) + (lo - block * B), in + (lo - offset), size_t(hi - lo));
    }
    length_ = std::max(length_, end);
    return true;
  }
  for (size_t done = 0; done < n;) {
    const int64_t at = offset + int64_t(done);
    const uint32_t lo = uint32_t(at % B);
    const size_t len = std::min(n - done, BLOCK_SIZE - lo);
    const uint32_t hi = uint32_t(lo + len);
    int32_t s = obtain(at / B);
    if (slots_[s].hi == slots_[s].lo && dirty_ >= DIRTY_LIMIT) {
      if (!flushAll()) return false;
      s = obtain(at / B);  // a block holding only written bytes is released by the flush
    }
    Slot* c = &slots_[s];
    // The dirty bytes of a block that is not known must be one stretch: a write that leaves a
    // gap has the rest of the block read first.
    if (!c->known && c->hi > c->lo && (hi < c->lo || lo > c->hi)) {
      if (!load(s)) return false;
      c = &slots_[s];
    }
    std::memcpy(data(s) + lo, in + done, len);
    if (c->hi == c->lo) {
      ++dirty_;
      c->since = writes_;
      c->lo = lo;
      c->hi = hi;
    } else {
      c->lo = std::min(c->lo, lo);
      c->hi = std::max(c->hi, hi);
    }
    done += len;
  }
  length_ = std::max(length_, end);
  return true;
}

bool TargetCache::write(int64_t position, const uint8_t* data, size_t n, IoFailure* failure) {
  if (writeAt(position, data, n)) return true;
  *failure = failureOr(IoFailure::WRITE);
  return false;
}

bool TargetCache::flush(IoFailure* failure) {
  if (!memory_ || flushAll()) return true;
  *failure = failureOr(IoFailure::WRITE);
  return false;
}

bool TargetCache::flush() { return !memory_ || flushAll(); }

bool TargetCache::length(int64_t* length) {
  if (memory_ && !flushAll()) return false;
  if (file_->length(length)) return true;
  if (memory_ && failure_ == IoFailure::NONE) failure_ = IoFailure::WRITE;
  return false;
}

bool TargetCache::setLength(int64_t length) {
  if (!memory_) return file_->setLength(length);
  // A cut drops the copies of what it cuts, even when it fails: the copies are then no longer
  // sure to be the target's bytes.
  if (length < length_) staged_.truncate(length);
  // Cutting bytes is a write of them too.
  if (!flushAll() || !barrierPassed()) return false;
  if (!file_->setLength(length)) {
    if (failure_ == IoFailure::NONE) failure_ = IoFailure::WRITE;
    return false;
  }
  // Bytes past a shorter end read as zero if the target grows again: no block keeps them.
  if (length < length_) {
    for (size_t s = 0; s < used_; ++s) {
      if (slots_[s].block >= 0 && (slots_[s].block + 1) * B > length) release(int32_t(s));
    }
  }
  length_ = length;
  return true;
}

bool TargetCache::sync() {
  if (memory_ && !flushAll()) return false;
  if (file_->sync()) return true;
  if (memory_ && failure_ == IoFailure::NONE) failure_ = IoFailure::WRITE;
  return false;
}

bool TargetCache::close() {
  bool flushed = !memory_ || flushAll();
  staged_.detach();
  memory_.reset();
  return file_->close() && flushed;
}

}  // namespace selfpatch

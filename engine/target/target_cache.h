// A cache of the target's blocks for the apply phase, in front of the target's File: runs of
// small Moves that read neighbouring bytes are served from one read, and the Writes and the
// Move destinations of many commands reach the file in a few large writes.
//
// Until start() and after finish() or drop() every call goes straight to the file, so the
// whole-file checks may read through it from several threads. In between one thread uses it.
//
// Coherence. The cache holds BLOCK_COUNT blocks of BLOCK_SIZE bytes. A block holds either the
// target's whole current content for its bytes (known) or only the bytes written into it (its
// dirty hull); every write updates the block that holds its bytes, so a read always sees every
// earlier write, and a block read from the file gets its dirty bytes laid back over what the
// file still has. The bytes not yet written out live in the blocks alone; they go to the file
// together (flush) when the dirty blocks reach DIRTY_LIMIT, before a write too large for the
// cache goes straight to the file, and before anything that needs the file itself: length(),
// setLength(), sync(), close(), finish(). A flush writes the blocks in the order of their
// offsets, and neighbours in one write: the stretch of a window, written in whatever order,
// goes out in a few large writes. Only the stretch holding the oldest dirty bytes goes first, so
// that a run whose first change fails (a full disk) changes nothing. Nothing else relies on the
// order inside one flush, as a power cut keeps unsynced writes in any order anyway: a stopped run
// is redone from a point the target was synced at (the journal syncs it before each record; the
// held byte is synced on both sides, engine/verify/held_byte.h), and a sync, a cut or a length goes
// after a flush. A run that fails drops what was not written out.
//
// Staged sources. stage() copies the sources of the coming Moves (engine/patch/source_lookahead.h
// finds them) in a few sorted reads, through the same coherent view; a read that one staged
// run holds whole is served from the copy. Every write, cut or growth through the cache drops
// the copies of the bytes it changes first, so a copy is never older than the target. The
// commands still run one after the other on the one thread that uses the cache: the look-ahead
// is a second reader of the patch on that thread, not a thread of its own.
//
// Memory: the blocks and STAGING_SIZE come in one allocation with the staged copies'
// StagedSources::ARENA_SIZE. The Moves' reads are served from the copies, so BLOCK_COUNT blocks
// only gather the writes and serve the few reads left; a few more would only raise the peak.
//
// Failures: the File calls return false as the file's would. Which of the file's calls failed
// (a read, or anything else) is kept, since a read may have to write dirty blocks out first and
// a write may have to read the rest of a block: failureOr() gives it to the report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/io/buffer.h"
#include "engine/io/file.h"
#include "engine/target/staged_sources.h"

namespace selfpatch {

// Called before the cache writes anything to the file: the resume journal's log of what the
// writes overwrite must be in the journal first.
class WriteBarrier {
 public:
  // False: nothing may be written; the write fails as a write of the target.
  virtual bool beforeFileWrite() = 0;

 protected:
  ~WriteBarrier() = default;
};

class TargetCache final : public File {
 public:
  static constexpr size_t BLOCK_SIZE = 4096;
  static constexpr size_t BLOCK_COUNT = 128;
  static constexpr size_t DIRTY_LIMIT = BLOCK_COUNT * 3 / 4;
  // Reads and writes larger than this go straight to the file.
  static constexpr size_t DIRECT_SIZE = 64 * 1024;
  // Where the blocks of one read from the file, or of one write to it, are gathered.
  static constexpr size_t STAGING_SIZE = 256 * 1024;
  // The one allocation start() makes: the blocks, the staging area and the staged sources.
  static constexpr size_t MEMORY_SIZE =
      BLOCK_COUNT * BLOCK_SIZE + STAGING_SIZE + StagedSources::ARENA_SIZE;

  explicit TargetCache(std::unique_ptr<File> file);
  ~TargetCache() override;
  // The file under the cache, for readers on other threads: it holds the target's current
  // content only right after a flush or a sync, until the next write through the cache.
  File& file() { return *file_; }
  bool identity(uint64_t* device, uint64_t* index) override {
    return file_->identity(device, index);
  }

  // Takes the cache's memory and the file's length; caching from here on. False when the memory
  // cannot be had (*failure OUT_OF_MEMORY) or the length cannot (WRITE); nothing is cached then.
  bool start(IoFailure* failure);
  // Writes out what the cache holds and goes back to calling the file directly. False as
  // flush(); the cache is released either way.
  bool finish(IoFailure* failure);
  // Forgets what was not written out and goes back to calling the file directly.
  void drop();

  // The same as writeAt and flush with the failing call's kind in *failure.
  bool write(int64_t position, const uint8_t* data, size_t n, IoFailure* failure);
  bool flush(IoFailure* failure);
  // Copies the current bytes of ranges (the sources of coming Moves; sorted in place) into the
  // staged sources in a few reads, in place of what was staged before; a read of the cache
  // that they hold whole is served from them until a write, a cut or growth changes any of
  // their bytes. False when a read fails (nothing is staged then; failureOr says READ): the
  // cache and the file are as they were.
  bool stage(TargetRange* ranges, size_t n);
  // Reads served from the staged sources since start(), and the reads (and their bytes) made
  // to stage them: what the benchmarks and the tests look at.
  uint64_t stagedServed() const { return stagedServed_; }
  uint64_t stagingReads() const { return stagingReads_; }
  uint64_t stagingBytes() const { return stagingBytes_; }

  // Asked before every write to the file from here on; null: none.
  void setWriteBarrier(WriteBarrier* barrier) { barrier_ = barrier; }

  // The kind of the first failed call on the file since start(), or `otherwise` when none failed.
  IoFailure failureOr(IoFailure otherwise) const {
    return failure_ != IoFailure::NONE ? failure_ : otherwise;
  }

  bool readAt(int64_t offset, void* buf, size_t n, size_t* got) override;
  bool writeAt(int64_t offset, const void* buf, size_t n) override;
  bool length(int64_t* length) override;
  bool setLength(int64_t length) override;
  bool sync() override;
  bool flush() override;
  bool close() override;

 private:
  static constexpr size_t HASH_SIZE = BLOCK_COUNT * 2;
  static constexpr int32_t NONE = -1;

  struct Slot {
    int64_t block = -1;       // block number (offset / BLOCK_SIZE); -1 when the slot is free
    uint32_t lo = 0, hi = 0;  // dirty hull: bytes [lo, hi) are not written out yet
    bool known = false;       // all BLOCK_SIZE bytes are the target's current content
    bool referenced = false;  // used since the clock hand last passed
    uint64_t since = 0;       // the write that made it dirty (writes are numbered from 1)
    int32_t next = NONE;      // next slot in the same hash chain
  };

  uint8_t* data(int32_t slot) { return memory_.get() + size_t(slot) * BLOCK_SIZE; }
  uint8_t* staging() { return memory_.get() + BLOCK_COUNT * BLOCK_SIZE; }
  size_t bucket(int64_t block) const;
  int32_t find(int64_t block) const;
  void unlink(int32_t slot);
  void release(int32_t slot);
  // The slot of block, found or taken (a clean one evicted, never the pinned one).
  int32_t obtain(int64_t block);
  // Reads slot's block, and after a sequential run the blocks following it, from the file; the
  // dirty bytes of each block stay as they are.
  bool load(int32_t slot);
  bool flushAll();
  // Writes the dirty blocks order_[i, j), neighbours whose bytes join up, in one write; they are
  // clean after it. False as the write.
  bool writeStretch(size_t i, size_t j);
  // Lays the dirty bytes of the blocks in [offset, offset + n) over buf.
  void overlayDirty(int64_t offset, uint8_t* buf, size_t n);

  bool fileRead(int64_t offset, void* buf, size_t n, size_t* got);
  bool fileWrite(int64_t offset, const void* buf, size_t n);
  // Asks the barrier, if any; false (a failed write) when it refuses.
  bool barrierPassed() {
    if (!barrier_ || barrier_->beforeFileWrite()) return true;
    if (failure_ == IoFailure::NONE) failure_ = IoFailure::WRITE;
    return false;
  }

  std::unique_ptr<File> file_;
  WriteBarrier* barrier_ = nullptr;
  Buffer memory_;  // null while the calls go straight to the file
  int64_t length_ = 0;
  IoFailure failure_ = IoFailure::NONE;
  Slot slots_[BLOCK_COUNT];
  int32_t heads_[HASH_SIZE];
  int32_t order_[BLOCK_COUNT];  // dirty slots sorted for a flush
  size_t used_ = 0;             // slots taken so far (they are taken in order, then recycled)
  size_t hand_ = 0;             // the clock hand
  size_t dirty_ = 0;            // slots with a dirty hull
  int32_t pinned_ = NONE;       // the slot being loaded: never evicted for its neighbours
  int64_t nextMiss_ = -1;       // block after the last run read from the file
  size_t runBlocks_ = 1;        // blocks read at the last miss
  uint64_t writes_ = 0;         // writes taken so far
  StagedSources staged_;
  uint64_t stagedServed_ = 0, stagingReads_ = 0, stagingBytes_ = 0;
};

}  // namespace selfpatch

// Reads the patch ahead of the apply with a reader of its own and collects the target ranges
// the coming commands read (their sources), so that the target's cache can stage them in a few
// sorted reads before the commands run. It only reads the patch: what it finds changes nothing.
// A patch that ends early or holds what it cannot decode only ends the look-ahead (the apply's
// own reader meets that and reports it when it gets there); a read that fails, or memory that
// cannot be had, is reported at once like any other failed call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/format/command.h"
#include "engine/io/buffer.h"
#include "engine/patch/patch_reader.h"

namespace selfpatch {

class SourceLookahead {
 public:
  // Sources collected at once, and the bytes they add up to: what the staging holds, so that
  // coming sources are not collected only to be left out.
  static constexpr size_t MAX_RANGES = 4096;
  static constexpr int64_t MAX_BYTES = 352 * 1024;
  // A longer source is left to the apply: one read of it costs little beside its length, and
  // the cache reads runs of long ones ahead of them.
  static constexpr int64_t MAX_SOURCE = 4096;
  // How far into the patch one collection looks: sources staged long before their Move are
  // mostly overwritten by then, and read twice.
  static constexpr int64_t MAX_AHEAD = 1 << 20;

  SourceLookahead(File& patch, const PatchLocation& where)
      : patch_(patch), reader_(patch, where), bodyEnd_(where.bodyEnd) {}

  // Takes the memory of the ranges; false when it cannot be had.
  bool start();
  bool active() const { return active_; }

  // Collects the sources of the commands from the one at `from` (where the apply's reader is) on,
  // until MAX_RANGES, MAX_BYTES or MAX_AHEAD are reached, the patch ends, or the patch cannot serve
  // more cheaply beside the apply's reader. ranges() then holds count() of them; *until is where
  // the next collection is worth making (the apply's reader past it). A command the look-ahead
  // cannot decode ends it: active() false. False when a read of the patch failed or memory
  // could not be had (reader().status() says which); the ranges collected so far stay.
  bool collect(int64_t from, int64_t* until);
  const PatchReader& reader() const { return reader_; }
  TargetRange* ranges() { return ranges_.get(); }
  size_t count() const { return count_; }

 private:
  File& patch_;
  PatchReader reader_;
  int64_t bodyEnd_;
  std::unique_ptr<TargetRange[]> ranges_;
  size_t count_ = 0;
  bool active_ = false;
};

}  // namespace selfpatch

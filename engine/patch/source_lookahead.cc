// The look-ahead over the patch's commands that gathers the sources of the coming Moves.
#include "engine/patch/source_lookahead.h"

#include <algorithm>
#include <new>

#include "engine/patch/compressed_patch.h"

namespace selfpatch {

bool SourceLookahead::start() {
  ranges_.reset(new (std::nothrow) TargetRange[MAX_RANGES]);
  active_ = bool(ranges_);
  return active_;
}

bool SourceLookahead::collect(int64_t from, int64_t* until) {
  count_ = 0;
  *until = INT64_MAX;
  if (!active_) return true;
  // A compressed patch keeps a few decoded frames: reading further would make the apply's
  // reader decode its frame again.
  const int64_t end = std::min(sharedReadEnd(patch_, from), from + MAX_AHEAD);
  reader_.setReadEnd(end);
  if (reader_.position() != from) reader_.seekTo(from);
  int64_t bytes = 0;
  Command cmd;
  for (;;) {
    const int64_t at = reader_.position();
    if (!reader_.nextBesidesWrites(&cmd)) {
      // Stopped by a limit, not by the patch: the reader, which only ever moves past whole
      // commands, stays at the one that crosses it, where the next collection goes on.
      if (reader_.status() == PatchReader::Status::CUT_SHORT && end < bodyEnd_) {
        *until = reader_.position();
        return true;
      }
      active_ = false;
      const PatchReader::Status why = reader_.status();
      return why != PatchReader::Status::READ_FAILED && why != PatchReader::Status::OUT_OF_MEMORY;
    }
    if (cmd.opcode == CMD_END) {
      active_ = false;  // nothing after it is run
      return true;
    }
    TargetRange r;
    if (!targetBytesRead(cmd, &r) || r.length > MAX_SOURCE) continue;
    if (count_ == MAX_RANGES || bytes + r.length > MAX_BYTES) {
      reader_.seekTo(at);  // this one starts the next collection
      *until = at;
      return true;
    }
    ranges_[count_++] = r;
    bytes += r.length;
  }
}

}  // namespace selfpatch

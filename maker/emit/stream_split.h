// Splits the raw patch, one frame of it at a time in the order it is written, into the streams of
// the container's layout 2 (engine/format/container_format.h): the commands with their operands,
// the Writes' data, the Diffs' differences, and everything outside the body.
//
// Frames are cut at the raw size the writer chose, wherever that falls: a command cut in two
// travels in the OUTSIDE stream, its first part at the end of one frame and its rest as the
// next frame's prefix, so that every frame's COMMANDS stream holds whole commands only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/format/container_format.h"

namespace selfpatch {

struct FrameStreams {
  std::vector<uint8_t> bytes[STREAM_COUNT];
  uint32_t prefix = 0;  // OUTSIDE bytes before the commands
  uint64_t rawLength() const;
};

class StreamSplitter {
 public:
  // Splits the next frame's raw bytes into *out (its vectors emptied first).
  void split(const uint8_t* raw, size_t n, FrameStreams* out);

 private:
  // Bytes still to go to OUTSIDE before the next command starts: the header, or the rest of a
  // command cut by the previous frame's end.
  uint64_t skip_ = HEADER_SIZE;
  bool inBody_ = true;  // false after End, or after bytes no walk can step over
  // The first bytes of a command cut too short to tell its length: already sent as OUTSIDE.
  std::vector<uint8_t> cutHead_;
};

}  // namespace selfpatch

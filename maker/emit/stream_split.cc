/*
 * Sorts each frame's raw bytes into streams, putting every byte into exactly one of them. Frames
 * must be passed in patch order to the same splitter, because a command cut by a frame's end is
 * remembered as bytes still to skip, or as a partial head when its length is not yet known.
 */
#include "maker/emit/stream_split.h"

#include <algorithm>

#include "engine/format/command_shape.h"

namespace selfpatch {

uint64_t FrameStreams::rawLength() const {
  uint64_t n = 0;
  for (const std::vector<uint8_t>& s : bytes) n += s.size();
  return n;
}

void StreamSplitter::split(const uint8_t* raw, size_t n, FrameStreams* out) {
  for (std::vector<uint8_t>& s : out->bytes) s.clear();
  std::vector<uint8_t>& outside = out->bytes[STREAM_OUTSIDE];
  size_t pos = 0;
  // A command whose length the previous frame's end hid: its head is told by this frame's bytes.
  while (inBody_ && !cutHead_.empty() && pos < n) {
    // One byte is added at a time until the head can be told; if the frame ends first, the partial
    // head is kept for the next one.
    cutHead_.push_back(raw[pos++]);
    CommandShape shape;
    ShapeStatus st = commandShape(cutHead_.data(), cutHead_.size(), &shape);
    if (st == ShapeStatus::SHORT) continue;
    if (st == ShapeStatus::UNKNOWN) {
      inBody_ = false;
    } else {
      // The bytes already collected, from both frames, are part of the command and are taken off
      // what is left to skip.
      skip_ = shape.head + shape.data - cutHead_.size();
      if (shape.end) inBody_ = false;
    }
    cutHead_.clear();
  }
  const size_t told = pos;  // bytes that went to telling the cut command's head
  const size_t skipped = size_t(std::min<uint64_t>(skip_, n - pos));
  skip_ -= skipped;
  pos += skipped;
  outside.insert(outside.end(), raw, raw + pos);
  // Marks where the OUTSIDE bytes before the commands end, as those after them go into the same
  // stream.
  out->prefix = uint32_t(told + skipped);
  while (inBody_ && pos < n && skip_ == 0 && cutHead_.empty()) {
    CommandShape shape;
    const ShapeStatus st = commandShape(raw + pos, n - pos, &shape);
    if (st == ShapeStatus::UNKNOWN) {
      inBody_ = false;
      break;
    }
    if (st == ShapeStatus::SHORT) {
      cutHead_.assign(raw + pos, raw + n);
      break;
    }
    const uint64_t whole = shape.head + shape.data;
    if (whole > n - pos) {
      // With 100 bytes in the command and 30 left in the frame, those 30 go to OUTSIDE below and
      // the next frame skips 70.
      skip_ = whole - (n - pos);
      break;
    }
    std::vector<uint8_t>& commands = out->bytes[STREAM_COMMANDS];
    std::vector<uint8_t>& data = out->bytes[shape.stream];
    commands.insert(commands.end(), raw + pos, raw + pos + shape.head);
    data.insert(data.end(), raw + pos + shape.head, raw + pos + whole);
    pos += size_t(whole);
    if (shape.end) inBody_ = false;
  }
  // Takes whatever the walk left: a cut command, or everything after End or after an unknown
  // opcode.
  outside.insert(outside.end(), raw + pos, raw + n);
}

}  // namespace selfpatch

// Writes a plan out as the bytes of a patch: header, head Checks, Resize, Moves and Diffs, the
// literal commands with the narrowest Write forms, End and footer. A patch with a Diff is of
// version 1.1.0, any other of 1.0.0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "maker/diff/planner.h"
#include "maker/emit/extension_writer.h"

namespace selfpatch {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // False once anything could not be written; later calls are ignored by the encoder.
  virtual bool write(const void* data, size_t n) = 0;
};

// What the encoded patch holds, for the maker's summary.
struct EncodeStats {
  uint64_t length = 0;        // L, footer included
  uint64_t commands[6] = {};  // by opcode End..Diff
  uint64_t writes[16] = {};   // by Write form (opcode - 0x10)
  uint64_t literalBytes = 0, movedBytes = 0, filledBytes = 0;
  uint64_t diffBytes = 0;  // copied by Diffs, each with as many differences
};

// Writing, the encoder reads OLD and NEW through their mappings: the Diffs' pieces in the
// applier's order (anywhere in both, each view swept once they have read this much), and NEW's
// literals in ascending order (released every LITERAL_RELEASE_EVERY).
constexpr int64_t ENCODE_SWEEP_BYTES = int64_t(16) << 20;
constexpr int64_t LITERAL_RELEASE_EVERY = int64_t(8) << 20;
// The most of the inputs' pages the encoder holds mapped while it writes, for those that share
// the memory with it (the compressor's workers).
constexpr int64_t ENCODE_MAPPED_MOST =
    2 * ENCODE_SWEEP_BYTES + LITERAL_RELEASE_EVERY + 4 * RELEASE_GRAIN;

// Encodes the patch into sink (which may be null to only measure it), with the extension block
// after End when ext is given. The Diffs' differences are read from plan.old and neu (not when
// only measuring). False when the sink failed; what reached the sink by then is
// incomplete.
bool encodePatch(const Plan& plan, ByteView neu, ByteSink* sink, EncodeStats* stats,
                 const PatchExtension* ext = nullptr);

}  // namespace selfpatch

// Predicts what the head Check regions will hold once a patch is applied, from the target's
// current bytes and the commands, without changing anything.
//
// A Check region's final bytes come from Writes, Fills, zeros (growth, a Resize, a Move's source
// past the end) or, through Moves, from earlier positions and finally the target as it is. The
// block commands (Move, Resize) split the body into stretches; walking them backward gives, for
// each stretch, the positions whose bytes end up in a Check region. A second pass over the body
// keeps only the Write and Fill pieces that land on those positions, so memory grows with the
// number of block commands and of pieces landing in the regions, never with the number of
// Writes. Resolving front to back then names the origin of every predicted byte, and hashing
// reads those bytes in pieces of at most CHUNK_SIZE.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/digest.h"
#include "engine/file.h"
#include "engine/patch_reader.h"

namespace selfpatch {

// Where a run of bytes comes from; for ORIGINAL and PATCH, byte i of the run is at base + i of
// the target as it was before the patch, or of the patch file.
struct ByteSource {
  enum Kind : uint8_t { ZERO, FILL, ORIGINAL, PATCH };
  Kind kind = ZERO;
  uint8_t value = 0;
  int64_t base = 0;

  ByteSource advancedBy(int64_t n) const;
};

struct Interval {
  int64_t start, end;  // [start, end)
};

class Prediction {
 public:
  // Usage: the region of every head Check, then noteInitialLength, then during one pass over the
  // body noteBlock for every Move and Resize in order, then plan(); during a second pass
  // noteWrite/noteFill for every Write and Fill with the index of the stretch it stands in (the
  // number of block commands before it); then predictDigest for each region.
  void addRegion(int64_t offset, int64_t length);
  void noteInitialLength(int64_t length) { initialLength_ = length; }
  void noteBlock(const Command& cmd, int64_t lengthBefore);
  void plan();
  size_t stretches() const { return blocks_.size() + 1; }
  void noteWrite(size_t stretch, int64_t at, int64_t count, int64_t dataAt);
  void noteFill(size_t stretch, int64_t at, int64_t count, uint8_t value);

  // Hashes the predicted final bytes of [offset, offset + length), which must be one of the
  // regions added. False when a seek or read fails (*targetFailed says which file, *failure is
  // WRITE for a seek and READ for a read) or when the buffer cannot be had (OUT_OF_MEMORY).
  bool predictDigest(File& target, File& patch, int64_t offset, int64_t length, Digest* out,
                     bool* targetFailed, IoFailure* failure);

 private:
  struct Block {
    uint8_t opcode;
    int64_t source, destination, length;  // Move; Resize uses length only
    int64_t lengthBefore;
  };
  struct Piece {
    Interval at;
    ByteSource source;
  };
  // Content of the positions of interest, keyed by start.
  using Content = std::map<int64_t, Piece>;

  // Splits [start, end) after block into pieces that read as zero and pieces that held, before
  // the block, the bytes of an earlier interval (source.base there, kind ORIGINAL as a marker).
  static void mapBack(const Block& block, Interval after, std::vector<Piece>* out);
  void addPiece(size_t stretch, Interval at, ByteSource source);
  static void assign(Content* content, Interval at, ByteSource source);
  static void query(const Content& content, Interval at, std::vector<Piece>* out);
  void resolve();

  std::vector<Interval> regions_;
  int64_t initialLength_ = 0;
  std::vector<Block> blocks_;
  std::vector<std::vector<Interval>> needed_;  // per stretch, sorted and disjoint
  struct Landing {
    size_t stretch;
    Piece piece;
  };
  std::vector<Landing> landings_;  // in body order
  Content final_;
  bool resolved_ = false;
};

}  // namespace selfpatch

// Predicts what the head Check regions will hold once a patch is applied, from the target's
// current bytes and the commands, without changing anything.
//
// A Check region's final bytes come from Writes, Fills, zeros (growth, a Resize, a Move's source
// past the end) or, through Moves, from earlier positions and finally the target as it is. A
// Diff passes bytes on as a Move does, each plus a difference from the patch; the prediction
// follows one difference per byte, and a byte of a region that passes two Diffs on its way there
// is one it cannot tell (regionKnown() false: the file is refused). The
// block commands (Move, Resize) split the body into stretches; walking them backward gives, for
// each stretch, the positions whose bytes end up in a Check region, and walking the body forward
// then names the origin of every such byte. Memory must stay bounded whatever the patch holds,
// so neither walk keeps more than a chunk of block commands: the validating pass notes where
// every chunk starts in the body, the backward walk reads the chunks last to first keeping only
// the positions needed at each chunk's start, and the forward walk reads each chunk again. State
// grows with the bytes landing in the regions and the number of chunks, never with the number of
// Writes. Hashing reads the predicted bytes in pieces of at most CHUNK_SIZE.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/format/digest.h"
#include "engine/format/target_model.h"
#include "engine/io/file.h"
#include "engine/patch/patch_reader.h"

namespace selfpatch {

// Where a run of bytes comes from; for ORIGINAL and PATCH, byte i of the run is at base + i of
// the target as it was before the patch, or of the patch file. With plus 0 or more, byte i of
// the patch file at plus + i is added to it (a Diff's difference).
struct ByteSource {
  // UNKNOWN: bytes that carry two differences, which the prediction does not follow.
  enum Kind : uint8_t { ZERO, FILL, ORIGINAL, PATCH, UNKNOWN };
  Kind kind = ZERO;
  uint8_t value = 0;
  int64_t base = 0;
  int64_t plus = -1;

  ByteSource advancedBy(int64_t n) const;
};

struct Interval {
  int64_t start, end;  // [start, end)
};

class Prediction {
 public:
  // Block commands read together in one piece of either walk.
  static constexpr size_t BLOCKS_PER_CHUNK = 4096;

  // Usage: addRegion for every head Check; during the validating pass noteStart before the first
  // command and noteBlock after stepping the model over every Move and Resize; then resolve();
  // then predictDigest for each region.
  void addRegion(int64_t offset, int64_t length);
  // offset: where the first command of the body starts; model: the target before it.
  void noteStart(int64_t offset, const TargetModel& model);
  // After a block command: offset where the next command starts, model after the block.
  void noteBlock(int64_t offset, const TargetModel& model);

  // Reads the body again, chunk by chunk, and works out where every byte of the regions comes
  // from. scratch must hold LITERAL_BUFFER_SIZE bytes. False when the patch cannot be read again
  // as it was validated (*failure READ) or the reader's buffer cannot be had (OUT_OF_MEMORY).
  bool resolve(File& patch, const PatchLocation& where, uint8_t* scratch, IoFailure* failure);

  // False when a byte of [offset, offset + length) (one of the regions) passes two Diffs on its
  // way there; after resolve().
  bool regionKnown(int64_t offset, int64_t length) const;

  // Hashes the predicted final bytes of [offset, offset + length), which must be one of the
  // regions added. False on a failed read (*targetFailed says which file) or when the
  // buffer cannot be had (*failure says which).
  bool predictDigest(File& target, File& patch, int64_t offset, int64_t length, Digest* out,
                     bool* targetFailed, IoFailure* failure);

 private:
  struct Block {
    uint8_t opcode;
    int64_t source, destination, length;  // Move and Diff; Resize uses length only
    int64_t lengthBefore;
    int64_t differences = -1;  // Diff: where its differences start in the patch file
  };
  struct Piece {
    Interval at;
    ByteSource source;
  };
  // Content of the positions of interest, keyed by start.
  using Content = std::map<int64_t, Piece>;
  using Positions = std::vector<Interval>;  // sorted and disjoint
  struct ChunkStart {
    int64_t offset;
    TargetModel model;
  };

  // Splits [start, end) after block into pieces that read as zero and pieces that held, before
  // the block, the bytes of an earlier interval (source.base there, kind ORIGINAL as a marker).
  static void mapBack(const Block& block, Interval after, std::vector<Piece>* out);
  // Whether block leaves every position of `needed` as it was.
  static bool leavesAlone(const Block& block, const Positions& needed);
  // The positions before block whose bytes reach `after` past it.
  static Positions neededBefore(const Block& block, const Positions& after);
  static void assign(Content* content, Interval at, ByteSource source);
  static void query(const Content& content, Interval at, std::vector<Piece>* out);
  // Puts the piece of [at, at + count) that lies in `needed` into content.
  static void land(Content* content, const Positions& needed, Interval at, ByteSource source);
  // Content after block, for the positions `needed` there.
  static Content passBlock(const Content& before, const Block& block, const Positions& needed);

  // Reads chunk c. With content null: collects its block commands into *blocks. Otherwise also
  // lands its Writes and Fills and passes its blocks, *blocks and needed (per stretch) given.
  bool readChunk(PatchReader& reader, size_t c, uint8_t* scratch, std::vector<Block>* blocks,
                 Content* content, const std::vector<Positions>* needed);

  Positions regions_;
  std::vector<ChunkStart> chunks_;
  size_t blocks_ = 0;
  Content final_;
};

}  // namespace selfpatch

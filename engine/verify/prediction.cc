/*
 * Works out, without writing to the target, what chosen regions of it will hold once a patch has
 * run, and hashes those bytes from where they lie now. The regions and the chunk starts are noted
 * first. Then resolve() walks the patch backward, to learn which earlier positions the regions
 * depend on, and forward, to carry a map from position to byte source through the commands.
 * predictDigest() reads the sources in that final map, so it needs resolve() to have succeeded and
 * the target to hold its original bytes still.
 */
#include "engine/verify/prediction.h"

#include <algorithm>
#include <cstring>

#include "engine/io/buffer.h"
#include "engine/verify/range_hash.h"

namespace selfpatch {
namespace {

// Sorts and merges into disjoint intervals, dropping empty ones.
void normalize(std::vector<Interval>* v) {
  v->erase(std::remove_if(v->begin(), v->end(), [](Interval i) { return i.end <= i.start; }),
           v->end());
  std::sort(v->begin(), v->end(), [](Interval x, Interval y) { return x.start < y.start; });
  size_t out = 0;
  for (const Interval& i : *v) {
    // Touching intervals merge too: [0,4) and [4,9) become [0,9). Starts and ends therefore both
    // ascend strictly, which the binary searches by end in leavesAlone() and land() depend on.
    if (out && i.start <= (*v)[out - 1].end) {
      (*v)[out - 1].end = std::max((*v)[out - 1].end, i.end);
    } else {
      (*v)[out++] = i;
    }
  }
  v->resize(out);
}

// Reads exactly n bytes at offset: a file that ends before them shrank under the run (READ).
bool readWhole(File& file, int64_t offset, uint8_t* buf, size_t n, IoFailure* failure) {
  size_t got = 0;
  // A read that succeeds but comes back short counts as a failure as well.
  if (file.readAt(offset, buf, n, &got) && got == n) return true;
  *failure = IoFailure::READ;
  return false;
}

// Hashes the n bytes of source, each plus its difference, through two buffers of cap bytes.
bool hashWithDifferences(File& target, File& patch, const ByteSource& source, int64_t n,
                         uint8_t* buf, uint8_t* plus, size_t cap, Sha256& hash, bool* targetFailed,
                         IoFailure* failure) {
  for (int64_t done = 0; done < n;) {
    const size_t k = size_t(std::min<int64_t>(n - done, int64_t(cap)));
    if (source.kind == ByteSource::ZERO || source.kind == ByteSource::FILL) {
      // Refilled on every round, because the addition below overwrites buf in place.
      std::memset(buf, source.value, k);
    } else {
      File& from = source.kind == ByteSource::ORIGINAL ? target : patch;
      if (!readWhole(from, source.base + done, buf, k, failure)) {
        *targetFailed = &from == &target;
        return false;
      }
    }
    if (!readWhole(patch, source.plus + done, plus, k, failure)) {
      *targetFailed = false;
      return false;
    }
    // The sum wraps modulo 256: 250 plus a difference of 10 gives 4.
    for (size_t i = 0; i < k; ++i) buf[i] = uint8_t(buf[i] + plus[i]);
    hash.update(buf, k);
    done += int64_t(k);
  }
  return true;
}

}  // namespace

// The source for the byte n positions further on. Zeros and fills have no base to move, but their
// differences still advance: an ORIGINAL with base 100 and plus 40, advanced by 8, gets base 108
// and plus 48.
ByteSource ByteSource::advancedBy(int64_t n) const {
  ByteSource s = *this;
  if (kind == ORIGINAL || kind == PATCH) s.base += n;
  if (plus >= 0) s.plus += n;
  return s;
}

void Prediction::addRegion(int64_t offset, int64_t length) {
  // Normalized once in resolve(): a patch may have a hundred thousand head Checks.
  regions_.push_back({offset, offset + length});
}

// Has to come before resolve(), which takes the target's starting length from the first chunk's
// model.
void Prediction::noteStart(int64_t offset, const TargetModel& model) {
  chunks_.assign(1, {offset, model});
  blocks_ = 0;
}

// The offset must be a command boundary and model the state there: readChunk() resumes from both,
// and it ends the chunk before by comparing the reader's position with this offset for equality.
void Prediction::noteBlock(int64_t offset, const TargetModel& model) {
  if (++blocks_ % BLOCKS_PER_CHUNK == 0) chunks_.push_back({offset, model});
}

// Splits the interval `after` by where its bytes were before the block, with bases counted in
// positions of that moment. For a Move of 10 bytes from 100 to 20 in a target of 200, [15,25)
// yields [15,20) from 15 and [20,25) from 100.
void Prediction::mapBack(const Block& block, Interval after, std::vector<Piece>* out) {
  // Positions [x, y) held, before the block, the bytes at p + delta when p + delta lies below
  // limit, and read as zero otherwise. p + delta is representable for every p in [x, y). With
  // plus 0 or more, position x gets the difference at plus in the patch, x + 1 the next one.
  auto emit = [out](int64_t x, int64_t y, int64_t delta, int64_t limit, int64_t plus = -1) {
    // Callers pass reversed bounds for the parts of a block that the interval does not reach.
    if (x >= y) return;
    int64_t cut;
    if (x + delta >= limit) {
      cut = x;
    } else if (y + delta <= limit) {
      cut = y;
    } else {
      // With x 90, y 110, delta 0 and limit 100 the cut is 100: ten bytes are read from before the
      // block, ten are zero.
      cut = x + (limit - (x + delta));
    }
    if (x < cut) out->push_back({{x, cut}, {ByteSource::ORIGINAL, 0, x + delta, plus}});
    if (cut < y) {
      // Zeros inside a Diff take differences as well, continuing after those used up to the cut.
      out->push_back({{cut, y}, {ByteSource::ZERO, 0, 0, plus < 0 ? plus : plus + (cut - x)}});
    }
  };
  const int64_t before = block.lengthBefore;
  if (block.opcode == CMD_RESIZE) {
    // The smaller length is the limit both ways: a cut loses what lies past the new end, growth
    // has zeros past the old one.
    emit(after.start, after.end, 0, std::min(block.length, before));
    return;
  }
  if (block.source == block.destination || block.length <= 0) {
    emit(after.start, after.end, 0, before);
    return;
  }
  const int64_t dEnd = block.destination + block.length;
  emit(after.start, std::min(after.end, block.destination), 0, before);
  const int64_t x = std::max(after.start, block.destination);
  // An interval that begins inside the destination skips the differences before it: with
  // destination 20, x 23 and differences at 700, the first one used is at 703.
  emit(x, std::min(after.end, dEnd), block.source - block.destination, before,
       block.differences < 0 ? -1 : block.differences + (x - block.destination));
  emit(std::max(after.start, dEnd), after.end, 0, before);
}

// Tells whether the needed positions hold the same bytes before and after the block, so that both
// passes can skip it.
bool Prediction::leavesAlone(const Block& block, const Positions& needed) {
  if (needed.empty()) return true;
  // Past the kept length the bytes become zeros; a Move also replaces its destination.
  int64_t kept = block.lengthBefore;
  if (block.opcode == CMD_RESIZE) kept = std::min(kept, block.length);
  // needed is normalized, so its last end is the highest one.
  if (needed.back().end > kept) return false;
  if (block.opcode == CMD_RESIZE || block.source == block.destination || block.length <= 0) {
    return true;
  }
  const int64_t dEnd = block.destination + block.length;
  // The first interval ending past the destination's start is the only one to test: later ones
  // start higher still. With needed [0,10) and [50,60) and a destination of [10,40), that is
  // [50,60), which starts past 40.
  auto it = std::upper_bound(needed.begin(), needed.end(), block.destination,
                             [](int64_t v, const Interval& i) { return v < i.end; });
  return it == needed.end() || it->start >= dEnd;
}

Prediction::Positions Prediction::neededBefore(const Block& block, const Positions& after) {
  if (leavesAlone(block, after)) return after;
  std::vector<Piece> pieces;
  for (Interval i : after) mapBack(block, i, &pieces);
  Positions need;
  for (const Piece& p : pieces) {
    // Zeros depend on no earlier byte, so the need ends here.
    if (p.source.kind != ByteSource::ZERO) {
      need.push_back({p.source.base, p.source.base + (p.at.end - p.at.start)});
    }
  }
  // Mapped sources can overlap or be out of order: with 10 bytes moved from 100 to 0, needing
  // [0,10) and [105,115) afterwards means needing [100,115) before.
  normalize(&need);
  return need;
}

// Records a Write or Fill just where its bytes are needed, which keeps the map from growing with
// the patch's data. A Write over [100,120) with its data at 500, where [110,115) is needed, is
// stored as [110,115) from 510.
void Prediction::land(Content* content, const Positions& needed, Interval at, ByteSource source) {
  auto it = std::upper_bound(needed.begin(), needed.end(), at.start,
                             [](int64_t v, const Interval& i) { return v < i.end; });
  for (; it != needed.end() && it->start < at.end; ++it) {
    Interval cut{std::max(at.start, it->start), std::min(at.end, it->end)};
    assign(content, cut, source.advancedBy(cut.start - at.start));
  }
}

// Builds a separate map instead of changing `before`, since a block's source and destination may
// overlap and lookups must see the state ahead of the block.
Prediction::Content Prediction::passBlock(const Content& before, const Block& block,
                                          const Positions& needed) {
  Content after;
  std::vector<Piece> pieces, earlier;
  for (Interval i : needed) {
    pieces.clear();
    mapBack(block, i, &pieces);
    for (const Piece& p : pieces) {
      if (p.source.kind == ByteSource::ZERO) {
        assign(&after, p.at, p.source);
        continue;
      }
      earlier.clear();
      // Takes a position before the block to its place after it: for a piece at 20 with base 100
      // the shift is -80, so what was at 103 lands at 23.
      int64_t shift = p.at.start - p.source.base;
      query(before, {p.source.base, p.source.base + (p.at.end - p.at.start)}, &earlier);
      for (const Piece& q : earlier) {
        ByteSource from = q.source;
        if (p.source.plus >= 0 && from.kind != ByteSource::UNKNOWN) {
          // Bytes that carry a difference already would need two added: not followed (a later
          // Write over them may still make them known).
          if (from.plus >= 0) {
            from = ByteSource{ByteSource::UNKNOWN, 0, 0, -1};
          } else {
            // query() clips q to the block's source range, so this offset into the differences is
            // not negative.
            from.plus = p.source.plus + (q.at.start - p.source.base);
          }
        }
        assign(&after, {q.at.start + shift, q.at.end + shift}, from);
      }
    }
  }
  return after;
}

// Overwrites `at` in the map, keeping pieces disjoint and keyed by their start. `at` must not be
// empty: the final store would replace the tail split off under the same key.
void Prediction::assign(Content* content, Interval at, ByteSource source) {
  auto it = content->lower_bound(at.start);
  if (it != content->begin()) {
    auto prev = std::prev(it);
    Piece& p = prev->second;
    if (p.at.end > at.start) {
      // The tail is stored before p is shortened, while p still has its old end. Assigning [40,60)
      // inside [0,100) with base 0 leaves [0,40), and [60,100) with base 60.
      if (p.at.end > at.end) {
        (*content)[at.end] = {{at.end, p.at.end}, p.source.advancedBy(at.end - p.at.start)};
      }
      p.at.end = at.start;
    }
  }
  it = content->lower_bound(at.start);
  while (it != content->end() && it->first < at.end) {
    Piece p = it->second;
    it = content->erase(it);
    if (p.at.end > at.end) {
      (*content)[at.end] = {{at.end, p.at.end}, p.source.advancedBy(at.end - p.at.start)};
      // Pieces are disjoint, so none after this one starts before at.end.
      break;
    }
  }
  (*content)[at.start] = {at, source};
}

// Appends the pieces overlapping `at`, clipped to it, in ascending order. Positions missing from
// the map are passed over silently, so callers should ask for covered ones only.
void Prediction::query(const Content& content, Interval at, std::vector<Piece>* out) {
  auto it = content.upper_bound(at.start);
  if (it != content.begin()) --it;
  for (; it != content.end() && it->first < at.end; ++it) {
    const Piece& p = it->second;
    if (p.at.end <= at.start) continue;
    Interval cut{std::max(at.start, p.at.start), std::min(at.end, p.at.end)};
    out->push_back({cut, p.source.advancedBy(cut.start - p.at.start)});
  }
}

// Runs in two modes. Without content it collects the chunk's blocks; with content it replays the
// chunk over the map, and then needs those blocks plus one more entry in needed than there are
// blocks: needed[k] applies ahead of block k, the last entry after them all.
bool Prediction::readChunk(PatchReader& reader, size_t c, uint8_t* scratch,
                           std::vector<Block>* blocks, Content* content,
                           const std::vector<Positions>* needed) {
  // The last chunk has no end offset and runs until CMD_END.
  const int64_t end = c + 1 < chunks_.size() ? chunks_[c + 1].offset : -1;
  if (!reader.seekTo(chunks_[c].offset)) return false;
  TargetModel model = chunks_[c].model;
  if (!content) blocks->clear();
  size_t stretch = 0;
  for (;;) {
    if (reader.position() == end) return true;
    Command cmd;
    if (!reader.next(&cmd, scratch)) return false;
    if (cmd.opcode == CMD_END) return true;
    const int64_t lengthBefore = model.length;
    int64_t at = 0;
    if (!model.step(cmd, &at)) return false;  // the patch changed since it was validated
    if (cmd.isCopy() || cmd.opcode == CMD_RESIZE) {
      if (!content) {
        blocks->push_back(cmd.isCopy() ? Block{cmd.opcode, cmd.moveSource(), cmd.moveDestination(),
                                               cmd.moveLength(), lengthBefore,
                                               cmd.opcode == CMD_DIFF ? cmd.dataAt : -1}
                                       : Block{CMD_RESIZE, 0, 0, cmd.newLength(), lengthBefore});
        continue;
      }
      // Counted up first, so that stretch - 1 is this block and needed[stretch] holds the
      // positions wanted after it.
      ++stretch;
      const Block& block = (*blocks)[stretch - 1];
      if (!leavesAlone(block, (*needed)[stretch])) {
        *content = passBlock(*content, block, (*needed)[stretch]);
      }
    } else if (content && cmd.isWrite()) {
      land(content, (*needed)[stretch], {at, at + cmd.count}, {ByteSource::PATCH, 0, cmd.dataAt});
    } else if (content && cmd.opcode == CMD_FILL && cmd.fillLength() > 0) {
      land(content, (*needed)[stretch], {cmd.fillOffset(), cmd.fillOffset() + cmd.fillLength()},
           {ByteSource::FILL, cmd.value, 0});
    }
  }
}

bool Prediction::resolve(File& patch, const PatchLocation& where, uint8_t* scratch,
                         IoFailure* failure) {
  normalize(&regions_);
  PatchReader reader(patch, where);
  // A chunk that cannot be read again as it was validated is a read failure.
  auto failed = [&] {
    *failure = reader.status() == PatchReader::Status::OUT_OF_MEMORY ? IoFailure::OUT_OF_MEMORY
                                                                     : IoFailure::READ;
    return false;
  };
  // Backward: the positions needed at the start of every chunk, last chunk first.
  std::vector<Positions> atChunk(chunks_.size() + 1);
  atChunk.back() = regions_;
  std::vector<Block> blocks;
  for (size_t c = chunks_.size(); c-- > 0;) {
    if (!readChunk(reader, c, scratch, &blocks, nullptr, nullptr)) return failed();
    Positions need = atChunk[c + 1];
    for (size_t k = blocks.size(); k-- > 0;) need = neededBefore(blocks[k], need);
    atChunk[c] = std::move(need);
  }
  // Forward: before any block command the bytes are the target's own, zeros past its end.
  Content content;
  {
    std::vector<Piece> pieces;
    // A block of length 0 moves nothing, so mapBack() merely splits at the target's end: at length
    // 1000, [990,1010) becomes ten original bytes and ten zeros.
    Block none{CMD_MOVE, 0, 0, 0, chunks_[0].model.length};
    for (Interval i : atChunk[0]) mapBack(none, i, &pieces);
    for (const Piece& p : pieces) assign(&content, p.at, p.source);
  }
  std::vector<Positions> needed;
  for (size_t c = 0; c < chunks_.size(); ++c) {
    // The blocks are read again, and the needs between them worked out again, because the backward
    // pass kept only the positions at chunk starts. This way one chunk's detail is in memory at a
    // time.
    if (!readChunk(reader, c, scratch, &blocks, nullptr, nullptr)) return failed();
    needed.assign(blocks.size() + 1, {});
    needed.back() = atChunk[c + 1];
    for (size_t k = blocks.size(); k-- > 0;) needed[k] = neededBefore(blocks[k], needed[k + 1]);
    if (!readChunk(reader, c, scratch, &blocks, &content, &needed)) return failed();
  }
  final_.swap(content);
  return true;
}

// To be asked before predictDigest(), which has no case for UNKNOWN and would read such a piece
// from the patch.
bool Prediction::regionKnown(int64_t offset, int64_t length) const {
  std::vector<Piece> pieces;
  query(final_, {offset, offset + length}, &pieces);
  return std::none_of(pieces.begin(), pieces.end(),
                      [](const Piece& p) { return p.source.kind == ByteSource::UNKNOWN; });
}

bool Prediction::predictDigest(File& target, File& patch, int64_t offset, int64_t length,
                               Digest* out, bool* targetFailed, IoFailure* failure) {
  std::vector<Piece> pieces;
  query(final_, {offset, offset + length}, &pieces);
  Sha256 hash;
  // At least 1, so an empty region still gets a buffer and yields the digest of no bytes.
  size_t cap = size_t(std::clamp<int64_t>(length, 1, CHUNK_SIZE));
  Buffer buf = allocateBuffer(cap, failure);
  // A failed allocation leaves *targetFailed untouched; it is set when reading a source fails.
  if (!buf) return false;
  Buffer plus;  // a piece's differences, for pieces that carry them
  for (const Piece& p : pieces) {
    int64_t n = p.at.end - p.at.start;
    if (p.source.plus >= 0) {
      if (!plus && !(plus = allocateBuffer(cap, failure))) return false;
      if (!hashWithDifferences(target, patch, p.source, n, buf.get(), plus.get(), cap, hash,
                               targetFailed, failure)) {
        return false;
      }
      continue;
    }
    if (p.source.kind == ByteSource::ZERO || p.source.kind == ByteSource::FILL) {
      // Filled once for all rounds, as hashing does not alter the buffer.
      std::memset(buf.get(), p.source.value, std::min<int64_t>(n, int64_t(cap)));
      for (int64_t done = 0; done < n;) {
        size_t k = size_t(std::min<int64_t>(n - done, int64_t(cap)));
        hash.update(buf.get(), k);
        done += int64_t(k);
      }
      continue;
    }
    File& from = p.source.kind == ByteSource::ORIGINAL ? target : patch;
    // Both files were measured: one that ends inside the piece shrank under the run (READ).
    if (!hashFileRange(from, p.source.base, n, hash, nullptr, failure)) {
      *targetFailed = &from == &target;
      return false;
    }
  }
  *out = hash.finish();
  return true;
}

}  // namespace selfpatch

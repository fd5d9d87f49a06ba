/*
 * Works out the digest a region of the target will have after the patch by tracking where its
 * bytes come from. plan() carries the wanted intervals backward through the block commands, and
 * noteWrite and noteFill then keep only what meets them. The first predictDigest call resolves
 * forward into final_, a map from position to origin, which later calls reuse. The order matters:
 * addPiece searches what plan() filled in needed_, and resolve() drops landings_ once it has used
 * them.
 */
#include "engine/prediction.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace selfpatch {
namespace {

// Sorts and merges into disjoint intervals, dropping empty ones.
void normalize(std::vector<Interval>* v) {
  v->erase(std::remove_if(v->begin(), v->end(), [](Interval i) { return i.end <= i.start; }),
           v->end());
  std::sort(v->begin(), v->end(), [](Interval x, Interval y) { return x.start < y.start; });
  size_t out = 0;
  for (const Interval& i : *v) {
    // Touching intervals join like overlapping ones: [0, 10) and [10, 20) become [0, 20). Starts
    // and ends both rise strictly in the result, and addPiece's binary search by end relies on
    // that.
    if (out && i.start <= (*v)[out - 1].end) {
      (*v)[out - 1].end = std::max((*v)[out - 1].end, i.end);
    } else {
      (*v)[out++] = i;
    }
  }
  v->resize(out);
}

}  // namespace

ByteSource ByteSource::advancedBy(int64_t n) const {
  ByteSource s = *this;
  if (kind == ORIGINAL || kind == PATCH) s.base += n;
  return s;
}

void Prediction::addRegion(int64_t offset, int64_t length) {
  regions_.push_back({offset, offset + length});
}

void Prediction::noteBlock(const Command& cmd, int64_t lengthBefore) {
  if (cmd.opcode == CMD_MOVE) {
    blocks_.push_back({CMD_MOVE, cmd.a, cmd.b, cmd.c, lengthBefore});
  } else {
    blocks_.push_back({CMD_RESIZE, 0, 0, cmd.a, lengthBefore});
  }
}

void Prediction::mapBack(const Block& block, Interval after, std::vector<Piece>* out) {
  // Positions [x, y) held, before the block, the bytes at p + delta when p + delta lies below
  // limit, and read as zero otherwise. p + delta is representable for every p in [x, y).
  auto emit = [out](int64_t x, int64_t y, int64_t delta, int64_t limit) {
    if (x >= y) return;
    int64_t cut;
    if (x + delta >= limit) {
      cut = x;
    } else if (y + delta <= limit) {
      cut = y;
    } else {
      // The run straddles the limit. With x = 10, y = 20, delta = 5 and limit = 18, x reads from
      // 15, so 3 bytes are left and cut is 13: [10, 13) has a source, [13, 20) is zero.
      cut = x + (limit - (x + delta));
    }
    if (x < cut) out->push_back({{x, cut}, {ByteSource::ORIGINAL, 0, x + delta}});
    if (cut < y) out->push_back({{cut, y}, {ByteSource::ZERO, 0, 0}});
  };
  const int64_t before = block.lengthBefore;
  if (block.opcode == CMD_RESIZE) {
    // Only bytes below both lengths survive. Shrinking from 100 to 60 makes [60, 100) zero even if
    // a later block grows the target again.
    emit(after.start, after.end, 0, std::min(block.length, before));
    return;
  }
  if (block.source == block.destination || block.length <= 0) {
    emit(after.start, after.end, 0, before);
    return;
  }
  const int64_t dEnd = block.destination + block.length;
  // The interval is cut at the destination's edges. With lengthBefore at 200, a Move of 50 bytes
  // from 0 to 100 splits [90, 160) into [90, 100) and [150, 160), which stay put, and [100, 150),
  // which came from [0, 50).
  emit(after.start, std::min(after.end, block.destination), 0, before);
  emit(std::max(after.start, block.destination), std::min(after.end, dEnd),
       block.source - block.destination, before);
  emit(std::max(after.start, dEnd), after.end, 0, before);
}

void Prediction::plan() {
  needed_.assign(blocks_.size() + 1, {});
  needed_.back() = regions_;
  normalize(&needed_.back());
  std::vector<Piece> pieces;
  // What must be known after block e decides what must be known before it, hence the walk from the
  // regions back. Zero pieces ask nothing of earlier stretches.
  for (size_t e = blocks_.size(); e-- > 0;) {
    pieces.clear();
    for (Interval i : needed_[e + 1]) mapBack(blocks_[e], i, &pieces);
    std::vector<Interval>& need = needed_[e];
    for (const Piece& p : pieces) {
      if (p.source.kind != ByteSource::ZERO) {
        need.push_back({p.source.base, p.source.base + (p.at.end - p.at.start)});
      }
    }
    normalize(&need);
  }
}

void Prediction::addPiece(size_t stretch, Interval at, ByteSource source) {
  const std::vector<Interval>& need = needed_[stretch];
  auto it = std::upper_bound(need.begin(), need.end(), at.start,
                             [](int64_t v, const Interval& i) { return v < i.end; });
  for (; it != need.end() && it->start < at.end; ++it) {
    Interval cut{std::max(at.start, it->start), std::min(at.end, it->end)};
    // A Write of 100 bytes at 50 with its data at 1000, meeting the need [80, 90), leaves a
    // landing at [80, 90) with base 1030.
    landings_.push_back({stretch, {cut, source.advancedBy(cut.start - at.start)}});
  }
}

void Prediction::noteWrite(size_t stretch, int64_t at, int64_t count, int64_t dataAt) {
  addPiece(stretch, {at, at + count}, {ByteSource::PATCH, 0, dataAt});
}

void Prediction::noteFill(size_t stretch, int64_t at, int64_t count, uint8_t value) {
  addPiece(stretch, {at, at + count}, {ByteSource::FILL, value, 0});
}

// Lays a piece over the map so that the newest wins and the pieces stay disjoint. What it overlaps
// is trimmed, split or erased, and a remainder on the right gets its base advanced: placing [40,
// 60) over an ORIGINAL [0, 100) with base 0 leaves [0, 40), and [60, 100) with base 60.
void Prediction::assign(Content* content, Interval at, ByteSource source) {
  auto it = content->lower_bound(at.start);
  if (it != content->begin()) {
    auto prev = std::prev(it);
    Piece& p = prev->second;
    if (p.at.end > at.start) {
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
      break;
    }
  }
  (*content)[at.start] = {at, source};
}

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

void Prediction::resolve() {
  Content content;
  size_t next = 0;
  std::vector<Piece> pieces, earlier;
  for (size_t e = 0; e < needed_.size(); ++e) {
    Content start;
    for (Interval i : needed_[e]) {
      pieces.clear();
      if (e == 0) {
        // Before any block command the bytes are the target's own, zeros past its end.
        Block none{CMD_MOVE, 0, 0, 0, initialLength_};
        mapBack(none, i, &pieces);
        for (const Piece& p : pieces) assign(&start, p.at, p.source);
        continue;
      }
      mapBack(blocks_[e - 1], i, &pieces);
      for (const Piece& p : pieces) {
        if (p.source.kind == ByteSource::ZERO) {
          assign(&start, p.at, p.source);
          continue;
        }
        earlier.clear();
        // Distance from the earlier position to the present one: a piece at [100, 150) with base 0
        // gives 100, so what query() finds in [0, 50) lands in [100, 150).
        int64_t shift = p.at.start - p.source.base;
        query(content, {p.source.base, p.source.base + (p.at.end - p.at.start)}, &earlier);
        for (const Piece& q : earlier) {
          assign(&start, {q.at.start + shift, q.at.end + shift}, q.source);
        }
      }
    }
    // One cursor serves all stretches, so landings must have been noted in stretch order. Within a
    // stretch, body order lets a later Write cover an earlier one.
    for (; next < landings_.size() && landings_[next].stretch == e; ++next) {
      assign(&start, landings_[next].piece.at, landings_[next].piece.source);
    }
    content.swap(start);
  }
  final_.swap(content);
  landings_.clear();
  landings_.shrink_to_fit();
  resolved_ = true;
}

bool Prediction::predictDigest(File& target, File& patch, int64_t offset, int64_t length,
                               Digest* out, bool* targetFailed, IoFailure* failure) {
  if (!resolved_) resolve();
  std::vector<Piece> pieces;
  query(final_, {offset, offset + length}, &pieces);
  Sha256 hash;
  size_t cap = size_t(std::clamp<int64_t>(length, 1, CHUNK_SIZE));
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[cap]);
  if (!buf) {
    *failure = IoFailure::OUT_OF_MEMORY;
    return false;
  }
  for (const Piece& p : pieces) {
    int64_t n = p.at.end - p.at.start;
    if (p.source.kind == ByteSource::ZERO || p.source.kind == ByteSource::FILL) {
      // Filling once is enough, since no update below hashes more than min(n, cap) bytes of the
      // buffer.
      std::memset(buf.get(), p.source.value, std::min<int64_t>(n, int64_t(cap)));
      for (int64_t done = 0; done < n;) {
        size_t k = size_t(std::min<int64_t>(n - done, int64_t(cap)));
        hash.update(buf.get(), k);
        done += int64_t(k);
      }
      continue;
    }
    // ORIGINAL bases are positions in the unpatched target, so this has to run before the target
    // is written.
    File& from = p.source.kind == ByteSource::ORIGINAL ? target : patch;
    int64_t hashed = 0;
    if (!hashFileRange(from, p.source.base, n, hash, &hashed, failure)) {
      *targetFailed = &from == &target;
      return false;
    }
    if (hashed != n) {  // the file shrank since it was measured
      *failure = IoFailure::READ;
      *targetFailed = &from == &target;
      return false;
    }
  }
  *out = hash.finish();
  return true;
}

}  // namespace selfpatch

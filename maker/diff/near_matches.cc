// The split of near-match Moves into Moves and Diffs.
#include "maker/diff/near_matches.h"

#include <algorithm>

#include "engine/format/patch_format.h"
#include "maker/diff/matcher.h"
#include "maker/diff/parallel.h"

namespace selfpatch {
namespace {

// The pieces of one Move in ascending order of destination.
void splitOne(ByteView old, ByteView neu, const MoveCommand& m, int64_t origin, int64_t exactMin,
              std::vector<MoveCommand>* out) {
  const bool inPlace = origin == m.destination;
  const uint8_t* n = neu.data + m.destination;
  const uint8_t* o = old.data + origin;
  const int64_t len = m.length;
  auto piece = [&](int64_t lo, int64_t hi, bool diff) {
    for (int64_t at = lo; at < hi;) {
      const int64_t k = diff ? std::min<int64_t>(hi - at, DIFF_LENGTH_MAX) : hi - at;
      out->push_back(MoveCommand{m.source + at, m.destination + at, k, diff ? origin + at : -1});
      at += k;
    }
  };
  // [diffFrom, i) holds differences not yet given to a piece.
  int64_t diffFrom = 0, i = 0, released = 0;
  while (i < len) {
    if (i - released >= LONG_READ_PIECE) {
      neu.release(m.destination + released, i - released);
      old.release(origin + released, i - released);
      released = i;
    }
    const int64_t same = matchForward(n + i, o + i, len - i);
    // A long agreeing stretch, or one that reaches the end when nothing differs before it.
    if (same >= exactMin || (i + same == len && diffFrom == i)) {
      piece(diffFrom, i, true);
      if (!inPlace) piece(i, i + same, false);
      i += same;
      diffFrom = i;
      continue;
    }
    i += same;
    while (i < len && n[i] != o[i]) ++i;
  }
  piece(diffFrom, len, true);
}

}  // namespace

Changes changesBetween(const uint8_t* a, const uint8_t* b, int64_t n) {
  Changes c;
  for (int64_t i = 0; i < n;) {
    i += matchForward(a + i, b + i, n - i);
    if (i >= n) break;
    ++c.runs;
    const int64_t from = i;
    while (i < n && a[i] != b[i]) ++i;
    c.bytes += i - from;
  }
  return c;
}

Changes changesBetween(ByteView neu, int64_t at, ByteView old, int64_t from, int64_t n) {
  // Most ranges are short: their callers count their folios.
  if (n <= LONG_READ_PIECE) return changesBetween(neu.data + at, old.data + from, n);
  Changes c;
  for (int64_t done = 0; done < n;) {
    const int64_t k = std::min(n - done, LONG_READ_PIECE);
    const uint8_t* a = neu.data + at + done;
    const uint8_t* b = old.data + from + done;
    const Changes piece = changesBetween(a, b, k);
    // A run across the seam was counted on both sides of it.
    const bool joined = done > 0 && a[-1] != b[-1] && a[0] != b[0];
    c.runs += piece.runs - (joined ? 1 : 0);
    c.bytes += piece.bytes;
    neu.release(at + done, k);
    old.release(from + done, k);
    done += k;
  }
  return c;
}

void splitNearMatches(ByteView old, ByteView neu, const std::vector<int64_t>& origins,
                      int64_t exactMin, int threads, std::vector<MoveCommand>* moves) {
  std::vector<std::vector<MoveCommand>> pieces(moves->size());
  std::vector<char> split(moves->size(), 0);
  parallelFor(moves->size(), threads, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const MoveCommand& m = (*moves)[k];
      if (origins[k] < 0 || m.length <= 0 || m.source == m.destination) continue;
      split[k] = 1;
      std::vector<MoveCommand>& p = pieces[k];
      splitOne(old, neu, m, origins[k], exactMin, &p);
      // Toward the end the top piece goes first, as the Move copies.
      if (m.source < m.destination) std::reverse(p.begin(), p.end());
      // NEW and OLD were read once here; the encoder reads the Diffs' pieces again.
      neu.done(m.destination, m.length);
      old.done(origins[k], m.length);
    }
  });
  std::vector<MoveCommand> out;
  size_t total = 0;
  for (size_t k = 0; k < moves->size(); ++k) total += split[k] ? pieces[k].size() : 1;
  out.reserve(total);
  for (size_t k = 0; k < moves->size(); ++k) {
    if (!split[k]) {
      out.push_back((*moves)[k]);
    } else {
      out.insert(out.end(), pieces[k].begin(), pieces[k].end());
    }
    std::vector<MoveCommand>().swap(pieces[k]);
  }
  moves->swap(out);
}

std::vector<Stretch> scatteredInPlace(ByteView old, ByteView neu, const std::vector<Stretch>& kept,
                                      int64_t minLength, int64_t runEvery,
                                      int64_t changedPercentMost, int64_t budget, int threads) {
  std::vector<char> chosen(kept.size(), 0);
  parallelFor(kept.size(), threads, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const Stretch& s = kept[k];
      if (s.end - s.start < minLength) continue;
      const int64_t length = s.end - s.start;
      const Changes c = changesBetween(neu, s.start, old, s.start, length);
      // Runs close together are not enough: text that is merely different agrees by chance
      // every few bytes, and its differences against OLD compress worse than the new bytes.
      chosen[k] = c.runs * runEvery >= length && c.bytes * 100 <= length * changedPercentMost;
      neu.done(s.start, s.end - s.start);
      old.done(s.start, s.end - s.start);
    }
  });
  std::vector<Stretch> out;
  int64_t used = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    const int64_t length = kept[k].end - kept[k].start;
    if (!chosen[k] || used + length > budget) continue;
    out.push_back(kept[k]);
    used += length;
  }
  return out;
}

void dropLiteralsIn(const std::vector<Stretch>& stretches, std::vector<LiteralRun>* literals) {
  if (stretches.empty()) return;
  std::vector<LiteralRun> out;
  out.reserve(literals->size());
  size_t k = 0;
  for (LiteralRun r : *literals) {
    // The parts of r before, between and after the stretches it meets.
    int64_t at = r.offset;
    const int64_t end = r.offset + r.length;
    while (k < stretches.size() && stretches[k].end <= at) ++k;
    for (size_t j = k; at < end; ++j) {
      const int64_t cut = j < stretches.size() ? std::min(end, stretches[j].start) : end;
      if (cut > at) {
        LiteralRun piece = r;
        piece.offset = at;
        piece.length = cut - at;
        out.push_back(piece);
      }
      if (j >= stretches.size() || stretches[j].start >= end) break;
      at = std::max(at, stretches[j].end);
    }
  }
  literals->swap(out);
}

}  // namespace selfpatch

// The split of near-match Moves into Moves and Diffs.
#include "maker/diff/near_matches.h"

#include <algorithm>
#include <cmath>

#include "engine/format/patch_format.h"
#include "maker/diff/matcher.h"
#include "maker/diff/parallel.h"

namespace selfpatch {
namespace {

// The pieces of one Move in ascending order of destination; `carried` holds the carried
// stretches that meet it, ascending.
void splitOne(ByteView old, ByteView neu, const MoveCommand& m, int64_t origin, int64_t exactMin,
              const Stretch* carried, size_t carriedCount, std::vector<MoveCommand>* out) {
  const bool inPlace = origin == m.destination;
  const uint8_t* n = neu.data + m.destination;
  const uint8_t* o = old.data + origin;
  const int64_t len = m.length;
  auto piece = [&](int64_t lo, int64_t hi, bool diff) {
    if (lo >= hi) return;
    // A Move that continues the one before it is the same Move.
    if (!diff && !out->empty() && !out->back().isDiff() &&
        out->back().destination + out->back().length == m.destination + lo &&
        out->back().source + out->back().length == m.source + lo) {
      out->back().length += hi - lo;
      return;
    }
    for (int64_t at = lo; at < hi;) {
      const int64_t k = diff ? std::min<int64_t>(hi - at, DIFF_LENGTH_MAX) : hi - at;
      out->push_back(MoveCommand{m.source + at, m.destination + at, k, diff ? origin + at : -1});
      at += k;
    }
  };
  // [lo, hi) of the Move as Diffs, but for long agreeing stretches.
  auto carry = [&](int64_t lo, int64_t hi) {
    // [diffFrom, i) holds differences not yet given to a piece.
    int64_t diffFrom = lo, i = lo, released = lo;
    while (i < hi) {
      // A long Move is read in pieces released behind it, so its pages do not pile up.
      if (i - released >= LONG_READ_PIECE) {
        neu.release(m.destination + released, i - released);
        old.release(origin + released, i - released);
        released = i;
      }
      const int64_t same = matchForward(n + i, o + i, hi - i);
      // A long agreeing stretch, or one that reaches the end when nothing differs before it.
      if (same >= exactMin || (i + same == hi && diffFrom == i)) {
        piece(diffFrom, i, true);
        if (!inPlace) piece(i, i + same, false);
        i += same;
        diffFrom = i;
        continue;
      }
      i += same;
      while (i < hi && n[i] != o[i]) ++i;
    }
    piece(diffFrom, hi, true);
  };
  int64_t at = 0;
  for (size_t k = 0; k < carriedCount; ++k) {
    const int64_t lo = std::max<int64_t>(carried[k].start - m.destination, at);
    const int64_t hi = std::min<int64_t>(carried[k].end - m.destination, len);
    if (lo >= hi) continue;
    piece(at, lo, false);
    carry(lo, hi);
    at = hi;
  }
  piece(at, len, false);
}

// Bits of an order-0 code for n symbols counted in h.
double entropyBits(const uint32_t* h, int64_t n) {
  if (n <= 0) return 0;
  double bits = double(n) * std::log2(double(n));
  for (int v = 0; v < 256; ++v) {
    if (h[v] > 1) bits -= double(h[v]) * std::log2(double(h[v]));
  }
  return bits;
}

// Whether NEW's n bytes at `neu` cost less as differences from OLD's at `old` than as literals.
bool carryPays(const uint8_t* neu, const uint8_t* old, int64_t n, const CarryCost& cost) {
  uint32_t differences[256] = {}, literals[256] = {};
  int64_t literalBytes = 0, runs = 0, changed = 0;
  int64_t runEnd = -1 - cost.mergeGap;  // end of the last Write
  for (int64_t i = 0; i < n; ++i) {
    ++differences[uint8_t(neu[i] - old[i])];
    if (neu[i] == old[i]) continue;
    ++changed;
    if (i - runEnd > cost.mergeGap) {
      ++runs;
    } else {
      // The agreeing gap is sent again with the Write.
      for (int64_t j = runEnd; j < i; ++j) ++literals[neu[j]];
      literalBytes += i - runEnd;
    }
    ++literals[neu[i]];
    ++literalBytes;
    runEnd = i + 1;
  }
  if (changed == 0) return true;
  if (changed * 100 > n * cost.changedPercentMost) return false;
  return entropyBits(differences, n) <=
         double(cost.literalPercent) / 100 * entropyBits(literals, literalBytes) +
             double(runs * cost.runBits);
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
                      const std::vector<Stretch>& carried, int64_t exactMin, int threads,
                      std::vector<MoveCommand>* moves) {
  std::vector<std::vector<MoveCommand>> pieces(moves->size());
  std::vector<char> split(moves->size(), 0);
  parallelFor(moves->size(), threads, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const MoveCommand& m = (*moves)[k];
      if (origins[k] < 0 || m.length <= 0 || m.source == m.destination) continue;
      const auto first = std::upper_bound(carried.begin(), carried.end(), m.destination,
                                          [](int64_t at, const Stretch& s) { return at < s.end; });
      auto last = first;
      while (last != carried.end() && last->start < m.destination + m.length) ++last;
      if (first == last) continue;
      split[k] = 1;
      std::vector<MoveCommand>& p = pieces[k];
      splitOne(old, neu, m, origins[k], exactMin, &*first, size_t(last - first), &p);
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

std::vector<Stretch> carriedWindows(ByteView old, ByteView neu,
                                    const std::vector<NearMatch>& matches, const CarryCost& cost,
                                    int threads) {
  std::vector<std::vector<Stretch>> windows(matches.size());
  parallelFor(matches.size(), threads, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const NearMatch& m = matches[k];
      std::vector<Stretch>& w = windows[k];
      const int64_t window = std::max<int64_t>(cost.window, 1);
      for (int64_t at = m.start, released = m.start; at < m.end;) {
        // A long match is read in pieces released behind it, so its pages do not pile up.
        if (at - released >= LONG_READ_PIECE) {
          neu.release(released, at - released);
          old.release(m.origin + (released - m.start), at - released);
          released = at;
        }
        // The last window takes a short rest along rather than being priced on its own.
        const int64_t end = m.end - at < 2 * window ? m.end : at + window;
        if (carryPays(neu.data + at, old.data + m.origin + (at - m.start), end - at, cost)) {
          if (!w.empty() && w.back().end == at) {
            w.back().end = end;
          } else {
            w.push_back(Stretch{at, end});
          }
        }
        at = end;
      }
      neu.release(m.start, m.end - m.start);
      old.release(m.origin, m.end - m.start);
    }
  });
  std::vector<Stretch> out;
  for (std::vector<Stretch>& w : windows) {
    out.insert(out.end(), w.begin(), w.end());
    std::vector<Stretch>().swap(w);
  }
  return out;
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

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
  int64_t diffFrom = 0, i = 0;
  while (i < len) {
    const int64_t same = matchForward(n + i, o + i, len - i);
    // A long agreeing stretch, or one that reaches the end when nothing differs before it.
    if (same >= exactMin || (i + same == len && diffFrom == i)) {
      piece(diffFrom, i, true);
      piece(i, i + same, false);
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

void splitNearMatches(ByteView old, ByteView neu, const std::vector<int64_t>& origins,
                      int64_t exactMin, int threads, std::vector<MoveCommand>* moves) {
  std::vector<std::vector<MoveCommand>> pieces(moves->size());
  parallelFor(moves->size(), threads, [&](size_t lo, size_t hi) {
    for (size_t k = lo; k < hi; ++k) {
      const MoveCommand& m = (*moves)[k];
      if (origins[k] < 0 || m.length <= 0 || m.source == m.destination) continue;
      std::vector<MoveCommand>& p = pieces[k];
      splitOne(old, neu, m, origins[k], exactMin, &p);
      // Toward the end the top piece goes first, as the Move copies.
      if (m.source < m.destination) std::reverse(p.begin(), p.end());
      // NEW and OLD were read once here; the encoder reads the Diffs' pieces again.
      neu.release(m.destination, m.length);
      old.release(origins[k], m.length);
    }
  });
  std::vector<MoveCommand> out;
  size_t total = 0;
  for (size_t k = 0; k < moves->size(); ++k) total += pieces[k].empty() ? 1 : pieces[k].size();
  out.reserve(total);
  for (size_t k = 0; k < moves->size(); ++k) {
    if (pieces[k].empty()) {
      out.push_back((*moves)[k]);
    } else {
      out.insert(out.end(), pieces[k].begin(), pieces[k].end());
    }
    std::vector<MoveCommand>().swap(pieces[k]);
  }
  moves->swap(out);
}

}  // namespace selfpatch

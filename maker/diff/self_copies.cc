#include "maker/diff/self_copies.h"

#include <algorithm>
#include <map>

#include "maker/diff/matcher.h"
#include "maker/diff/parallel.h"

namespace selfpatch {

void findSelfCopies(ByteView neu, const PlanOptions& options, Plan* plan) {
  const int64_t minLen = options.selfCopyMin;
  if (minLen <= 0 || neu.size < 2 * minLen) return;
  bool anyLong = false;
  for (const LiteralRun& r : plan->literals) anyLong |= !r.fill && r.length >= minLen;
  if (!anyLong) return;
  OldIndex index;
  const int blockSize = 16;
  if (!index.build(neu, blockSize, std::max(32, defaultStep(neu.size) * 4), options.threads))
    return;  // no memory for it: the literals stay as they are
  // The index read all of NEW; from here on only the stretches probed and the candidates
  // found need to be in memory. OLD is not read meanwhile: NEW may hold its share too, which
  // halves how often the candidates' folios all go (they lie all over NEW, and every sweep
  // makes every thread read its folios again).
  neu.release(0, neu.size);
  if (neu.meter != nullptr) neu.meter->sweepAt.store(2 * SWEEP_BYTES);

  struct Candidate {
    size_t run;
    MoveCommand m;
  };
  size_t groups = 64;
  std::vector<std::vector<Candidate>> found(groups);
  size_t per = (plan->literals.size() + groups - 1) / groups;
  parallelFor(groups, options.threads, [&](size_t lo, size_t hi) {
    int64_t cand[16];
    for (size_t g = lo; g < hi; ++g) {
      size_t first = g * per, last = std::min(plan->literals.size(), (g + 1) * per);
      if (first >= last) continue;
      PageReleaser done(neu, plan->literals[first].offset);
      ReadFilter seen(neu);
      for (size_t k = first; k < last; ++k) {
        const LiteralRun& r = plan->literals[k];
        done.passed(r.offset);
        if (r.fill || r.length < minLen) continue;
        int64_t from = r.offset, end = r.offset + r.length;
        for (int64_t q = from; q + blockSize <= end;) {
          int n = index.lookup(neu.data + q, cand, 16);
          // The candidates' sources lie anywhere in NEW, so releasing behind the probes keeps
          // almost all of it resident by the end, beside the index: each candidate's folio is
          // counted, and all of NEW goes once they add up (what the threads still read comes
          // back from the page cache).
          for (int i = 0; i < n; ++i) seen.touched(cand[i]);
          MoveCommand best;
          for (int i = 0; i < n; ++i) {
            int64_t s = cand[i];
            if (s == q) continue;
            int64_t fwd = matchForward(neu.data + q, neu.data + s, std::min(end - q, neu.size - s));
            if (fwd < blockSize) continue;
            seen.touched(s + fwd - 1);
            int64_t back = matchBackward(neu.data + q, neu.data + s, std::min(q - from, s));
            int64_t dst = q - back, src = s - back, len = fwd + back;
            if (src < dst + len && dst < src + len) continue;  // a copy onto itself
            if (len >= minLen && len > best.length) best = MoveCommand{src, dst, len};
          }
          if (best.length > 0) {
            found[g].push_back(Candidate{k, best});
            q = from = best.destination + best.length;
          } else {
            ++q;
          }
        }
      }
    }
  });

  if (neu.meter != nullptr) neu.meter->sweepAt.store(SWEEP_BYTES);
  neu.release(0, neu.size);
  // A source must hold final bytes when the copies run: it may not overlap any destination.
  // Both are kept as disjoint intervals (sources may share bytes, so they are merged).
  std::map<int64_t, int64_t> dests, sources;
  auto addUnion = [](std::map<int64_t, int64_t>* m, int64_t a, int64_t b) {
    auto it = m->lower_bound(a);
    if (it != m->begin() && std::prev(it)->second >= a) --it;
    while (it != m->end() && it->first <= b) {
      a = std::min(a, it->first);
      b = std::max(b, it->second);
      it = m->erase(it);
    }
    (*m)[a] = b;
  };
  auto overlaps = [](const std::map<int64_t, int64_t>& m, int64_t a, int64_t b) {
    auto it = m.lower_bound(b);
    if (it == m.begin()) return false;
    --it;
    return it->second > a;
  };
  std::vector<Candidate> accepted;  // in the order of the runs, as the groups are
  for (auto& group : found) {
    for (const Candidate& c : group) {
      const MoveCommand& m = c.m;
      if (overlaps(dests, m.source, m.source + m.length) ||
          overlaps(sources, m.destination, m.destination + m.length))
        continue;
      dests[m.destination] = m.destination + m.length;
      addUnion(&sources, m.source, m.source + m.length);
      accepted.push_back(c);
    }
    std::vector<Candidate>().swap(group);
  }
  std::map<int64_t, int64_t>().swap(dests);
  std::map<int64_t, int64_t>().swap(sources);
  if (accepted.empty()) return;

  std::vector<LiteralRun> literals;
  literals.reserve(plan->literals.size() + accepted.size());
  size_t next = 0;
  for (size_t k = 0; k < plan->literals.size(); ++k) {
    const LiteralRun& r = plan->literals[k];
    int64_t from = r.offset;
    bool cut = false;
    for (; next < accepted.size() && accepted[next].run == k; ++next) {
      const MoveCommand& m = accepted[next].m;
      if (m.destination > from) literals.push_back(LiteralRun{from, m.destination - from});
      plan->copies.push_back(m);
      from = m.destination + m.length;
      cut = true;
    }
    if (from < r.offset + r.length || !cut)
      literals.push_back(LiteralRun{from, r.offset + r.length - from, r.fill, r.value});
  }
  plan->literals.swap(literals);
}

}  // namespace selfpatch

#include "maker/planner.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <thread>

namespace selfpatch {

namespace {

constexpr int64_t MOVE_COST = 1 + 24;

// Collects the changed stretches of NEW in ascending order, joins those closer than the merge
// gap, and adds up what their Writes will cost; optionally splits out Fills and keeps the runs.
class RunCollector {
 public:
  // Runs are stored from `out` on when it is not null, and counted either way.
  RunCollector(ByteView neu, const PlanOptions& options, LiteralRun* out)
      : neu_(neu), options_(options), out_(out) {}

  void changed(int64_t offset, int64_t length) {
    if (length <= 0) return;
    if (open_ && offset - end_ <= options_.mergeGap) {
      end_ = offset + length;
      return;
    }
    flush();
    open_ = true;
    start_ = offset;
    end_ = offset + length;
  }

  void flush() {
    if (!open_) return;
    open_ = false;
    emitSplittingFills(start_, end_);
  }

  int64_t cost() const { return cost_; }
  size_t runs() const { return runs_; }

 private:
  static int64_t writeCost(int64_t len) {
    if (len <= 256) return 3 + len;
    return 4 * ((len + 65535) / 65536) + len;
  }

  void emitSplittingFills(int64_t a, int64_t b) {
    const uint8_t* d = neu_.data;
    int64_t from = a;
    for (int64_t i = a; i < b;) {
      int64_t j = i + 1;
      while (j < b && d[j] == d[i]) ++j;
      if (j - i >= options_.fillMin) {
        emitWrite(from, i);
        cost_ += 18;
        keep(LiteralRun{i, j - i, true, d[i]});
        from = j;
      }
      i = j;
    }
    emitWrite(from, b);
  }

  void emitWrite(int64_t a, int64_t b) {
    if (b <= a) return;
    cost_ += writeCost(b - a);
    keep(LiteralRun{a, b - a, false, 0});
  }

  ByteView neu_;
  const PlanOptions& options_;
  void keep(const LiteralRun& r) {
    if (out_) out_[runs_] = r;
    ++runs_;
  }

  LiteralRun* out_;
  size_t runs_ = 0;
  bool open_ = false;
  int64_t start_ = 0, end_ = 0, cost_ = 0;
};

// Reports every stretch of NEW[a, b) that differs from `ref` (indexed like NEW, or all zero when
// null) to the collector.
void diffRange(ByteView neu, const uint8_t* ref, int64_t a, int64_t b, RunCollector* rc) {
  const uint8_t* n = neu.data;
  int64_t i = a;
  while (i < b) {
    if (ref != nullptr) {
      i += matchForward(n + i, ref + i, b - i);
    } else {
      while (i < b && n[i] == 0) ++i;
    }
    if (i >= b) break;
    int64_t j = i + 1;
    if (ref != nullptr) {
      while (j < b && n[j] != ref[j]) ++j;
    } else {
      while (j < b && n[j] != 0) ++j;
    }
    rc->changed(i, j - i);
    i = j;
  }
}

// The target in place: OLD at the same offset, zeros past OLD's end.
void diffInPlace(ByteView old, ByteView neu, int64_t a, int64_t b, RunCollector* rc) {
  int64_t mid = std::min(b, std::max(a, old.size));
  if (a < mid) diffRange(neu, old.data, a, mid, rc);
  if (mid < b) diffRange(neu, nullptr, mid, b, rc);
}

// Segment [a, b) whose bytes [ms, me) are moved from OLD by delta and the rest left in place.
struct Placed {
  int64_t start, end, delta, moveStart, moveEnd;
  bool moved() const { return delta != 0 && moveEnd > moveStart; }
};

void diffPlaced(ByteView old, ByteView neu, const Placed& s, RunCollector* rc) {
  if (!s.moved()) {
    diffInPlace(old, neu, s.start, s.end, rc);
    return;
  }
  diffInPlace(old, neu, s.start, s.moveStart, rc);
  diffRange(neu, old.data - s.delta, s.moveStart, s.moveEnd, rc);
  diffInPlace(old, neu, s.moveEnd, s.end, rc);
}

// Narrows a moved segment to its first and last matching byte inside OLD's bounds, so that the
// Move reads and overwrites as little as possible; then keeps it only if it pays for itself.
void decide(ByteView old, ByteView neu, const PlanOptions& options, Placed* s) {
  if (s->delta == 0) return;
  int64_t lo = std::max(s->start, s->delta), hi = std::min(s->end, s->delta + old.size);
  const uint8_t* n = neu.data;
  const uint8_t* o = old.data - s->delta;
  while (lo < hi && n[lo] != o[lo]) ++lo;
  while (hi > lo && n[hi - 1] != o[hi - 1]) --hi;
  s->moveStart = lo;
  s->moveEnd = hi;
  if (!s->moved()) {
    s->delta = 0;
    return;
  }
  RunCollector withMove(neu, options, nullptr), inPlace(neu, options, nullptr);
  diffPlaced(old, neu, *s, &withMove);
  withMove.flush();
  diffInPlace(old, neu, s->start, s->end, &inPlace);
  inPlace.flush();
  if (withMove.cost() + MOVE_COST >= inPlace.cost()) s->delta = 0;
}

template <typename F>
void parallelFor(size_t n, int threads, F f) {
  int t = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
  if (n <= 1 || t == 1) {
    f(size_t(0), n);
    return;
  }
  size_t per = (n + size_t(t) - 1) / size_t(t);
  std::vector<std::thread> pool;
  for (size_t lo = 0; lo < n; lo += per) pool.emplace_back(f, lo, std::min(n, lo + per));
  for (auto& th : pool) th.join();
}

// Whether NEW[a, a + len) would read differently in the unpatched OLD at the same offset.
bool differsInPlace(ByteView old, ByteView neu, int64_t a, int64_t len) {
  if (a + len > old.size) return true;
  return std::memcmp(neu.data + a, old.data + a, size_t(len)) != 0;
}

// Bytes of the region that come from OLD (moved there or left in place) rather than from the
// patch's own data: the more there are, the more surely a wrong file is refused.
int64_t carriedBytes(const Plan& plan, int64_t a, int64_t len) {
  int64_t b = a + len, literal = 0;
  auto it = std::upper_bound(plan.literals.begin(), plan.literals.end(), a,
                             [](int64_t v, const LiteralRun& r) { return v < r.offset; });
  if (it != plan.literals.begin()) --it;
  for (; it != plan.literals.end() && it->offset < b; ++it) {
    int64_t lo = std::max(a, it->offset), hi = std::min(b, it->offset + it->length);
    if (hi > lo) literal += hi - lo;
  }
  int64_t beyondOld = std::max<int64_t>(0, b - std::max(a, plan.oldSize));
  int64_t carried = len - literal - beyondOld;
  // Moved bytes past OLD's end are carried too; counting them is not worth a lookup.
  return std::max<int64_t>(carried, 0);
}

// Where Moves start, a thousand or so of them, as places for Check regions.
std::vector<int64_t> moveStarts(const std::vector<Placed>& placed) {
  size_t movedCount = 0;
  for (const Placed& s : placed) movedCount += s.moved();
  size_t every = movedCount / 1024 + 1, seen = 0;
  std::vector<int64_t> starts;
  for (const Placed& s : placed) {
    if (s.moved() && seen++ % every == 0) starts.push_back(s.moveStart);
  }
  return starts;
}

void chooseChecks(ByteView old, ByteView neu, const std::vector<int64_t>& moveStarts, Plan* plan) {
  int64_t size = neu.size;
  if (size == 0) return;
  int64_t len = std::min<int64_t>(256, size);
  int wanted = size >= 4 * 256 ? 4 : int(std::max<int64_t>(1, size / 256));

  std::vector<int64_t> cands;
  auto add = [&](int64_t at) { cands.push_back(std::clamp<int64_t>(at, 0, size - len)); };
  // A few thousand candidates are plenty, and each one reads a page or two of NEW and OLD.
  for (int64_t at : moveStarts) add(at);
  size_t stride = plan->literals.size() / 1024 + 1;
  for (size_t i = 0; i < plan->literals.size(); i += stride)
    add(plan->literals[i].offset - len / 2);
  for (int k = 0; k < 8; ++k) add(size * k / 8);
  std::sort(cands.begin(), cands.end());
  cands.erase(std::unique(cands.begin(), cands.end()), cands.end());

  struct Scored {
    int64_t at, carried;
  };
  std::vector<Scored> usable;
  for (int64_t at : cands) {
    if (differsInPlace(old, neu, at, len)) usable.push_back({at, carriedBytes(*plan, at, len)});
  }
  // One region from each quarter of NEW where possible, the one carrying most of OLD.
  std::vector<int64_t> chosen;
  auto overlaps = [&](int64_t at) {
    for (int64_t c : chosen)
      if (at < c + len && c < at + len) return true;
    return false;
  };
  for (int zone = 0; zone < wanted; ++zone) {
    int64_t lo = size * zone / wanted, hi = size * (zone + 1) / wanted;
    const Scored* best = nullptr;
    for (const Scored& s : usable) {
      if (s.at < lo || s.at >= hi || overlaps(s.at)) continue;
      if (best == nullptr || s.carried > best->carried) best = &s;
    }
    if (best != nullptr) chosen.push_back(best->at);
  }
  // Zones without a usable region are made up from anywhere else.
  for (const Scored& s : usable) {
    if (int(chosen.size()) >= wanted) break;
    if (!overlaps(s.at)) chosen.push_back(s.at);
  }
  std::sort(chosen.begin(), chosen.end());
  for (int64_t at : chosen) {
    CheckRegion c;
    c.offset = at;
    c.length = len;
    c.digest = sha256(neu.data + at, size_t(len));
    plan->checks.push_back(c);
  }
}

// Finds, inside the long literal stretches, copies of bytes that NEW holds elsewhere, and
// replaces them by Moves that run last. Candidates are looked for in parallel, then accepted
// in order as long as no accepted copy reads where another one writes.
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
  // found need to be in memory.
  neu.release(0, neu.size);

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
      for (size_t k = first; k < last; ++k) {
        const LiteralRun& r = plan->literals[k];
        done.passed(r.offset);
        if (r.fill || r.length < minLen) continue;
        int64_t from = r.offset, end = r.offset + r.length;
        for (int64_t q = from; q + blockSize <= end;) {
          int n = index.lookup(neu.data + q, cand, 16);
          MoveCommand best;
          for (int i = 0; i < n; ++i) {
            int64_t s = cand[i];
            if (s == q) continue;
            int64_t fwd = matchForward(neu.data + q, neu.data + s, std::min(end - q, neu.size - s));
            if (fwd < blockSize) continue;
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

}  // namespace

void orderMoves(const std::vector<MoveCommand>& moves, std::vector<size_t>* order,
                std::vector<size_t>* dropped) {
  order->clear();
  dropped->clear();
  size_t n = moves.size();
  std::vector<size_t> byDst(n);
  std::iota(byDst.begin(), byDst.end(), size_t(0));
  std::sort(byDst.begin(), byDst.end(),
            [&](size_t a, size_t b) { return moves[a].destination < moves[b].destination; });
  std::vector<int64_t> dstEnd(n);
  for (size_t k = 0; k < n; ++k) dstEnd[k] = moves[byDst[k]].destination + moves[byDst[k]].length;

  // Edge j -> i: i writes over bytes that j reads, so j must run first. Kept as one array of
  // edges grouped by j (counted first, then filled), which is compact for many moves.
  std::vector<uint32_t> indeg(n, 0);
  std::vector<size_t> edgeStart(n + 1, 0);
  std::vector<uint32_t> edges;
  for (int pass = 0; pass < 2; ++pass) {
    size_t count = 0;
    for (size_t j = 0; j < n; ++j) {
      if (pass == 0) edgeStart[j] = count;
      int64_t s = moves[j].source, e = s + moves[j].length;
      size_t k = size_t(std::upper_bound(dstEnd.begin(), dstEnd.end(), s) - dstEnd.begin());
      for (; k < n && moves[byDst[k]].destination < e; ++k) {
        size_t i = byDst[k];
        if (i == j) continue;  // a Move over its own source copies in the safe direction
        if (pass == 1) {
          edges[count] = uint32_t(i);
          ++indeg[i];
        }
        ++count;
      }
    }
    if (pass == 0) {
      edgeStart[n] = count;
      edges.resize(count);
    }
  }
  struct Successors {
    const uint32_t* b;
    const uint32_t* e;
    const uint32_t* begin() const { return b; }
    const uint32_t* end() const { return e; }
    size_t size() const { return size_t(e - b); }
    uint32_t operator[](size_t k) const { return b[k]; }
  };
  auto succOf = [&](size_t j) {
    return Successors{edges.data() + edgeStart[j], edges.data() + edgeStart[j + 1]};
  };

  // Which moves lie on a cycle at all (strongly connected components, iteratively).
  std::vector<int64_t> index(n, -1), low(n, 0);
  std::vector<bool> onStack(n, false), cyclic(n, false);
  std::vector<size_t> stack;
  int64_t counter = 0;
  for (size_t root = 0; root < n; ++root) {
    if (index[root] >= 0) continue;
    std::vector<std::pair<size_t, size_t>> work{{root, 0}};
    while (!work.empty()) {
      auto& [v, e] = work.back();
      if (e == 0 && index[v] < 0) {
        index[v] = low[v] = counter++;
        stack.push_back(v);
        onStack[v] = true;
      }
      if (e < succOf(v).size()) {
        size_t w = succOf(v)[e++];
        if (index[w] < 0) {
          work.push_back({w, 0});
        } else if (onStack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      if (low[v] == index[v]) {
        size_t count = 0, w;
        size_t top = stack.size();
        do {
          w = stack[--top];
          ++count;
        } while (w != v);
        for (size_t k = top; k < stack.size(); ++k) {
          onStack[stack[k]] = false;
          cyclic[stack[k]] = count > 1;
        }
        stack.resize(top);
      }
      size_t finishedNode = v;
      work.pop_back();
      if (!work.empty()) {
        size_t parent = work.back().first;
        low[parent] = std::min(low[parent], low[finishedNode]);
      }
    }
  }

  std::vector<size_t> breakable;
  for (size_t i = 0; i < n; ++i)
    if (cyclic[i]) breakable.push_back(i);
  std::sort(breakable.begin(), breakable.end(),
            [&](size_t a, size_t b) { return moves[a].length < moves[b].length; });

  std::vector<bool> done(n, false);
  std::vector<size_t> ready;
  for (size_t i = 0; i < n; ++i)
    if (indeg[i] == 0) ready.push_back(i);
  size_t next = 0, finished = 0;
  auto release = [&](size_t x) {
    done[x] = true;
    ++finished;
    for (uint32_t i : succOf(x))
      if (--indeg[i] == 0 && !done[i]) ready.push_back(i);
  };
  while (finished < n) {
    if (ready.empty()) {
      while (done[breakable[next]]) ++next;
      size_t x = breakable[next++];
      dropped->push_back(x);
      release(x);
      continue;
    }
    size_t x = ready.back();
    ready.pop_back();
    order->push_back(x);
    release(x);
  }
}

void makePlan(ByteView old, ByteView neu, std::vector<Segment> segments, const PlanOptions& options,
              Plan* plan) {
  *plan = Plan();
  plan->oldSize = old.size;
  plan->newSize = neu.size;

  std::vector<Placed> placed(segments.size());
  for (size_t i = 0; i < segments.size(); ++i)
    placed[i] = Placed{segments[i].start, segments[i].end, segments[i].delta, 0, 0};
  std::vector<Segment>().swap(segments);
  parallelFor(placed.size(), options.threads, [&](size_t lo, size_t hi) {
    if (lo >= hi) return;
    // OLD is walked at the same offsets for the bytes left in place.
    PageReleaser done(neu, placed[lo].start), doneOld(old, placed[lo].start);
    for (size_t i = lo; i < hi; ++i) {
      decide(old, neu, options, &placed[i]);
      done.passed(placed[i].end);
      doneOld.passed(placed[i].end);
    }
  });

  std::vector<MoveCommand> moves;
  std::vector<size_t> owner;
  for (size_t i = 0; i < placed.size(); ++i) {
    const Placed& s = placed[i];
    if (!s.moved()) continue;
    moves.push_back(MoveCommand{s.moveStart - s.delta, s.moveStart, s.moveEnd - s.moveStart});
    owner.push_back(i);
  }
  std::vector<size_t> order, dropped;
  orderMoves(moves, &order, &dropped);
  // A Move on a cycle is parked when it is worth the extra Move: copied past the end of both
  // files before any Move writes, and from there to its place after every Move has read.
  int64_t budget = options.parkBudget > 0 ? options.parkBudget
                                          : std::max<int64_t>(int64_t(64) << 20, neu.size / 4);
  int64_t parkAt = std::max(old.size, neu.size);
  std::vector<MoveCommand> unpark;
  for (size_t k : dropped) {
    const MoveCommand& m = moves[k];
    if (m.length >= options.parkMin && plan->parkedBytes + m.length <= budget) {
      plan->moves.push_back(MoveCommand{m.source, parkAt + plan->parkedBytes, m.length});
      unpark.push_back(MoveCommand{parkAt + plan->parkedBytes, m.destination, m.length});
      plan->parkedBytes += m.length;
      ++plan->movesParked;
    } else {
      placed[owner[k]].delta = 0;
      ++plan->movesDropped;
    }
  }
  for (size_t k : order) plan->moves.push_back(moves[k]);
  plan->moves.insert(plan->moves.end(), unpark.begin(), unpark.end());

  // Literal runs, collected in parallel over groups of segments: counted first, so that they
  // can go straight into one array of the right size.
  size_t groups = std::max<size_t>(1, std::min<size_t>(placed.size() / 64, 64));
  size_t per = (placed.size() + groups - 1) / groups;
  std::vector<size_t> firstRun(groups + 1, 0);
  for (int pass = 0; pass < 2; ++pass) {
    parallelFor(groups, options.threads, [&](size_t lo, size_t hi) {
      for (size_t g = lo; g < hi; ++g) {
        size_t first = g * per, last = std::min(placed.size(), (g + 1) * per);
        if (first >= last) continue;
        RunCollector rc(neu, options, pass == 0 ? nullptr : plan->literals.data() + firstRun[g]);
        PageReleaser done(neu, placed[first].start), doneOld(old, placed[first].start);
        for (size_t i = first; i < last; ++i) {
          diffPlaced(old, neu, placed[i], &rc);
          done.passed(placed[i].end);
          doneOld.passed(placed[i].end);
        }
        rc.flush();
        if (pass == 0) firstRun[g + 1] = rc.runs();
      }
    });
    if (pass == 0) {
      for (size_t g = 0; g < groups; ++g) firstRun[g + 1] += firstRun[g];
      plan->literals.resize(firstRun[groups]);
    }
  }
  std::vector<int64_t> checkPlaces = moveStarts(placed);
  std::vector<Placed>().swap(placed);
  // OLD is done with but for a few Check windows; its pages make room for NEW's, which the
  // search for repeats reads all over.
  old.release(0, old.size);
  findSelfCopies(neu, options, plan);
  chooseChecks(old, neu, checkPlaces, plan);
}

}  // namespace selfpatch

/*
 * Builds a graph over the moves with an edge from a reader to each move that overwrites its
 * source, then emits a topological order of it. An iterative strongly connected component search
 * first marks the moves that lie on cycles. The final loop emits moves with no unfinished reader,
 * and when none is left it takes out the shortest cyclic move still pending. Lengths and offsets
 * alone decide the result; no file bytes are read.
 */
#include "maker/diff/move_order.h"

#include <algorithm>
#include <numeric>

namespace selfpatch {

void orderMoves(const std::vector<MoveCommand>& moves, std::vector<size_t>* order,
                std::vector<size_t>* dropped) {
  order->clear();
  dropped->clear();
  size_t n = moves.size();
  std::vector<size_t> byDst(n);
  std::iota(byDst.begin(), byDst.end(), size_t(0));
  std::sort(byDst.begin(), byDst.end(),
            [&](size_t a, size_t b) { return moves[a].destination < moves[b].destination; });
  // Destinations must not overlap: only then do the ends ascend in byDst order, which the binary
  // search below relies on.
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
      // First destination ending after s. With a source of [100, 150), a destination [80, 100) is
      // skipped, [90, 110) gives an edge, and the walk stops at one starting at 150.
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
      // v and e refer into work, so they dangle once it grows or shrinks: the push below is
      // followed by continue, and v is copied before the pop.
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
        // A component of one is no cycle, since edges from a move to itself were left out.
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
  // A dropped move's count can still fall to zero later; the done test keeps it from being ordered
  // as well.
  auto release = [&](size_t x) {
    done[x] = true;
    ++finished;
    for (uint32_t i : succOf(x))
      if (--indeg[i] == 0 && !done[i]) ready.push_back(i);
  };
  while (finished < n) {
    if (ready.empty()) {
      while (done[breakable[next]]) ++next;
      // With nothing ready, each unfinished move waits for another, so a cyclic one remains and
      // the scan stays in range. Example: A copies 10 bytes from 0 to 10, B 4 bytes from 10 to 0;
      // both wait, B is dropped, and A becomes ready.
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

}  // namespace selfpatch

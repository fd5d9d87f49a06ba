#include "maker/diff/check_choice.h"

#include <algorithm>
#include <cstring>

namespace selfpatch {

namespace {

// Whether NEW[a, a + len) would read differently in the unpatched OLD at the same offset.
bool differsInPlace(ByteView old, ByteView neu, int64_t a, int64_t len) {
  if (a + len > old.size) return true;
  const bool differs = std::memcmp(neu.data + a, old.data + a, size_t(len)) != 0;
  // Each candidate maps a folio of each file: a few thousand of them, most of both files.
  neu.done(a, len);
  old.done(a, len);
  return differs;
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

}  // namespace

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

}  // namespace selfpatch

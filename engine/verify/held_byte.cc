#include "engine/verify/held_byte.h"

#include <algorithm>

namespace selfpatch {
namespace {

// Sample positions per region, and over all regions: enough to find a byte that no Move reads
// later, few enough that noting a command stays a binary search.
constexpr int64_t SAMPLES_PER_REGION = 33;
constexpr size_t MAX_SAMPLES = 1024;

}  // namespace

void HeldByte::addRegion(int64_t offset, int64_t length) {
  if (length <= 0) return;  // an empty region always matches; holding back is not possible
  int64_t n = std::min(length, SAMPLES_PER_REGION);
  for (int64_t i = 0; i < n && samples_.size() < MAX_SAMPLES; ++i) {
    // Evenly spread, first and last byte included.
    int64_t step = n == 1 ? 0 : (length - 1) / (n - 1);
    samples_.push_back({offset + (i == n - 1 ? length - 1 : i * step)});
  }
}

template <typename F>
void HeldByte::forRange(int64_t start, int64_t end, F f) {
  auto it = std::lower_bound(samples_.begin(), samples_.end(), start,
                             [](const Sample& s, int64_t v) { return s.at < v; });
  for (; it != samples_.end() && it->at < end; ++it) f(*it);
}

void HeldByte::note(size_t index, const Command& cmd, int64_t writeAt, int64_t lengthBefore,
                    int64_t lengthAfter) {
  if (!sorted_) {
    std::sort(samples_.begin(), samples_.end(),
              [](const Sample& x, const Sample& y) { return x.at < y.at; });
    samples_.erase(std::unique(samples_.begin(), samples_.end(),
                               [](const Sample& x, const Sample& y) { return x.at == y.at; }),
                   samples_.end());
    sorted_ = true;
  }
  if (samples_.empty()) return;
  const size_t mark = index + 1;
  const bool changesTarget = lengthBefore != lengthAfter || cmd.isWrite() ||
                             (cmd.opcode == CMD_FILL && cmd.fillLength() > 0) || cmd.copiesBytes();
  if (changesTarget && firstChange_ == 0) firstChange_ = mark;
  auto changed = [mark](Sample& s) { s.lastChange = mark; };
  // Growth writes zeros from the old end, a cut drops the bytes past the new one.
  if (lengthBefore != lengthAfter) {
    forRange(std::min(lengthBefore, lengthAfter), std::max(lengthBefore, lengthAfter), changed);
  }
  if (cmd.isWrite()) {
    forRange(writeAt, writeAt + cmd.count, changed);
  } else if (cmd.opcode == CMD_FILL && cmd.fillLength() > 0) {
    forRange(cmd.fillOffset(), cmd.fillOffset() + cmd.fillLength(), changed);
  } else if (cmd.copiesBytes()) {  // a Diff reads and writes as a Move
    forRange(cmd.moveSource(), cmd.moveSource() + cmd.moveLength(),
             [mark](Sample& s) { s.lastRead = mark; });
    forRange(cmd.moveDestination(), cmd.moveDestination() + cmd.moveLength(), changed);
  }
}

bool HeldByte::choose() {
  if (firstChange_ == 0) return false;  // the run changes nothing
  // Not before the run's first change (nothing to guard yet), not before the last command that
  // changes the byte (it would undo the hold), not before the last Move that reads it (the Move
  // would copy the wrong value); the earliest such moment of all samples.
  auto holdFrom = [this](const Sample& s) {
    return std::max({s.lastChange, s.lastRead, firstChange_ - 1});
  };
  // On a tie, a byte that no command changes: after a failed run it keeps its region from
  // matching on every rerun, where a changed one would be written again by the rerun's first
  // commands, over whatever the failed run left.
  const Sample* best = nullptr;
  for (const Sample& s : samples_) {
    if (!best || holdFrom(s) < holdFrom(*best) ||
        (holdFrom(s) == holdFrom(*best) && s.lastChange == 0 && best->lastChange != 0)) {
      best = &s;
    }
  }
  if (!best) return false;
  position_ = best->at;
  before_ = holdFrom(*best);
  return true;
}

}  // namespace selfpatch

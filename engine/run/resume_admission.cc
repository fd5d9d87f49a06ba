#include "engine/run/resume_admission.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/io/buffer.h"
#include "engine/resume/evidence.h"
#include "engine/resume/resume_plan.h"

namespace selfpatch {
namespace {

// What the commands from a record up to its window's end may write, granule by granule, and
// the lengths they give on the way.
struct Reach {
  std::vector<bool> exempt;
  int64_t leastLength = 0, largestLength = 0;
  int shift = 0;
  int64_t written = 0;
  int64_t window = 0;

  bool full() const { return written >= window; }
  void add(Span s, int64_t lengthAfter) {
    leastLength = std::min(leastLength, lengthAfter);
    largestLength = std::max(largestLength, lengthAfter);
    written += s.size();
    if (s.empty()) return;
    const int64_t last = std::min<int64_t>((s.end - 1) >> shift, int64_t(exempt.size()) - 1);
    for (int64_t g = s.begin >> shift; g <= last; ++g) exempt[size_t(g)] = true;
  }
};

// Walks the body from r as the driver runs it: a record comes before a command or Move step
// once the bytes written since the last one reach the window, so nothing past that point can
// have been written. False on a failed read of the patch; *valid false when the walk meets
// something a run could not have (the record was checked against the patch before).
bool walkFrom(const JournalRecord& r, PatchReader& reader, int64_t bodyStart,
              const MovePolicy& policy, Reach* reach, bool* valid) {
  *valid = false;
  if (!reader.seekTo(bodyStart + r.bodyOffset)) return false;
  TargetModel model{r.position, r.length};
  Command cmd;
  bool first = true;
  while (!reach->full()) {
    if (!reader.next(&cmd, nullptr)) return reader.status() != PatchReader::Status::READ_FAILED;
    if (cmd.opcode == CMD_END) break;
    const TargetModel before = model;
    int64_t at = 0;
    if (!model.step(cmd, &at)) return true;
    if (!cmd.isCopy()) {
      reach->add(commandWrites(cmd, before), model.length);
    } else {
      const MovePlan plan =
          planMove(cmd.moveSource(), cmd.moveDestination(), cmd.moveLength(), policy);
      int64_t done = first ? r.moveDone : 0;
      int64_t length = first ? r.length : before.length;
      while (plan.step > 0 && done < plan.length && !reach->full()) {
        const MoveStep s = moveStep(plan, done, length);
        reach->add(s.writes, s.lengthAfter);
        length = s.lengthAfter;
        done += s.hi - s.lo;
      }
    }
    first = false;
  }
  *valid = true;
  return true;
}

}  // namespace

bool admitResume(File& target, Journal& journal, const JournalRecord& r, PatchReader& reader,
                 int64_t bodyStart, const MovePolicy& policy, bool* admitted, IoFailure* failure) {
  *admitted = false;
  const int64_t granule = int64_t(1) << r.granuleShift;
  const int64_t count = (r.length + granule - 1) >> r.granuleShift;
  if (count > r.evidenceEntries) return true;
  Reach reach;
  reach.shift = int(r.granuleShift);
  reach.exempt.assign(size_t(count), false);
  reach.leastLength = reach.largestLength = r.length;
  reach.window = r.window;
  bool valid = false;
  if (!walkFrom(r, reader, bodyStart, policy, &reach, &valid)) {
    *failure = IoFailure::READ;
    return false;
  }
  if (!valid) return true;
  int64_t length = 0;
  if (!target.length(&length)) {
    *failure = IoFailure::READ;
    return false;
  }
  if (length < reach.leastLength || length > reach.largestLength) return true;

  std::vector<uint8_t> table;
  bool whole = false;
  if (!journal.readEvidence(r, &table, &whole)) {
    *failure = IoFailure::READ;
    return false;
  }
  if (!whole) return true;
  Buffer buf = allocateBuffer(EVIDENCE_BUFFER_SIZE, failure);
  if (!buf) return false;
  for (int64_t g = 0; g < count; ++g) {
    if (reach.exempt[size_t(g)]) continue;
    GranuleSum sum;
    bool full = false;
    if (!granuleSum(target, g * granule, std::min(r.length, (g + 1) * granule), buf.get(), &sum,
                    &full)) {
      *failure = IoFailure::READ;
      return false;
    }
    const uint8_t* entry = table.data() + g * EVIDENCE_ENTRY_SIZE + 8;
    if (!full || std::memcmp(entry, sum.data(), GRANULE_SUM_SIZE) != 0) return true;
  }
  *admitted = true;
  return true;
}

ResumeDriver::Resume findAdmitted(ResumeDriver& driver, File& target, const char* journalPath,
                                  const Digest& patch, int64_t initialLength, PatchReader& reader,
                                  int64_t bodyStart, JournalRecord* r, IoFailure* failure) {
  const ResumeDriver::Resume found =
      driver.find(journalPath, patch, initialLength, reader, bodyStart, r, failure);
  if (found != ResumeDriver::Resume::RESUMED) return found;
  bool admitted = false;
  if (!admitResume(target, *driver.journal(), *r, reader, bodyStart, driver.options().policy,
                   &admitted, failure)) {
    return ResumeDriver::Resume::FAILED;
  }
  return admitted ? ResumeDriver::Resume::RESUMED : ResumeDriver::Resume::NOT_FOUND;
}

ResumeDriver::Resume resumeAdmitted(ResumeDriver& driver, File& target, const char* journalPath,
                                    const Digest& patch, int64_t initialLength, PatchReader& reader,
                                    int64_t bodyStart, ResumePoint* point, IoFailure* failure,
                                    ChangeFlag* change) {
  JournalRecord r;
  const ResumeDriver::Resume found = findAdmitted(driver, target, journalPath, patch, initialLength,
                                                  reader, bodyStart, &r, failure);
  if (found != ResumeDriver::Resume::RESUMED) return found;
  if (change) change->set(ChangeState::RESUMABLE);
  return driver.resumeFrom(r, point, failure);
}

}  // namespace selfpatch

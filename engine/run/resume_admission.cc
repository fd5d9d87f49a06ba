#include "engine/run/resume_admission.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/io/buffer.h"
#include "engine/resume/evidence.h"
#include "engine/resume/resume_plan.h"
#include "engine/resume/window_plan.h"

namespace selfpatch {
bool admitResume(File& target, Journal& journal, const JournalRecord& r, PatchReader& reader,
                 int64_t bodyStart, const WindowLimits& limits, bool* admitted, IoFailure* failure,
                 bool* patchFailed) {
  *admitted = false;
  const int64_t granule = int64_t(1) << r.granuleShift;
  const int64_t count = (r.length + granule - 1) >> r.granuleShift;
  if (count > r.evidenceEntries) return true;
  // The window the stopped run planned from the record: nothing past its end can have been
  // written, and inside it only the bytes it writes.
  WindowPlanner planner;
  bool valid = false;
  if (!planner.plan(reader, bodyStart + r.bodyOffset, r.moveDone, TargetModel{r.position, r.length},
                    limits, &valid)) {
    *failure = IoFailure::READ;
    if (patchFailed) *patchFailed = true;
    return false;
  }
  if (!valid) return true;
  int64_t length = 0;
  if (!target.length(&length)) {
    *failure = IoFailure::READ;
    return false;
  }
  const Window& w = planner.window();
  if (length < w.leastLength || length > w.largestLength) return true;

  std::vector<uint8_t> table;
  bool whole = false;
  if (!journal.readEvidence(r, &table, &whole)) {
    *failure = IoFailure::READ;
    return false;
  }
  if (!whole) return true;
  Buffer buf = allocateBuffer(EVIDENCE_BUFFER_SIZE, failure);
  if (!buf) return false;
  // Every byte below the record's length that the window does not write must be as it was.
  std::vector<GranuleSum> sums(static_cast<size_t>(count));
  bool full = false;
  if (!sumGranules(target, r.length, int(r.granuleShift), std::vector<bool>(size_t(count), true), 0,
                   count, planner.writes(), buf.get(), EVIDENCE_BUFFER_SIZE, sums.data(), &full)) {
    *failure = IoFailure::READ;
    return false;
  }
  if (!full) return true;
  for (int64_t g = 0; g < count; ++g) {
    const uint8_t* entry = table.data() + g * EVIDENCE_ENTRY_SIZE + 8;
    if (std::memcmp(entry, sums[size_t(g)].data(), GRANULE_SUM_SIZE) != 0) return true;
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
  bool admitted = false, patchFailed = false;
  // The limits are derived from the record: others could end the window elsewhere and exempt the
  // wrong bytes from the comparison.
  if (!admitResume(target, *driver.journal(), *r, reader, bodyStart, driver.limitsOf(*r), &admitted,
                   failure, &patchFailed)) {
    // *failure alone does not tell which file failed; the driver keeps that for the caller.
    if (patchFailed) driver.notePatchReadFailed();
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
  // Set first, so that a failure inside resumeFrom() already finds the flag at RESUMABLE.
  if (change) change->set(ChangeState::RESUMABLE);
  return driver.resumeFrom(r, point, failure);
}

}  // namespace selfpatch

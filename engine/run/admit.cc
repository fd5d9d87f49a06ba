// The old-file check or the prediction, and the resume point of a stopped run.
#include "engine/run/admit.h"

#include "engine/patch/patch_reader.h"
#include "engine/run/resume_admission.h"
#include "engine/run/target_checks.h"

namespace selfpatch {
namespace {

// The prediction reads its Writes' data into this one buffer: no allocation per command. The
// other passes use the data where the patch reader holds it.
uint8_t literalBuffer[LITERAL_BUFFER_SIZE];

// Refuses a target whose head Check regions would not hold the patched content afterwards.
Status predict(RunFiles& files, Survey& s) {
  if (s.headChecks.empty()) return Status();
  for (const Command& c : s.headChecks) {
    if (c.checkOffset() + c.checkLength() > s.finalLength) return targetMismatch();
    s.prediction.addRegion(c.checkOffset(), c.checkLength());
  }
  IoFailure failure = IoFailure::NONE;
  if (!s.prediction.resolve(*files.patch, files.where, literalBuffer, &failure)) {
    return files.patchFailed(failure);
  }
  for (const Command& c : s.headChecks) {
    // Bytes the prediction cannot tell: the file is not shown to be one this patch fits.
    if (!s.prediction.regionKnown(c.checkOffset(), c.checkLength())) return targetMismatch();
    Digest d;
    bool onTarget = false;
    if (!s.prediction.predictDigest(*files.target, *files.patch, c.checkOffset(), c.checkLength(),
                                    &d, &onTarget, &failure)) {
      return onTarget ? RunFiles::targetFailed(failure) : files.patchFailed(failure);
    }
    if (d != c.digest) return targetMismatch();
  }
  return Status();
}

// A target that is neither the old file nor one a journal finishes: named with the old file's
// length, which tells the user what to restore.
Failure notTheOldFile(const ExtensionBlock& block) {
  Failure f = targetMismatch();
  f.lengthExpected = true;
  f.expectedLength = block.oldFile.length;
  return f;
}

// A target that is not the old file: the journal of a stopped run, if one is there and holds
// up against the patch, sets it back to its newest record (a dry run only finds that it would).
// Without one: "does not match", untouched.
Result<Admission> resumeJournal(RunFiles& files, const ExtensionBlock& block, bool dryRun) {
  PatchReader reader(*files.patch, files.where);
  IoFailure failure = IoFailure::NONE;
  Admission admission;
  JournalRecord record;
  const ResumeDriver::Resume resume =
      dryRun ? findAdmitted(*files.journal, *files.target, files.journalPath.c_str(),
                            block.patchDigest, block.oldFile.length, reader, files.where.bodyStart,
                            &record, &failure)
             : resumeAdmitted(*files.journal, *files.target, files.journalPath.c_str(),
                              block.patchDigest, block.oldFile.length, reader,
                              files.where.bodyStart, &admission.point, &failure, files.change);
  switch (resume) {
    case ResumeDriver::Resume::RESUMED:
      admission.resumed = true;
      return admission;
    case ResumeDriver::Resume::NOT_FOUND:
      return notTheOldFile(block);
    case ResumeDriver::Resume::FAILED:
      break;
  }
  if (files.journal->patchReadFailed()) return files.patchFailed(failure);
  return RunFiles::targetFailed(failure);
}

}  // namespace

Result<Admission> admit(RunFiles& files, const ExtensionBlock* block, Survey& survey, bool dryRun) {
  if (!block) {
    Status predicted = predict(files, survey);
    if (!predicted.ok()) return predicted.failure();
    return Admission{};
  }
  if (files.meter) files.meter->countTargetReads();
  Result<bool> same = isWholeFile(*files.target, block->oldFile, *files.env);
  if (!same.ok()) return same.failure();
  if (same.value()) {
    if (survey.finalLength == block->newFile.length) return Admission{};
    // The body does not make the new file's length of the old file.
    Failure damaged = damagedPatch();
    damaged.lengthExpected = true;
    damaged.expectedLength = block->newFile.length;
    return damaged;
  }
  return resumeJournal(files, *block, dryRun);
}

}  // namespace selfpatch

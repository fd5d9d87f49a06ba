// Whether a target that is neither the old nor the new file may be resumed from the journal a
// stopped run left: a resume writes only into the file that run left, in the state its newest
// record describes, and the content decides. It reads both the target and the journal, and
// writes neither.
//
// The record's evidence (engine/resume/evidence.h) holds a checksum per granule of the target
// as the record left it, over the bytes the window planned after the record does not write.
// The stopped run can have written only that window's bytes (a Resize's cut and the zero gap of
// growth included; the log's and the undo copy's ranges lie inside them): the same window is
// planned again from the record, every granule's bytes outside it must hold their checksum, and
// the target's length must lie between the least and the largest length the window gives. A
// difference in any byte the window does not rewrite is refused.
#pragma once

#include <cstdint>

#include "engine/io/file.h"
#include "engine/outcome.h"
#include "engine/patch/patch_reader.h"
#include "engine/resume/journal.h"
#include "engine/resume/resume.h"

namespace selfpatch {

// Whether the target may be resumed from r (a record find() trusted) in the journal. False on a
// failed read (*failure READ, OUT_OF_MEMORY; *patchFailed, when given, true where it was the
// patch's): nothing was written either way.
bool admitResume(File& target, Journal& journal, const JournalRecord& r, PatchReader& reader,
                 int64_t bodyStart, const WindowLimits& limits, bool* admitted, IoFailure* failure,
                 bool* patchFailed = nullptr);

// find() the record and admit the target against it: whether a run would resume from *r.
// NOT_FOUND: no record to trust, or the target is not the file it describes. Nothing written
// (find() syncs the journal when the driver's options ask for syncs).
ResumeDriver::Resume findAdmitted(ResumeDriver& driver, File& target, const char* journalPath,
                                  const Digest& patch, int64_t initialLength, PatchReader& reader,
                                  int64_t bodyStart, JournalRecord* r, IoFailure* failure);

// The one way a run resumes: findAdmitted(), then resumeFrom() the record.
// NOT_FOUND: as findAdmitted; nothing written.
// change (when given) is set RESUMABLE once the journal is admitted, before the first write.
ResumeDriver::Resume resumeAdmitted(ResumeDriver& driver, File& target, const char* journalPath,
                                    const Digest& patch, int64_t initialLength, PatchReader& reader,
                                    int64_t bodyStart, ResumePoint* point, IoFailure* failure,
                                    ChangeFlag* change = nullptr);

}  // namespace selfpatch

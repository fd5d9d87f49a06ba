// The apply phase of a run: every command from the first one to run up to End, on the target
// through its cache, with the resume journal's records and the held byte (verify/held_byte.h).
#pragma once

#include <cstdint>

#include "engine/outcome.h"
#include "engine/patch/patch_reader.h"
#include "engine/resume/resume.h"
#include "engine/run/run_files.h"
#include "engine/run/survey.h"
#include "engine/target/block_ops.h"

namespace selfpatch {

// The differences of the Diff `cmd` the reader last yielded, read from the patch as they are
// asked for. failed() tells a read of the patch that failed (the reader's status says why).
class PatchDifferences final : public DifferenceSource {
 public:
  PatchDifferences(PatchReader& reader, const Command& cmd) : reader_(reader), cmd_(cmd) {}
  const uint8_t* at(int64_t offset, size_t n) override {
    const uint8_t* p = offset >= 0 && offset + int64_t(n) <= int64_t(cmd_.count)
                           ? reader_.viewAt(cmd_.dataAt + offset, n)
                           : nullptr;
    failed_ = failed_ || !p;
    return p;
  }
  bool failed() const { return failed_; }

 private:
  PatchReader& reader_;
  const Command& cmd_;
  bool failed_ = false;
};

// Runs the commands of the patch `survey` walked, from the body's first command over
// survey.start, or from the journal's record `from` (null: a fresh apply), and writes out the
// cache. Returns the target's length after End. On failure the target keeps what reached it by
// then; the cache's unwritten blocks are dropped, and the held byte gets its value back when a
// rerun can redo everything the run did (no Move has run since the hold).
Result<int64_t> execute(RunFiles& files, const Survey& survey, const ResumePoint* from);

}  // namespace selfpatch

// PatchApplier: applies one patch, found at the end of the patch file, to one target in place.
//
// A run never changes the target unless the whole patch reads as well formed and the bytes its
// head Check records cover are predicted to match after applying; with an extension block
// (engine/format/extension_block.h) the target must be exactly the old file before any change and
// exactly the new one before success. The result is synced before success. A run notes every
// failure once as an "ERROR: " message, which the program prints, and returns a plain boolean.
//
// With the block, a run also keeps a resume journal beside the target (engine/resume/resume.h, its
// options engine/resume/resume_options.h): a run that was stopped, or failed on a full disk, is
// finished by the next run of the same patch. One run at a time holds a target; a second one
// fails to open it.
//
// This header names what a caller needs and no more; the layers a run goes through are the
// door's business (engine/patch_applier.cc).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/format/patch_format.h"
#include "engine/io/env.h"
#include "engine/io/file.h"
#include "engine/io/path_name.h"
#include "engine/outcome.h"
#include "engine/patch/compressed_patch.h"
#include "engine/resume/resume_options.h"

namespace selfpatch {

class ProgressSink;  // engine/patch/progress.h

// The program keeps its journal safe against a power cut: the syncs cost little next to the
// durable copy a full rewrite would take (bench/apply_bench.sh).
constexpr bool DEFAULT_RESUME_SYNCS = true;

class PatchApplier {
 public:
  // Where a run ended (engine/outcome.h); the boolean of run() is what callers act on.
  using Outcome = selfpatch::Outcome;

  PatchApplier() = default;
  PatchApplier(const PatchApplier&) = delete;
  PatchApplier& operator=(const PatchApplier&) = delete;

  // The strings are borrowed and must outlive run().
  void setTargetPath(const char* path) { targetPath_ = path; }
  void setPatchPath(const char* path) { patchPath_ = path; }
  // Where the run reaches the operating system: files, the journal's folder, free space, the
  // lock and threads. Borrowed: it must outlive run(). Null, the default, is the platform's;
  // tests simulate a disk and inject faults through it.
  void setEnv(Env* env) { env_ = env ? env : &platformEnv(); }
  // Stops before the first change to the target: run() then tells what a run would do, with
  // the same decision and nothing written, neither to the target nor to a journal. The target
  // is read through a read-only open; it is also opened for writing and closed again, and its
  // lock taken and let go, as the first step of a run needs both. The journal a stopped run left
  // is read, unsynced (WOULD_RESUME when a run would finish it), and a fresh apply with the
  // block meets the room check of a run (WRITE_FAILED with failure().bytesNeeded, bytesFree).
  void setDryRun(bool dryRun) { dryRun_ = dryRun; }
  // Tells sink how the run progresses (borrowed; null, the default, tells nobody).
  void setProgress(ProgressSink* sink) { progress_ = sink; }
  // How the resume journal of a patch with the block is kept: with syncs it survives a power
  // cut, without them only the process being stopped. The default is the program's
  // (DEFAULT_RESUME_SYNCS); a benchmark tool or a test chooses otherwise.
  void setResumeOptions(const ResumeOptions& options) { resumeOptions_ = options; }

  // Applies the patch. True: applied, or the target was already patched (or, in a dry run, it
  // would apply or finish a stopped run). Both files are closed on every path out. On false the
  // target is untouched unless the failure was an I/O error of the apply phase, which leaves the
  // commands so far.
  bool run();

  Outcome outcome() const { return outcome_; }
  // The failure that ended the last run, with its figures; all zero when it did not fail.
  const Failure& failure() const { return failure_; }
  // With the block: the journal the last run kept or would have kept (empty before the block
  // was read, or without one).
  const char* journalPath() const { return journalPath_.c_str(); }
  const PatchHeader& header() const { return header_; }
  uint32_t version() const { return packedVersion_; }
  // Whether the patch file is a compressed program, and its lengths; set once it was opened.
  const PatchContainer& container() const { return container_; }
  // What the last run has to tell the user, in the order met: whole texts, each beginning with
  // "ERROR: " and ending with two line feeds, to be printed as they are on standard output.
  const std::vector<Message>& messages() const { return messages_; }
  // After a failed run: one plain line with its cause and what the user does next, for standard
  // error after the messages (engine/messages.h causeLine); empty after a success.
  const Message& cause() const { return cause_; }
  // One plain line of where the last run ended: "done: X is now the new version", "X was
  // already up to date" or "failed: ...".
  const Message& outcomeLine() const { return outcomeLine_; }

  // What a stop of the process now would leave of the target. Only reads a lock-free atomic:
  // may be called from a signal handler or another thread while run() runs.
  ChangeState changeState() const { return change_.get(); }
  // The line a stop at state prints (engine/messages.h stopLine), worded before the run so that a
  // signal handler only has to write it out. Throws std::bad_alloc when the text has no room.
  Message stopLine(ChangeState state) const;

  // Opens path with mode through the Env; reports "ERROR: open file %s failed\n\n" and
  // returns null when that fails.
  std::unique_ptr<File> openReporting(const char* path, const char* mode);

 private:
  class Run;

  // Words the failure (engine/messages.h) and appends the text to the run's messages.
  void reportError(const Failure& failure);

  const char* targetPath_ = nullptr;
  const char* patchPath_ = nullptr;
  PatchHeader header_;
  uint32_t packedVersion_ = 0;
  PatchContainer container_;
  Env* env_ = &platformEnv();
  bool dryRun_ = false;
  ProgressSink* progress_ = nullptr;
  ResumeOptions resumeOptions_ = resumeOptions(DEFAULT_RESUME_SYNCS);
  Outcome outcome_ = Outcome::NOT_RUN;
  Failure failure_;
  std::vector<Message> messages_;
  Message cause_, outcomeLine_;
  ChangeFlag change_;
  PathName journalPath_;  // with the block: the journal the last run kept or would have kept
};

}  // namespace selfpatch

// The files of one run and the layers in front of them, each made once by the first steps (the
// door, engine/patch_applier.cc) and named for what it is; the later steps (engine/run/) read and
// write through them and turn what fails there into a Failure (engine/outcome.h).
#pragma once

#include <cstdint>
#include <memory>

#include "engine/io/env.h"
#include "engine/io/file.h"
#include "engine/io/path_name.h"
#include "engine/outcome.h"
#include "engine/patch/patch_reader.h"
#include "engine/patch/progress.h"
#include "engine/resume/resume.h"
#include "engine/target/target_cache.h"

namespace selfpatch {

// Declared so that the journal closes first, then the patch file, then the target, and the lock
// goes last.
struct RunFiles {
  Env* env = nullptr;                // where every call to the system goes
  std::unique_ptr<TargetLock> lock;  // none in a dry run
  // The target's file, and the cache in front of it, which owns it. Everything the run does to
  // the target goes through the cache; it only caches in the apply phase.
  std::unique_ptr<TargetCache> cache;
  // The patch's bytes: the patch file, or the view of the raw patch a compressed program holds,
  // which owns the file.
  std::unique_ptr<File> content;
  // A compressed program's commands alone, which the journal plans its windows from without
  // decoding the frames' data a second time; none for a plain patch. Closed before content.
  std::unique_ptr<File> commands;
  // With a sink: the counted layers in front of the cache and the content.
  std::unique_ptr<ProgressMeter> meter;
  File* target = nullptr;  // what the run reads and writes the target through
  File* patch = nullptr;   // what the passes read the patch through
  PatchLocation where;     // where the patch lies in `content`
  // With the block: the journal's name and its driver on `target`.
  PathName journalPath;
  std::unique_ptr<ResumeDriver> journal;
  // The door's: what a stop now would leave of the target (never null once the run has begun).
  ChangeFlag* change = nullptr;

  int64_t bodyLength() const { return where.bodyEnd - where.bodyStart; }
  void progress(ProgressPhase phase, int64_t total) {
    if (meter) meter->phase(phase, total);
  }

  // What a failed operation on the target was: out of memory, a change (WRITE), else a read.
  static Failure targetFailed(IoFailure failure);
  // What a failed read of the patch was: a damaged patch when a frame of its container does not
  // hold, else out of memory or a read.
  Failure patchFailed(IoFailure failure) const;
  // What stopped a reader of the patch: an unknown opcode (cmd's), a failed read, or a body cut
  // short or out of the data model (damaged).
  Failure readerFailed(const PatchReader& reader, const Command& cmd) const;
};

inline Failure damagedPatch() { return Failure::of(Failure::Kind::DAMAGED); }
inline Failure targetMismatch() { return Failure::of(Failure::Kind::MISMATCH, FileRole::TARGET); }

}  // namespace selfpatch

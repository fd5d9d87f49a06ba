// The unread frames and the journal's room, before the first change.
#include "engine/run/prepare.h"

#include <cstdint>

#include "engine/io/env.h"
#include "engine/patch/compressed_patch.h"

namespace selfpatch {

Status readUnreadFrames(const RunFiles& files) {
  if (!checkUnreadFrames(*files.content)) return files.patchFailed(IoFailure::READ);
  return Status();
}

namespace {

// The journal's room for the run `survey` walked.
int64_t journalRoom(const RunFiles& files, const Survey& survey) {
  const int64_t logCapacity = files.journal->logCapacityFor(survey.largestLength);
  return ResumeDriver::journalSize(survey.undoCapacity, logCapacity, survey.largestLength);
}

}  // namespace

Status checkRoom(const RunFiles& files, const Survey& survey, const char* targetPath) {
  const int64_t initialLength = survey.start.length;
  const int64_t growth =
      survey.largestLength > initialLength ? survey.largestLength - initialLength : 0;
  const int64_t room = journalRoom(files, survey);
  const int64_t need = growth > INT64_MAX - room ? INT64_MAX : growth + room;
  int64_t free = 0;
  // Where the free space cannot be told, the journal's own reservation still is a check.
  SystemError error;
  if (files.env->freeSpace(targetPath, &free, &error) && free < need) {
    Failure noRoom = RunFiles::targetFailed(IoFailure::WRITE);
    noRoom.bytesNeeded = need;
    noRoom.bytesFree = free;
    return noRoom;
  }
  return Status();
}

Status beginJournal(RunFiles& files, const ExtensionBlock& block, const Survey& survey,
                    const char* targetPath) {
  Status room = checkRoom(files, survey, targetPath);
  if (!room.ok()) return room;
  const int64_t logCapacity = files.journal->logCapacityFor(survey.largestLength);
  const ResumeDriver::Start started =
      files.journal->begin(files.journalPath.c_str(), block.patchDigest, files.where.bodyStart,
                           survey.start, survey.undoCapacity, logCapacity, survey.largestLength);
  if (started == ResumeDriver::Start::NO_ROOM) {
    Failure noRoom = RunFiles::targetFailed(IoFailure::WRITE);
    noRoom.bytesNeeded = journalRoom(files, survey);  // the reservation the disk refused
    return noRoom;
  }
  // The first record syncs the target and reads all of it for the evidence.
  if (started == ResumeDriver::Start::TARGET_FAILED) {
    if (files.journal->patchReadFailed()) return files.patchFailed(files.journal->startFailure());
    return RunFiles::targetFailed(files.journal->startFailure());
  }
  // A stop without a journal would leave a file no rerun finishes: nothing is changed yet.
  if (started == ResumeDriver::Start::CREATE_FAILED) {
    return Failure::of(Failure::Kind::OPEN, FileRole::JOURNAL);
  }
  return Status();
}

}  // namespace selfpatch

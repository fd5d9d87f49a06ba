// PatchApplier: applies one patch, found at the end of the patch file, to one target in place.
//
// A run never changes the target unless the whole patch reads as well formed and the bytes its
// head Check records cover are predicted to match after applying; it reports every failure once
// on standard output as an "ERROR: " line and returns a plain boolean.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/compressed_patch.h"
#include "engine/file.h"
#include "engine/patch_format.h"

namespace selfpatch {

// Formats like printf onto standard output. Does not flush.
// MinGW's C++ runtime routes printf to its own C99 implementation (it knows %hhu, which the
// MSVCRT printf does not); the checker must be told, or it judges by the MSVCRT rules.
void reportError(const char* format, ...)
#if defined(__MINGW32__)
    __attribute__((format(gnu_printf, 1, 2)))
#elif defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

using FileOpener = std::function<std::unique_ptr<File>(const char* path, const char* mode)>;

class PatchApplier {
 public:
  // Where a run ended; the boolean of run() is what callers act on, this says why.
  enum class Outcome {
    NOT_RUN,
    APPLIED,          // true
    ALREADY_PATCHED,  // true
    WOULD_APPLY,      // true, dry run only: stopped before the first change
    OPEN_FAILED,
    UNSUPPORTED,  // bad magic or version
    DAMAGED,      // body cut short or an operand outside the data model
    UNKNOWN_COMMAND,
    MISMATCH,  // the target is not the file this patch was made for
    READ_FAILED,
    WRITE_FAILED,
    OUT_OF_MEMORY,
  };

  PatchApplier() = default;
  PatchApplier(const PatchApplier&) = delete;
  PatchApplier& operator=(const PatchApplier&) = delete;

  // The strings are borrowed and must outlive run().
  void setTargetPath(const char* path) { targetPath_ = path; }
  void setPatchPath(const char* path) { patchPath_ = path; }
  // Replaces the platform's file opening (tests inject faults through it).
  void setFileOpener(FileOpener opener) { opener_ = std::move(opener); }
  // Stops before the first change to the target: run() then tells whether the patch applies.
  // The target is opened for reading only.
  void setDryRun(bool dryRun) { dryRun_ = dryRun; }

  // Applies the patch. True: applied, or the target was already patched (or, in a dry run,
  // it would apply). Both files are closed on every path out. On false the target is untouched
  // unless the failure was an I/O error of the apply phase, which leaves the commands so far.
  bool run();

  Outcome outcome() const { return outcome_; }
  const PatchHeader& header() const { return header_; }
  uint32_t version() const { return packedVersion_; }
  // Whether the patch file is a compressed program, and its lengths; set once it was opened.
  const PatchContainer& container() const { return container_; }

  // Opens path with mode through the opener; prints "ERROR: open file %s failed\n\n" and
  // returns null when that fails.
  std::unique_ptr<File> openReporting(const char* path, const char* mode);

 private:
  class Run;

  const char* targetPath_ = nullptr;
  const char* patchPath_ = nullptr;
  PatchHeader header_;
  uint32_t packedVersion_ = 0;
  PatchContainer container_;
  FileOpener opener_;
  bool dryRun_ = false;
  Outcome outcome_ = Outcome::NOT_RUN;
};

}  // namespace selfpatch

// Every text of the engine for the user, worded from the values of engine/outcome.h: the
// "ERROR: " texts of standard output and the plain lines of standard error.
#include "engine/messages.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "engine/io/env.h"
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace selfpatch {
namespace {

// Formats like printf.
Message format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Each pass formats the whole text anew: the first one tells whether 256 bytes are enough, a later
// one runs in a bigger buffer. The result carries no terminating NUL, so a caller must go by its
// size() and not treat data() as a C string.
Message format(const char* format, ...) {
  // Grown until the text fits: a C99 vsnprintf says how much it needs, the MSVCRT one only
  // that the buffer is too small.
  Message text(256);
  for (;;) {
    // The argument list is started again on every pass, because vsnprintf uses it up and a second
    // read of the same list is undefined.
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    // n leaves out the NUL, so it must be strictly below the size: a text of exactly 256
    // characters in the 256-byte buffer has lost its last one and goes round again with 257.
    if (n >= 0 && size_t(n) < text.size()) {
      text.resize(size_t(n));
      return text;
    }
    // With a known length the next pass fits exactly; without one the buffer doubles, 256, 512,
    // 1024, until it does.
    text.assign(n >= 0 ? size_t(n) + 1 : text.size() * 2, '\0');
  }
}

}  // namespace

// Goes by the failure's kind alone: neither the system's error code nor the state of the target
// shows here, causeLine brings those in. Kinds that can concern several files name the one of
// failure.file, the others a fixed path.
Message failureMessage(const Failure& failure, const char* targetPath, const char* patchPath,
                       const char* journalPath) {
  using Kind = Failure::Kind;
  const char* path = failure.file == FileRole::TARGET    ? targetPath
                     : failure.file == FileRole::JOURNAL ? journalPath
                                                         : patchPath;
  switch (failure.kind) {
    case Kind::OPEN:
      return format("ERROR: open file %s failed\n\n", path);
    case Kind::NOT_A_PATCH:
      return format("ERROR: not support patch file %s\n\n", patchPath);
    case Kind::VERSION:
      return format("ERROR: not support patch file version %u.%u.%u\n\n", unsigned(failure.major),
                    unsigned(failure.minor), unsigned(failure.revision));
    case Kind::DAMAGED:
      return format("ERROR: damaged patch file %s\n\n", patchPath);
    case Kind::UNKNOWN_COMMAND:
      return format("ERROR: unknown patch command %02X\n\n", unsigned(failure.opcode));
    case Kind::MISMATCH:
      return format("ERROR: %s does not match this patch\n\n", targetPath);
    case Kind::READ:
      return format("ERROR: read file %s failed\n\n", path);
    case Kind::WRITE:
      return format("ERROR: write file %s failed\n\n", targetPath);
    case Kind::OUT_OF_MEMORY:
      break;
  }
  return format("ERROR: out of memory\n\n");
}

Message alreadyPatchedMessage(const char* targetPath) {
  return format("ERROR: %s was already patched\n\n", targetPath);
}

namespace {

constexpr int64_t MIB = 1 << 20;

// A count in decimal: the 32-bit MSVCRT's printf has no portable 64-bit conversion.
struct Decimal {
  // Fills text from its end backwards, as the digits come out lowest first. start points into this
  // very object, so a Decimal must not be copied, and must outlive each use of start: a copy would
  // still point into the first one's text.
  explicit Decimal(int64_t v) {
    char* p = text + sizeof text - 1;
    *p = '\0';
    // Negated as unsigned, since -INT64_MIN does not fit an int64_t: it gives 9223372036854775808
    // here.
    uint64_t u = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    // The body runs before the test, so that 0 gives "0" and not an empty text.
    do *--p = char('0' + u % 10);
    while ((u /= 10) != 0);
    if (v < 0) *--p = '-';
    start = p;
  }
  // The longest text is "-9223372036854775808", 20 characters and the NUL, so 24 bytes hold any
  // value.
  char text[24];
  const char* start;
};

// Whole MiB, rounded up: "free 1 MiB" rather than "free 0 MiB" for a few bytes.
Decimal mebibytes(int64_t bytes) { return Decimal(bytes <= 0 ? 0 : (bytes - 1) / MIB + 1); }

// Sorted by what the user can do about it, not by what the system calls it. openCause tells
// DENIED, READ_ONLY and MISSING apart, causeLine looks for NO_ROOM; NONE and OTHER get the general
// advice in both.
enum class Cause { NONE, DENIED, READ_ONLY, MISSING, NO_ROOM, OTHER };

// EFBIG is not among them: a file too large for its file system (4 GiB on FAT32) is no full disk.

// The kinds of system error the next step depends on.
Cause causeOf(int code) {
  if (code == 0) return Cause::NONE;
#ifdef _WIN32
  switch (DWORD(code)) {
    case ERROR_ACCESS_DENIED:
      return Cause::DENIED;
    case ERROR_WRITE_PROTECT:
      return Cause::READ_ONLY;
    // A name the system rejects counts as missing: the remedy is the same, to check the name.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return Cause::MISSING;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Cause::NO_ROOM;
  }
#else
  switch (code) {
    case EACCES:
    case EPERM:
      return Cause::DENIED;
    case EROFS:
      return Cause::READ_ONLY;
    case ENOENT:
    case ENOTDIR:
      return Cause::MISSING;
    // A used-up quota counts as a full disk: the user has to free room there too, even if the disk
    // itself has some left.
    case ENOSPC:
    case EDQUOT:
      return Cause::NO_ROOM;
  }
#endif
  return Cause::OTHER;
}

// " (the system's words)", or nothing without a code.
struct SystemWords {
  // text is a valid string in either case, so callers put it straight after a path with "%s%s" and
  // need no case for a missing code.
  explicit SystemWords(int code) {
    text[0] = '\0';
    if (code == 0) return;
    // The 4 bytes held back are for " (", ")" and the NUL: words of up to 315 characters make 318
    // with the brackets, so the closing one is not cut off.
    char words[sizeof text - 4];
    systemErrorText(uint32_t(code), words, sizeof words);
    snprintf(text, sizeof text, " (%s)", words);
  }
  char text[320];
};

// What to do after a failure that leaves the target at state.
const char* nextStep(ChangeState state) {
  // The phrases are set into the middle of a sentence, after a colon, "and" or "then": each must
  // start with a verb in lower case and have no full stop.
  switch (state) {
    case ChangeState::RESUMABLE:
      return "run the update again to finish it";
    case ChangeState::CHANGED:
      return "restore the original file and run the update again";
    case ChangeState::UNCHANGED:
      break;
  }
  return "run the update again";
}

Message openCause(const Failure& failure, const char* path) {
  const SystemWords words(failure.systemError);
  switch (failure.file) {
    case FileRole::PATCH:
      return format("cannot open this program's own file %s%s: download the update again\n", path,
                    words.text);
    case FileRole::JOURNAL:
      return format(
          "cannot create the journal %s%s: make its folder writable and run the update again\n",
          path, words.text);
    case FileRole::TARGET:
      break;
  }
  // Tested before the error code: when someone else holds the file the user has to wait, and
  // advice on permissions or names would mislead.
  if (failure.held) {
#ifdef _WIN32
    return format(
        "%s is in use by another run or program: wait for it to finish, then run the "
        "update again\n",
        path);
#else
    return format("another run is patching %s, wait for it to finish\n", path);
#endif
  }
  // Stays as it is for the causes without a remedy of their own.
  const char* next = "run the update again";
  switch (causeOf(failure.systemError)) {
    case Cause::DENIED:
      next = "make it writable and run the update again";
      break;
    case Cause::READ_ONLY:
      next = "copy it to a writable disk and update the copy";
      break;
    case Cause::MISSING:
      next = "check the file's name and run the update again";
      break;
    default:
      break;
  }
  return format("cannot open %s for changing it%s: %s\n", path, words.text, next);
}

}  // namespace

// The advice follows one of two lines: where the update itself is at fault it is a new download
// whatever the state, while for a read, a write or memory it mostly comes from nextStep(state).
Message causeLine(const Failure& failure, ChangeState state, const char* targetPath,
                  const char* patchPath, const char* journalPath) {
  using Kind = Failure::Kind;
  const char* path = failure.file == FileRole::TARGET    ? targetPath
                     : failure.file == FileRole::JOURNAL ? journalPath
                                                         : patchPath;
  const SystemWords words(failure.systemError);
  const char* next = nextStep(state);
  switch (failure.kind) {
    case Kind::OPEN:
      return openCause(failure, path);
    case Kind::NOT_A_PATCH:
      return format("this program carries no update it can read: download the update again\n");
    case Kind::VERSION:
      return format(
          "the update was made for a newer version of this program: download the "
          "update again\n");
    case Kind::DAMAGED:
      if (failure.lengthExpected) {
        const Decimal bytes(failure.expectedLength);
        return format(
            "the update is damaged, it does not make the new file of %s bytes: "
            "download the update again\n",
            bytes.start);
      }
      return format("the update is damaged: download the update again\n");
    case Kind::UNKNOWN_COMMAND:
      return format(
          "the update holds a command this program does not know: download the "
          "update again\n");
    case Kind::MISMATCH:
      // Once the target has been changed, the mismatch is about the result. The advice is then the
      // one for CHANGED even at RESUMABLE: restore the original, not just run again.
      if (state != ChangeState::UNCHANGED) {
        return format("the patched %s is not the new version: %s\n", targetPath,
                      nextStep(ChangeState::CHANGED));
      }
      if (failure.lengthExpected) {
        const Decimal bytes(failure.expectedLength);
        return format(
            "this update is for a file of %s bytes: restore the original %s and run the update "
            "again\n",
            bytes.start, targetPath);
      }
      return format(
          "%s is not the file this update is for: restore the original and run the "
          "update again\n",
          targetPath);
    case Kind::READ:
      // A new download is advised only while the target is untouched. After a change the line
      // below gives the step for the state instead, such as a rerun at RESUMABLE.
      if (failure.file == FileRole::PATCH && state == ChangeState::UNCHANGED) {
        return format("cannot read this program's own file %s%s: download the update again\n", path,
                      words.text);
      }
      return format("cannot read %s%s: %s\n", path, words.text, next);
    case Kind::WRITE:
      if (failure.bytesNeeded > 0) {
        // The missing room is rounded from the exact difference, not taken from the two rounded
        // figures: with 10 MiB needed and 9.5 MiB free the line says 10 needed, 10 free, free 1
        // MiB, where a subtraction would ask for 0.
        const Decimal needed = mebibytes(failure.bytesNeeded), free = mebibytes(failure.bytesFree),
                      missing = mebibytes(failure.bytesNeeded - failure.bytesFree);
        return format(
            "not enough room on the disk: %s MiB needed, %s MiB free; free %s MiB and "
            "run the update again\n",
            needed.start, failure.bytesFree > 0 ? free.start : "0", missing.start);
      }
      // Here the system reported the full disk during a write and there are no figures to show, so
      // next still depends on what the run has changed.
      if (causeOf(failure.systemError) == Cause::NO_ROOM) {
        return format("the disk holding %s is full%s: free some room, then %s\n", targetPath,
                      words.text, next);
      }
      return format("cannot write %s%s: %s\n", targetPath, words.text, next);
    case Kind::OUT_OF_MEMORY:
      break;
  }
  return format("not enough memory: close other programs and %s\n", next);
}

Message outcomeLine(Outcome outcome, ChangeState state, const char* targetPath) {
  switch (outcome) {
    case Outcome::APPLIED:
      return format("done: %s is now the new version\n", targetPath);
    case Outcome::ALREADY_PATCHED:
      return format("%s was already up to date\n", targetPath);
    case Outcome::WOULD_APPLY:
      return format("%s would be updated\n", targetPath);
    default:
      break;
  }
  // A failure is worded by the state alone: a damaged patch and a failed open give the same line
  // if they leave the target alike. The reason comes from causeLine.
  switch (state) {
    case ChangeState::RESUMABLE:
      return format("failed: %s is partly updated, a rerun finishes it\n", targetPath);
    case ChangeState::CHANGED:
      return format("failed: %s is partly changed\n", targetPath);
    case ChangeState::UNCHANGED:
      break;
  }
  return format("failed: %s was not changed\n", targetPath);
}

// Allocates its text, so a signal handler may read the state but must leave this call to ordinary
// code.
Message stopLine(ChangeState state, const char* targetPath) {
  switch (state) {
    case ChangeState::RESUMABLE:
      // "The same file" matters: the journal's name is built from the target's path, so a rerun on
      // a renamed copy would look for another journal.
      return format("stopped: run the update again on the same file to finish it\n");
    case ChangeState::CHANGED:
      return format(
          "stopped: %s is partly changed; restore the original file and run the update "
          "again\n",
          targetPath);
    case ChangeState::UNCHANGED:
      break;
  }
  return format("stopped before any change\n");
}

}  // namespace selfpatch

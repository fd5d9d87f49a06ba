// What a run came to, and what went wrong, as values not yet put into words: the steps of a run
// hand a Failure up, and only the door (engine/patch_applier.cc, through engine/messages.h) turns
// it into the text the user reads. Includes nothing of the engine, so that any layer may use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace selfpatch {

// The bytes of one message, without a terminating NUL. Not a std::string: in the static
// Windows program the first std::string brings in libstdc++'s whole explicit instantiation of
// it (33 KB), where a vector's code is made for what is used.
using Message = std::vector<char>;

// Where a run ended; the boolean of PatchApplier::run() is what callers act on, this says why.
enum class Outcome {
  NOT_RUN,          // before the first run
  APPLIED,          // true
  ALREADY_PATCHED,  // true
  WOULD_APPLY,      // true, dry run only: stopped before the first change
  WOULD_RESUME,     // true, dry run only: a stopped run's journal would be resumed, finishing it
  OPEN_FAILED,
  UNSUPPORTED,  // bad magic or version
  DAMAGED,      // body cut short or an operand outside the data model
  UNKNOWN_COMMAND,
  MISMATCH,  // the target is not the file this patch was made for
  READ_FAILED,
  WRITE_FAILED,
  OUT_OF_MEMORY,
};

// What a stop of the process at this instant would leave of the target, as a run goes: a stop
// the user asks for is worded from it (engine/messages.h).
enum class ChangeState : int {
  UNCHANGED,  // the run has changed nothing yet
  RESUMABLE,  // its journal is on disk: a rerun of the same patch finishes the file
  CHANGED,    // changes without a journal: only the original file can be patched again
};

// Where a run notes its ChangeState. Lock-free, so that a signal handler, or the thread a console
// event runs on, may read it while the run goes on.
class ChangeFlag {
 public:
  void set(ChangeState s) { state_.store(int(s), std::memory_order_relaxed); }
  ChangeState get() const { return ChangeState(state_.load(std::memory_order_relaxed)); }

 private:
  static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
  std::atomic<int> state_{int(ChangeState::UNCHANGED)};
};

// Which of the run's files a failure is about.
enum class FileRole : uint8_t { PATCH, TARGET, JOURNAL };

// One failure of a run, with the figures its wording may need. All zero is a failed read of the
// patch file: a Failure costs nothing to make in the Windows program, where a non-zero default
// is a constant copied into every one.
struct Failure {
  enum class Kind : uint8_t {
    READ,   // a read of the file failed
    WRITE,  // a change of the target failed, or the disk lacks the room for it
    OUT_OF_MEMORY,
    OPEN,             // the file could not be opened (or the target is held by another run)
    NOT_A_PATCH,      // no patch's magic where the footer points
    VERSION,          // a version newer than this engine reads
    DAMAGED,          // the patch does not hold together
    UNKNOWN_COMMAND,  // an opcode no version defines
    MISMATCH,         // the target is not the file the patch was made for
  };

  Kind kind = Kind::READ;
  FileRole file = FileRole::PATCH;
  uint8_t opcode = 0;                          // UNKNOWN_COMMAND
  uint8_t major = 0, minor = 0, revision = 0;  // VERSION: the patch's
  int systemError = 0;  // the system's error code (errno, GetLastError) where one is known
  // OPEN of the target: another run holds its lock (Windows: the file is open for writing
  // elsewhere), not a file that is missing or unwritable.
  bool held = false;
  // WRITE refused for room (bytesNeeded > 0): what the run needs and what the disk has free
  // (0 when the disk would not tell).
  int64_t bytesNeeded = 0, bytesFree = 0;
  // DAMAGED because the body does not make the new file's length of the old file: that length;
  // MISMATCH with the block: the old file's length, the file the update is for (lengthExpected
  // set either way).
  bool lengthExpected = false;
  int64_t expectedLength = 0;

  static Failure of(Kind kind, FileRole file = FileRole::PATCH) {
    Failure f;
    f.kind = kind;
    f.file = file;
    return f;
  }

  Outcome outcome() const {
    switch (kind) {
      case Kind::OPEN:
        return Outcome::OPEN_FAILED;
      case Kind::NOT_A_PATCH:
      case Kind::VERSION:
        return Outcome::UNSUPPORTED;
      case Kind::DAMAGED:
        return Outcome::DAMAGED;
      case Kind::UNKNOWN_COMMAND:
        return Outcome::UNKNOWN_COMMAND;
      case Kind::MISMATCH:
        return Outcome::MISMATCH;
      case Kind::READ:
        return Outcome::READ_FAILED;
      case Kind::WRITE:
        return Outcome::WRITE_FAILED;
      case Kind::OUT_OF_MEMORY:
        break;
    }
    return Outcome::OUT_OF_MEMORY;
  }
};

// What a step that yields nothing hands back: no failure, or one.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(const Failure& failure) : failure_(failure), failed_(true) {}  // NOLINT: a failure is one

  bool ok() const { return !failed_; }
  const Failure& failure() const { return failure_; }

 private:
  Failure failure_;
  bool failed_ = false;
};

// What a step hands to the next: its value, or the failure that stopped it.
template <typename T>
class [[nodiscard]] Result {
 public:
  // From a T, implicitly: `return value;` moves a local value out.
  Result(T&& value) : value_(std::move(value)) {}                       // NOLINT
  Result(const T& value) : value_(value) {}                             // NOLINT
  Result(const Failure& failure) : failure_(failure), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  const Failure& failure() const { return failure_; }
  // Only when ok().
  T& value() { return value_; }
  const T& value() const { return value_; }

 private:
  T value_{};
  Failure failure_;
  bool failed_ = false;
};

}  // namespace selfpatch

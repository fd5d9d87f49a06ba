// `patchmaker verify`: says what the patch program would do to a file, as the engine's own dry
// run decides it without writing anything: apply, find it patched, finish an interrupted update,
// or refuse, and why. One verdict line (or one JSON object), and an exit code per verdict.
#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/patch_applier.h"
#include "maker/cli/subcommand.h"
#include "maker/inspect/inspect_format.h"
#include "maker/printf_string.h"

namespace selfpatch {

namespace {

// The exit codes, one per verdict a script acts on differently; 2 is a wrong command line, as
// for every subcommand.
constexpr int EXIT_APPLIES = 0;
constexpr int EXIT_REFUSED = 1;  // the file is not the one, or the patch is not sound
constexpr int EXIT_ALREADY_PATCHED = 3;
constexpr int EXIT_PENDING = 4;
constexpr int EXIT_READ_ONLY = 5;
constexpr int EXIT_NO_ROOM = 6;
constexpr int EXIT_BUSY = 7;

constexpr const char* EXIT_CODES_HELP =
    "Exit codes:\n"
    "  0  the patch applies\n"
    "  1  refused: not the version the patch is for, or a damaged or unreadable patch\n"
    "  2  wrong command line\n"
    "  3  already patched\n"
    "  4  an interrupted update is pending: the program will finish it\n"
    "  5  refused: the program cannot open the file for writing (read-only file or mount),\n"
    "     or cannot create its journal beside it\n"
    "  6  refused: not enough room on the disk\n"
    "  7  refused: another run is patching the file now\n"
    "Nothing is written: neither FILE nor a journal beside it.";

// What the program would do, in the words and figures verify prints.
struct Verdict {
  const char* verdict = "refused";  // applies, already_patched, pending, refused
  const char* reason = nullptr;     // why refused; null otherwise
  std::string text;                 // after "FILE: "
  int code = EXIT_REFUSED;
  int systemError = 0;  // the system's code behind an open that failed
  int64_t bytesNeeded = 0, bytesFree = 0;
  std::string journal;  // pending: the journal the program finishes from
};

Verdict refused(const char* reason, std::string text, int code = EXIT_REFUSED) {
  Verdict v;
  v.reason = reason;
  v.text = "refused: " + text;
  v.code = code;
  return v;
}

// The program's first step opens the file for writing and takes its lock: what stops it there.
Verdict openRefused(const Failure& f) {
  if (f.file == FileRole::PATCH) {
    return refused("patch_unopenable",
                   printfString("the patch cannot be opened (%s)", std::strerror(f.systemError)));
  }
  Verdict v;
  if (f.held) {
    v = refused("busy", "another run is patching this file now", EXIT_BUSY);
  } else if (f.systemError == EROFS) {
    v = refused("read_only_mount",
                printfString("read-only mount: the program cannot open the file for writing (%s)",
                             std::strerror(f.systemError)),
                EXIT_READ_ONLY);
  } else if (f.systemError == EACCES || f.systemError == EPERM) {
    v = refused("read_only_file",
                printfString("read-only file: the program cannot open it for writing (%s)",
                             std::strerror(f.systemError)),
                EXIT_READ_ONLY);
  } else {
    v = refused("not_writable",
                printfString("the program cannot open the file for writing (%s)",
                             std::strerror(f.systemError)),
                EXIT_READ_ONLY);
  }
  v.systemError = f.systemError;
  return v;
}

// A fresh apply with the block creates its journal beside the file before its first change: a
// folder the user may not write stops the program there. Asked of the system, nothing written.
bool journalFolderRefused(const std::string& journal, Verdict* v) {
  const size_t slash = journal.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : journal.substr(0, slash + 1);
  if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return false;
  const int e = errno;
  *v = refused("journal_not_creatable",
               printfString("the program cannot create its journal beside the file (%s)",
                            std::strerror(e)),
               EXIT_READ_ONLY);
  v->systemError = e;
  return true;
}

Verdict verdictOf(const PatchApplier& a) {
  using Outcome = PatchApplier::Outcome;
  const Failure& f = a.failure();
  Verdict v;
  switch (a.outcome()) {
    case Outcome::WOULD_APPLY:
      if (*a.journalPath() && journalFolderRefused(a.journalPath(), &v)) return v;
      v.verdict = "applies";
      v.text = "the patch applies";
      v.code = EXIT_APPLIES;
      return v;
    case Outcome::ALREADY_PATCHED:
      v.verdict = "already_patched";
      v.text = "already patched";
      v.code = EXIT_ALREADY_PATCHED;
      return v;
    case Outcome::WOULD_RESUME:
      v.verdict = "pending";
      v.journal = a.journalPath();
      v.text = "an interrupted update is pending: the program will finish it (journal " +
               v.journal + ")";
      v.code = EXIT_PENDING;
      return v;
    case Outcome::MISMATCH:
      return refused("not_the_version", "not the version this patch is for");
    case Outcome::DAMAGED:
    case Outcome::UNKNOWN_COMMAND:
      return refused("damaged_patch", "damaged patch");
    case Outcome::UNSUPPORTED:
      return refused("not_a_patch", "not a supported patch");
    case Outcome::OPEN_FAILED:
      return openRefused(f);
    case Outcome::OUT_OF_MEMORY:
      return refused("out_of_memory", "out of memory");
    case Outcome::WRITE_FAILED:
      if (f.bytesNeeded > 0) {
        v = refused("no_room",
                    printfString("not enough room: %" PRId64 " bytes needed, %" PRId64 " free",
                                 f.bytesNeeded, f.bytesFree),
                    EXIT_NO_ROOM);
        v.bytesNeeded = f.bytesNeeded;
        v.bytesFree = f.bytesFree;
        return v;
      }
      break;  // a dry run changes nothing: what failed on the file was a look at it
    default:
      break;
  }
  return f.file == FileRole::PATCH ? refused("unreadable_patch", "the patch cannot be read")
                                   : refused("unreadable_file", "the file cannot be read");
}

std::string jsonText(const std::string& text) {
  std::string s = "\"";
  for (char c : text) {
    const unsigned char ch = static_cast<unsigned char>(c);
    if (ch == '"' || ch == '\\') {
      s += '\\';
      s += c;
    } else if (ch < 0x20) {
      s += printfString("\\u%04x", ch);
    } else {
      s += c;
    }
  }
  return s + "\"";
}

class VerifyCommand final : public Subcommand {
 public:
  explicit VerifyCommand(CLI::App& parent);
  int run() override;

 private:
  std::string patch_, target_;
  bool json_ = false;
};

VerifyCommand::VerifyCommand(CLI::App& parent) {
  app_ = parent.add_subcommand(
      "verify", "Tell, without changing FILE, what the patch program would do to it");
  app_->add_option("PROGRAM", patch_, "patch program or raw patch")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_option("FILE", target_, "the file to patch")->required()->check(CLI::ExistingFile);
  app_->add_flag("--json", json_, "one JSON object: the verdict, the reason and the figures");
  app_->footer(EXIT_CODES_HELP);
}

int VerifyCommand::run() {
  PatchApplier applier;
  applier.setTargetPath(target_.c_str());
  applier.setPatchPath(patch_.c_str());
  applier.setDryRun(true);
  applier.run();
  const Verdict v = verdictOf(applier);
  // The kind of patch file is known once the run got past opening both files.
  const bool opened = applier.outcome() != PatchApplier::Outcome::OPEN_FAILED;
  if (!json_) {
    if (opened) std::fputs(formatContainer(applier.container()).c_str(), stdout);
    std::printf("%s: %s\n", target_.c_str(), v.text.c_str());
    return v.code;
  }
  std::string s = "{\"file\":" + jsonText(target_) + ",\"patch\":" + jsonText(patch_) +
                  ",\"verdict\":\"" + v.verdict + "\",\"reason\":" +
                  (v.reason ? "\"" + std::string(v.reason) + "\"" : std::string("null")) +
                  ",\"text\":" + jsonText(v.text) + ",\"exit_code\":" + std::to_string(v.code);
  if (v.reason && std::strcmp(v.reason, "no_room") == 0) {
    s += ",\"bytes_needed\":" + std::to_string(v.bytesNeeded) +
         ",\"bytes_free\":" + std::to_string(v.bytesFree);
  }
  if (v.systemError) s += ",\"system_error\":" + jsonText(std::strerror(v.systemError));
  if (!v.journal.empty()) s += ",\"journal\":" + jsonText(v.journal);
  if (opened) s += formatContainerJson(applier.container());
  std::printf("%s}\n", s.c_str());
  return v.code;
}

}  // namespace

std::unique_ptr<Subcommand> addVerifyCommand(CLI::App& parent) {
  return std::make_unique<VerifyCommand>(parent);
}

}  // namespace selfpatch

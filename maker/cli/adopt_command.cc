// `patchmaker adopt`: turns a patch made elsewhere (a patch program or a raw patch without the
// extension block: an earlier delivery, another tool's) into one of ours. It learns the new file
// by applying the patch, with the engine's own applier, to a copy of OLD in a temporary folder,
// then writes the same commands with the block behind our applier: the result refuses any file
// but OLD untouched, proves its result, and a stopped run of it is finished by a rerun.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/io/env.h"
#include "engine/patch_applier.h"
#include "maker/cli/output_checks.h"
#include "maker/cli/subcommand.h"
#include "maker/emit/adopted_patch.h"
#include "maker/emit/compress.h"
#include "maker/emit/temp_output.h"
#include "maker/inspect/inspect.h"
#include "maker/inspect/inspect_format.h"

namespace selfpatch {

namespace {

// What compressing may hold beside what the process holds already.
constexpr int64_t COMPRESS_MEMORY_MARGIN = 256000000;
constexpr int64_t MiB = int64_t(1) << 20;

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// An applier's message without its "ERROR: " and the line feeds after it.
std::string plainMessage(const Message& m) {
  std::string s(m.begin(), m.end());
  if (s.compare(0, 7, "ERROR: ") == 0) s.erase(0, 7);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::string firstMessage(const PatchApplier& a) {
  return a.messages().empty() ? "it failed" : plainMessage(a.messages().front());
}

// A folder for the copy of OLD, removed with the copy when the object goes and when SIGINT,
// SIGTERM or SIGHUP ends patchmaker.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& under) : path_(under + "/.patchmaker-adopt-XXXXXX") {
    SignalsHeld held;  // a signal right after the folder is made finds it set for removal
    if (!mkdtemp(&path_[0])) {
      path_.clear();
      return;
    }
    folderRemoval_.set(path_, true);
    fileRemoval_.set(file());
  }
  ~ScratchFolder() {
    if (path_.empty()) return;
    unlink(file().c_str());
    rmdir(path_.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string file() const { return path_ + "/old-copy"; }

 private:
  std::string path_;
  RemovedOnSignal folderRemoval_, fileRemoval_;
};

// Copies `length` bytes of the file at `from` to a new file `to`. False with errno set (ENOSPC
// for a full disk, EIO when `from` is shorter); what was written stays for the caller to remove.
bool copyFile(const std::string& from, const std::string& to, int64_t length) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  int err = out < 0 ? errno : 0;
  std::vector<uint8_t> buf(size_t(4) << 20);
  for (int64_t done = 0; err == 0 && done < length;) {
    const ssize_t r =
        read(in, buf.data(), size_t(std::min<int64_t>(length - done, int64_t(buf.size()))));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      err = r < 0 ? errno : EIO;
      break;
    }
    for (ssize_t w = 0; err == 0 && w < r;) {
      const ssize_t n = write(out, buf.data() + w, size_t(r - w));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : ENOSPC;
      } else {
        w += n;
      }
    }
    done += r;
  }
  if (out >= 0 && close(out) != 0 && err == 0) err = errno;
  close(in);
  errno = err;
  return err == 0;
}

class AdoptCommand final : public Subcommand {
 public:
  explicit AdoptCommand(CLI::App& parent);
  int run() override;

 private:
  // Whether the temporary folder has room for the copy of OLD as the patch grows it. False after
  // saying how much is needed and free.
  bool roomFor(const std::string& folder, int64_t need) const;
  // Whether the applier's dry run on OLD (which opens it for reading only) finds that the patch
  // applies. False after saying why not: not the file it was made for, already patched, or the
  // applier's own reason.
  bool appliesToOld() const;

  std::string programPath_, oldPath_, outPath_, applier_, tempDir_;
  std::string platform_ = "windows";
  bool raw_ = false, plain_ = false, quiet_ = false, force_ = false;
  int threads_ = 0, level_ = DEFAULT_COMPRESSION_LEVEL;
};

AdoptCommand::AdoptCommand(CLI::App& parent) {
  app_ = parent.add_subcommand(
      "adopt",
      "Write a patch made elsewhere (no extension block) again as ours, checked whole and "
      "resumable");
  app_->add_option("PROGRAM", programPath_, "the patch program or raw patch made elsewhere")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_option("OLD", oldPath_, "the file it was made for, as users have it")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_option("-o,--output", outPath_,
                   "the patch program (or raw patch) to write; - writes the raw patch to "
                   "standard output (with --raw)")
      ->required();
  app_->add_flag("-f,--force", force_,
                 "replace OUT when it exists (never when it is PROGRAM, OLD or the applier)");
  CLI::Option* applierOption =
      app_->add_option("--applier", applier_,
                       "another applier to put in front of the patch, as for create")
          ->check(CLI::ExistingFile);
  app_->add_option("--for", platform_,
                   "the platform whose applier goes in front of the patch, as for create: "
                   "windows (the default) or linux")
      ->check(CLI::IsMember({"windows", "linux"}))
      ->excludes(applierOption);
  app_->add_flag("--raw", raw_, "write the patch alone, header to footer, uncompressed");
  app_->add_flag("--plain", plain_, "carry the patch uncompressed after the applier")
      ->excludes("--raw");
  app_->add_option("--level", level_, "zstd level of the compressed program (default 19)")
      ->check(CLI::Range(1, MAX_COMPRESSION_LEVEL))
      ->excludes("--raw")
      ->excludes("--plain");
  app_->add_option("--temp-dir", tempDir_,
                   "the folder for the copy of OLD the patch is applied to (default: OUT's "
                   "folder; TMPDIR or /tmp with -o -); it needs room for OLD as the patch grows it")
      ->check(CLI::ExistingDirectory);
  app_->add_flag("-q,--quiet", quiet_, "no summary");
  app_->add_option("-j,--threads", threads_, "compression threads (default: every core)")
      ->check(CLI::NonNegativeNumber);
}

bool AdoptCommand::roomFor(const std::string& folder, int64_t need) const {
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0) return true;  // unknown: the copy will tell
  const int64_t free = int64_t(vfs.f_bavail) * int64_t(vfs.f_frsize);
  if (free >= need) return true;
  std::fprintf(stderr,
               "patchmaker: adopting needs %" PRId64
               " MiB free in %s for a copy of OLD as the "
               "patch makes it, and %" PRId64
               " MiB are free: free some room there or name a folder with more with --temp-dir; "
               "nothing written\n",
               (need + MiB - 1) / MiB, folder.c_str(), free / MiB);
  return false;
}

bool AdoptCommand::appliesToOld() const {
  PatchApplier trial;
  trial.setTargetPath(oldPath_.c_str());
  trial.setPatchPath(programPath_.c_str());
  trial.setDryRun(true);
  trial.run();
  switch (trial.outcome()) {
    case PatchApplier::Outcome::WOULD_APPLY:
      return true;
    case PatchApplier::Outcome::ALREADY_PATCHED:
      std::fprintf(stderr,
                   "patchmaker: %s does not apply to %s: that file is already patched by it (its "
                   "head checks all match); adopt needs the file as it was before the patch; "
                   "nothing written\n",
                   programPath_.c_str(), oldPath_.c_str());
      return false;
    case PatchApplier::Outcome::MISMATCH:
      std::fprintf(stderr,
                   "patchmaker: %s does not apply to %s: that is not the file it was made for "
                   "(its head checks would not match); nothing written\n",
                   programPath_.c_str(), oldPath_.c_str());
      return false;
    default:
      std::fprintf(stderr, "patchmaker: %s cannot be tried on %s: %s; nothing written\n",
                   programPath_.c_str(), oldPath_.c_str(), firstMessage(trial).c_str());
      return false;
  }
}

int AdoptCommand::run() {
  ApplierChoice applier;
  const int refused = admitPatchOutput(outPath_, raw_, force_, applier_, platform_,
                                       {{"PROGRAM", programPath_}, {"OLD", oldPath_}}, &applier);
  if (refused) return refused;
  const bool toStandardOutput = outPath_ == "-";

  // The patch as the applier reads it: well formed, and without the block.
  const char* program = programPath_.c_str();
  InspectReport report;
  if (!inspectPatch(program, CommandSink(), &report)) {
    std::fprintf(stderr, "patchmaker: %s: %s; nothing written\n", program,
                 formatProblem(report).c_str());
    return 1;
  }
  if (report.hasBlock) {
    std::fprintf(stderr,
                 "patchmaker: %s already carries the extension block: it is checked whole and "
                 "resumable as it is; nothing written\n",
                 program);
    return 1;
  }
  if (!appliesToOld()) return 1;

  // The new file, made by the applier itself from a copy of OLD.
  struct stat st;
  if (stat(oldPath_.c_str(), &st) != 0) {
    std::fprintf(stderr, "patchmaker: %s: %s; nothing written\n", oldPath_.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const int64_t oldLength = int64_t(st.st_size);
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string folder = !tempDir_.empty()   ? tempDir_
                             : !toStandardOutput ? dirOf(outPath_)
                             : tmpdir && *tmpdir ? tmpdir
                                                 : "/tmp";
  const int64_t need = std::max({oldLength, report.peakLength, report.targetLength});
  if (!roomFor(folder, need)) return 1;
  ScratchFolder scratch(folder);
  if (!scratch.ok()) {
    std::fprintf(stderr, "patchmaker: cannot make a temporary folder in %s: %s; nothing written\n",
                 folder.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string copy = scratch.file();
  if (!copyFile(oldPath_, copy, oldLength)) {
    std::fprintf(stderr, "patchmaker: cannot copy %s into %s: %s; nothing written\n",
                 oldPath_.c_str(), folder.c_str(), std::strerror(errno));
    return 1;
  }
  PatchExtension ext;
  std::string error;
  if (!describeFile(copy.c_str(), oldLength, &ext.oldFile, &error)) {
    std::fprintf(stderr, "patchmaker: %s; nothing written\n", error.c_str());
    return 1;
  }
  PatchApplier applying;
  applying.setTargetPath(copy.c_str());
  applying.setPatchPath(program);
  if (!applying.run() || applying.outcome() != PatchApplier::Outcome::APPLIED) {
    std::fprintf(stderr,
                 "patchmaker: applying %s to a copy of %s in %s failed: %s; nothing written\n",
                 program, oldPath_.c_str(), folder.c_str(), firstMessage(applying).c_str());
    return 1;
  }
  if (stat(copy.c_str(), &st) != 0 ||
      !describeFile(copy.c_str(), int64_t(st.st_size), &ext.newFile, &error)) {
    std::fprintf(stderr, "patchmaker: %s; nothing written\n",
                 error.empty() ? std::strerror(errno) : error.c_str());
    return 1;
  }

  // The same commands again, read as the applier read them, now with the block.
  SystemError unused;
  std::unique_ptr<File> source = platformEnv().open(program, "rb", &unused);
  PatchLocation where;
  PatchHeader header;
  PatchContainer container;
  if (!source || locatePatch(&source, &where, &header, &container) != LocateStatus::LOCATED) {
    std::fprintf(stderr, "patchmaker: %s: the patch could not be read again; nothing written\n",
                 program);
    return 1;
  }
  AdoptedPatch adopted(*source, where, report.endAt, ext);
  CompressOptions co;
  CompressStats packed;
  const bool compress = !raw_ && !plain_;
  bool ok;
  if (toStandardOutput) {
    ok = writePatchTo(STDOUT_FILENO, adopted, &error);
  } else {
    if (compress) {
      co.level = level_;
      co.threads = threads_;
      co.memoryLimit = residentBytes() + COMPRESS_MEMORY_MARGIN;
      co.rawLength = adopted.length();
    }
    OutputOptions oo;
    oo.applier = raw_ ? nullptr : &applier.bytes;
    oo.compress = compress ? &co : nullptr;
    oo.replace = force_;
    ok = writePatchOutput(outPath_.c_str(), adopted, oo, &packed, &error);
  }
  if (!ok) {
    std::fprintf(stderr, "patchmaker: %s\n", error.c_str());
    return 1;
  }
  if (quiet_) return 0;
  FILE* summary = toStandardOutput ? stderr : stdout;
  std::fprintf(summary,
               "%s: the patch of %s with the extension block, %" PRIu64
               " bytes%s%s%s: for %s "
               "(%" PRId64 " bytes), making a file of %" PRId64 " bytes\n",
               toStandardOutput ? "standard output" : outPath_.c_str(), program, adopted.length(),
               raw_ ? "" : " after ", raw_ ? "" : applier.path.c_str(), applier.chosen.c_str(),
               oldPath_.c_str(), ext.oldFile.length, ext.newFile.length);
  if (compress) printCompressed(summary, outPath_, level_, packed);
  return 0;
}

}  // namespace

std::unique_ptr<Subcommand> addAdoptCommand(CLI::App& parent) {
  return std::make_unique<AdoptCommand>(parent);
}

}  // namespace selfpatch

// `patchmaker create`: diffs OLD and NEW into a plan, and writes it as a patch program (an
// applier with the patch behind it, compressed unless told otherwise) or as a raw patch.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "maker/cli/output_checks.h"
#include "maker/cli/progress.h"
#include "maker/cli/subcommand.h"
#include "maker/diff/mapped_file.h"
#include "maker/diff/matcher.h"
#include "maker/diff/planner.h"
#include "maker/emit/appliers.h"
#include "maker/emit/compress.h"
#include "maker/emit/output.h"

namespace selfpatch {

namespace {

// What the maker may hold beyond the size of OLD.
constexpr int64_t MAKER_MEMORY_MARGIN = 256000000;

class CreateCommand final : public Subcommand {
 public:
  explicit CreateCommand(CLI::App& parent);
  int run() override;

 private:
  std::string oldPath_, newPath_, outPath_, applier_;
  std::string platform_ = "windows";
  std::string format_ = "1.1";
  bool raw_ = false, plain_ = false, quiet_ = false, force_ = false;
  int threads_ = 0, level_ = DEFAULT_COMPRESSION_LEVEL;
};

CreateCommand::CreateCommand(CLI::App& parent) {
  app_ = parent.add_subcommand("create", "Make OUT from OLD and NEW");
  app_->add_option("OLD", oldPath_, "the file as users have it")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_option("NEW", newPath_, "the file as it must become")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_option("-o,--output", outPath_,
                   "the patch program (or raw patch) to write; - writes the raw patch to "
                   "standard output (with --raw)")
      ->required();
  app_->add_flag("-f,--force", force_,
                 "replace OUT when it exists (never when it is OLD, NEW or the applier)");
  CLI::Option* applierOption =
      app_->add_option(
              "--applier", applier_,
              "another applier to put in front of the patch: a selfpatch or selfpatch.exe of "
              "this project (it carries the applier mark) with no patch behind it")
          ->check(CLI::ExistingFile);
  app_->add_option("--for", platform_,
                   "the platform whose applier goes in front of the patch: windows (the default, "
                   "selfpatch.exe) or linux (selfpatch); looked for beside patchmaker and in the "
                   "build tree it comes from")
      ->check(CLI::IsMember({"windows", "linux"}))
      ->excludes(applierOption);
  app_->add_flag("--raw", raw_, "write the patch alone, header to footer, uncompressed");
  app_->add_flag("--plain", plain_, "carry the patch uncompressed after the applier")
      ->excludes("--raw");
  app_->add_option("--level", level_,
                   "zstd level of the compressed program (default 19, the strongest within the "
                   "4 MiB window the applier decodes with)")
      ->check(CLI::Range(1, MAX_COMPRESSION_LEVEL))
      ->excludes("--raw")
      ->excludes("--plain");
  app_->add_option("--format", format_,
                   "the patch format: 1.1 (the default) sends near matches as copies with "
                   "differences, which only appliers of 1.1.0 read; 1.0 uses the commands every "
                   "applier reads (Check, Move, Fill, Resize, Write)")
      ->check(CLI::IsMember({"1.0", "1.1"}));
  app_->add_flag("-q,--quiet", quiet_, "no progress and no summary");
  app_->add_option("-j,--threads", threads_, "worker threads (default: every core)")
      ->check(CLI::NonNegativeNumber);
}

int CreateCommand::run() {
  // Nothing is read or written before the output is known not to be one of the inputs.
  ApplierChoice applier;
  const int refused = admitPatchOutput(outPath_, raw_, force_, applier_, platform_,
                                       {{"OLD", oldPath_}, {"NEW", newPath_}}, &applier);
  if (refused) return refused;
  const bool toStandardOutput = outPath_ == "-";
  std::string error;
  MappedFile oldFile, newFile;
  if (!oldFile.open(oldPath_.c_str(), &error) || !newFile.open(newPath_.c_str(), &error)) {
    std::fprintf(stderr, "patchmaker: %s\n", error.c_str());
    return 1;
  }
  ByteView old = oldFile.view(), neu = newFile.view();
  Progress progress(!quiet_, neu.size);
  MatchOptions mo;
  mo.threads = threads_;
  mo.progress = progress.counter();
  std::vector<Segment> segments;
  progress.phase("matching");
  if (!findSegments(old, neu, mo, &segments)) {
    progress.stop();
    std::fprintf(stderr, "patchmaker: out of memory for the index of %s\n", oldPath_.c_str());
    return 1;
  }
  Plan plan;
  PlanOptions po;
  po.threads = threads_;
  po.diffs = format_ == "1.1";
  progress.phase("planning");
  makePlan(old, neu, std::move(segments), po, &plan);
  // The old and the new file whole, for the applier's checks before and after the change.
  progress.phase("hashing");
  PatchExtension ext;
  if (!describeFiles(oldPath_.c_str(), old.size, newPath_.c_str(), neu.size, &ext, &error)) {
    progress.stop();
    std::fprintf(stderr, "patchmaker: %s\n", error.c_str());
    return 1;
  }
  EncodeStats stats;
  // A patch program carries its patch compressed unless asked otherwise; the compression's
  // workers share the maker's memory bound, OLD + 256 MB.
  CompressOptions co;
  CompressStats packed;
  const bool compress = !raw_ && !plain_;
  if (compress) {
    co.level = level_;
    co.threads = threads_;
    co.memoryLimit = old.size + MAKER_MEMORY_MARGIN;
    co.memoryReserved = std::min(ENCODE_MAPPED_MOST, old.size + neu.size);
    co.progress = progress.counter();
    // OLD is read again only for the Diffs' differences, and NEW for them and the literals:
    // their pages make room for compression workers.
    old.release(0, old.size);
    neu.release(0, neu.size);
    EncodeStats measured;
    encodePatch(plan, neu, nullptr, &measured, &ext);
    co.rawLength = measured.length;
    progress.counted("compressing", int64_t(measured.length));
  } else {
    progress.phase("writing");
  }
  bool ok;
  if (toStandardOutput) {
    ok = writeRawPatch(STDOUT_FILENO, plan, neu, &ext, &stats, &error);
  } else {
    OutputOptions oo;
    oo.applier = raw_ ? nullptr : &applier.bytes;
    oo.ext = &ext;
    oo.compress = compress ? &co : nullptr;
    oo.replace = force_;
    ok = writeOutput(outPath_.c_str(), plan, neu, oo, &stats, &packed, &error);
  }
  progress.stop();
  if (!ok) {
    std::fprintf(stderr, "patchmaker: %s\n", error.c_str());
    return 1;
  }
  if (quiet_) return 0;
  // With the patch on standard output, the summary goes beside it to standard error.
  FILE* summary = toStandardOutput ? stderr : stdout;
  const char* name = toStandardOutput ? "standard output" : outPath_.c_str();
  if (plan.identical()) {
    std::fprintf(
        summary,
        "%s and %s are identical: the patch holds only header, End, the extension block and "
        "footer\n",
        oldPath_.c_str(), newPath_.c_str());
  }
  uint64_t writes = 0;
  for (uint64_t w : stats.writes) writes += w;
  // Diffs only where there are some: the line of a 1.0.0 patch stays as it was.
  const std::string diffs = stats.commands[CMD_DIFF] == 0
                                ? std::string()
                                : std::to_string(stats.commands[CMD_DIFF]) + " diffs (" +
                                      std::to_string(stats.diffBytes) + " bytes), ";
  std::fprintf(summary,
               "%s: patch of %" PRIu64 " bytes%s%s%s: %zu checks, %" PRIu64 " moves (%" PRIu64
               " bytes), %s%" PRIu64 " fills, %" PRIu64 " writes (%" PRIu64 " bytes)\n",
               name, stats.length, raw_ ? "" : " after ", raw_ ? "" : applier.path.c_str(),
               applier.chosen.c_str(), plan.checks.size(), stats.commands[CMD_MOVE],
               stats.movedBytes, diffs.c_str(), stats.commands[CMD_FILL], writes,
               stats.literalBytes);
  if (compress) printCompressed(stdout, outPath_, level_, packed);
  return 0;
}

}  // namespace

std::unique_ptr<Subcommand> addCreateCommand(CLI::App& parent) {
  return std::make_unique<CreateCommand>(parent);
}

}  // namespace selfpatch

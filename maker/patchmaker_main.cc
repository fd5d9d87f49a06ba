// patchmaker: makes a self-applying patch program from two versions of a file, and tells what a
// patch holds and whether it applies to a given file.
#include <CLI/CLI.hpp>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/platform.h"
#include "engine/patch_applier.h"
#include "maker/emit/appliers.h"
#include "maker/emit/compress.h"
#include "maker/inspect/inspect_format.h"
#include "maker/diff/mapped_file.h"
#include "maker/diff/matcher.h"
#include "maker/emit/output.h"
#include "maker/diff/planner.h"
#include "maker/progress.h"
#include "maker/sign_command.h"

using namespace selfpatch;

namespace {

// What the maker may hold beyond the size of OLD.
constexpr int64_t MAKER_MEMORY_MARGIN = 256000000;

// Matches, plans, hashes, then encodes and writes, each step using the results of those before it.
// Returns 0, or 1 after a message on stderr. applier is taken by value because it is filled in
// below when the user named none.
int runCreate(const std::string& oldPath, const std::string& newPath, const std::string& outPath,
              std::string applier, ApplierPlatform platform, bool raw, bool plain, int level,
              bool quiet, int threads) {
  // The views made from these mappings are used until the output is written, so both files have to
  // stay open for the whole function.
  MappedFile oldFile, newFile;
  std::string error;
  if (!oldFile.open(oldPath.c_str(), &error) || !newFile.open(newPath.c_str(), &error)) {
    std::fprintf(stderr, "patchmaker: %s\n", error.c_str());
    return 1;
  }
  // Which applier it is goes into the summary when patchmaker chose it.
  std::string chosen;
  // A raw patch needs no applier, and one named by the user is taken as it is. In both cases
  // chosen stays empty and the summary names no platform.
  if (!raw && applier.empty()) {
    ApplierSearch search = findApplier(platform, ownExecutablePath());
    if (search.found.empty()) {
      std::fprintf(stderr, "patchmaker: %s\n", applierMissingMessage(platform, search).c_str());
      return 1;
    }
    applier = search.found;
    chosen = std::string(" (the ") + platformName(platform) + " applier)";
  }
  ByteView old{oldFile.data(), oldFile.size(), true}, neu{newFile.data(), newFile.size(), true};
  Progress progress(!quiet, neu.size);
  MatchOptions mo;
  mo.threads = threads;
  mo.progress = progress.counter();
  std::vector<Segment> segments;
  progress.phase("matching");
  // From here on, each way out stops the progress display before it prints anything.
  if (!findSegments(old, neu, mo, &segments)) {
    progress.stop();
    std::fprintf(stderr, "patchmaker: out of memory for the index of %s\n", oldPath.c_str());
    return 1;
  }
  Plan plan;
  PlanOptions po;
  po.threads = threads;
  progress.phase("planning");
  // The segments are handed over to the planner and must not be used after this call.
  makePlan(old, neu, std::move(segments), po, &plan);
  // The old and the new file whole, for the applier's checks before and after the change.
  progress.phase("hashing");
  PatchExtension ext;
  // ext has to be complete before the encoding below, because it is passed to both the measuring
  // run and the real one.
  if (!describeFiles(oldPath.c_str(), old.size, newPath.c_str(), neu.size, &ext, &error)) {
    progress.stop();
    std::fprintf(stderr, "patchmaker: %s\n", error.c_str());
    return 1;
  }
  EncodeStats stats;
  // A patch program carries its patch compressed unless asked otherwise; the compression's
  // workers share the maker's memory bound, OLD + 256 MB.
  CompressOptions co;
  CompressStats packed;
  const bool compress = !raw && !plain;
  if (compress) {
    co.level = level;
    co.threads = threads;
    // For an OLD of 1,000,000,000 bytes the limit comes to 1,256,000,000.
    co.memoryLimit = old.size + MAKER_MEMORY_MARGIN;
    co.progress = progress.counter();
    // OLD is not read again: its pages make room for compression workers.
    old.release(0, old.size);
    EncodeStats measured;
    // Encodes once without an output, just to learn the raw length, which the compressor's options
    // and the progress total need before any compressing starts. The plan, NEW and extension must
    // be the ones given to writeOutput, or the length would not match what is compressed.
    encodePatch(plan, neu, nullptr, &measured, &ext);
    co.rawLength = measured.length;
    progress.counted("compressing", int64_t(measured.length));
  } else {
    progress.phase("writing");
  }
  // Null pointers choose the form of the output: no applier path for a raw patch, and no options
  // for an uncompressed one. packed is of use only when options were passed.
  bool ok = writeOutput(outPath.c_str(), raw ? nullptr : applier.c_str(), plan, neu, &stats, &error,
                        &ext, compress ? &co : nullptr, &packed);
  progress.stop();
  if (!ok) {
    std::fprintf(stderr, "patchmaker: %s\n", error.c_str());
    return 1;
  }
  if (!quiet) {
    // This line comes in addition to the usual summary, not instead of it.
    if (plan.identical()) {
      std::printf(
          "%s and %s are identical: the patch holds only header, End, the extension block and "
          "footer\n",
          oldPath.c_str(), newPath.c_str());
    }
    uint64_t writes = 0;
    for (uint64_t w : stats.writes) writes += w;
    // The three strings after the length are all empty for a raw patch. Otherwise they read "
    // after ", the applier's path and, if it was searched for, its platform. The compressed size
    // has its own line below.
    std::printf("%s: patch of %" PRIu64 " bytes%s%s%s: %zu checks, %" PRIu64 " moves (%" PRIu64
                " bytes), %" PRIu64 " fills, %" PRIu64 " writes (%" PRIu64 " bytes)\n",
                outPath.c_str(), stats.length, raw ? "" : " after ", raw ? "" : applier.c_str(),
                chosen.c_str(), plan.checks.size(), stats.commands[2], stats.movedBytes,
                stats.commands[3], writes, stats.literalBytes);
    if (compress) {
      std::printf("%s: compressed at level %d to %" PRIu64 " bytes (%" PRIu64
                  " frames, %d workers)\n",
                  outPath.c_str(), level, packed.containerLength, packed.frames, packed.workers);
    }
  }
  return 0;
}

// Returns 0 for a patch that was read without a problem and 1 otherwise. With json set, a failure
// is reported as a JSON object on stdout, so a script has something to parse in both cases.
int runInspect(const std::string& path, bool commands, bool json) {
  // A first pass for the summary, a second one that streams the commands: the summary comes
  // first in the output and a patch may hold millions of commands.
  InspectReport report;
  bool ok = inspectPatch(path.c_str(), CommandSink(), &report);
  if (json) {
    // The list is opened only for a good patch, because the report of a bad one is already a
    // closed object to which nothing may be added.
    bool list = commands && ok;
    std::fputs(formatReportJson(path.c_str(), report, list).c_str(), stdout);
    if (list) {
      bool first = true;
      InspectReport again;
      inspectPatch(
          path.c_str(),
          [&](const InspectedCommand& c) {
            // The separator is written before each command but the first, so the last has no
            // trailing comma and a patch without commands gives an empty array.
            if (!first) std::fputc(',', stdout);
            first = false;
            std::fputs(formatCommandJson(c).c_str(), stdout);
          },
          &again);
      // Closes the array and the outer object that formatReportJson left open.
      std::fputs("]}\n", stdout);
    }
    return ok ? 0 : 1;
  }
  // With no start, no version and no offset of the problem, there is nothing worth a summary, so
  // only the error is printed. In other failures the report goes to stdout first, showing how far
  // the reading got, and the error follows on stderr.
  if (!ok && report.patchStart == 0 && report.major == 0 && report.problemAt < 0) {
    std::fprintf(stderr, "patchmaker: %s: %s\n", path.c_str(), report.problem.c_str());
    return 1;
  }
  std::fputs(formatReport(path.c_str(), report).c_str(), stdout);
  if (!ok) {
    if (report.problemAt >= 0) {
      std::fprintf(stderr, "patchmaker: %s: %s at offset %" PRId64 "\n", path.c_str(),
                   report.problem.c_str(), report.problemAt);
    } else {
      std::fprintf(stderr, "patchmaker: %s: %s\n", path.c_str(), report.problem.c_str());
    }
    return 1;
  }
  if (commands) {
    InspectReport again;
    inspectPatch(
        path.c_str(),
        [](const InspectedCommand& c) { std::fputs(formatCommand(c).c_str(), stdout); }, &again);
  }
  return 0;
}

// Lets the applier itself judge the pair of files in a dry run, then prints its messages, the kind
// of patch and a one-line verdict. Returns 0 when the patch applies or has been applied already,
// and 1 for each refusal.
int runVerify(const std::string& patch, const std::string& target) {
  PatchApplier applier;
  applier.setTargetPath(target.c_str());
  applier.setPatchPath(patch.c_str());
  // Has to be set before run(), since the command promises to leave TARGET unchanged.
  applier.setDryRun(true);
  applier.run();
  // Written by size, so a message does not have to end in a NUL.
  for (const Message& m : applier.messages()) std::fwrite(m.data(), 1, m.size(), stdout);
  // If a file could not be opened, the container may never have been read, so its description is
  // left out.
  if (applier.outcome() != PatchApplier::Outcome::OPEN_FAILED) {
    std::fputs(formatContainer(applier.container()).c_str(), stdout);
  }
  const char* verdict = nullptr;
  // Starts as failure, so an outcome has to be named below to count as success. One that has no
  // case ends in the default branch and is refused.
  int code = 1;
  switch (applier.outcome()) {
    case PatchApplier::Outcome::WOULD_APPLY:
      verdict = "the patch applies";
      code = 0;
      break;
    case PatchApplier::Outcome::ALREADY_PATCHED:
      verdict = "already patched";
      code = 0;
      break;
    case PatchApplier::Outcome::MISMATCH:
      verdict = "refused: does not match this patch";
      break;
    case PatchApplier::Outcome::DAMAGED:
    case PatchApplier::Outcome::UNKNOWN_COMMAND:
      verdict = "refused: damaged patch";
      break;
    case PatchApplier::Outcome::UNSUPPORTED:
      verdict = "refused: not a supported patch";
      break;
    case PatchApplier::Outcome::OPEN_FAILED:
      verdict = "refused: a file cannot be opened";
      break;
    case PatchApplier::Outcome::OUT_OF_MEMORY:
      verdict = "refused: out of memory";
      break;
    default:
      verdict = "refused: a file cannot be read";
      break;
  }
  std::printf("%s: %s\n", target.c_str(), verdict);
  return code;
}

}  // namespace

// Declares the four subcommands, parses the command line and runs the chosen one. The exit code is
// 2 for a wrong command line; otherwise it is what the subcommand returns, or 0 after help or
// version.
int main(int argc, char** argv) {
  CLI::App app{"patchmaker: makes self-applying patches and looks into them"};
  // Exactly one subcommand must be given. The last return of main relies on this.
  app.require_subcommand(1);
  // The two strings are joined as adjacent literals, so PATCHMAKER_VERSION has to be defined as a
  // quoted string.
  app.set_version_flag("--version", "patchmaker " PATCHMAKER_VERSION);

  // CLI11 keeps references to these variables and fills them during parse, so they must live until
  // then. What they hold beforehand is the default for an option that is not given.
  std::string oldPath, newPath, outPath, applier;
  bool raw = false, plain = false, quiet = false;
  int threads = 0, level = DEFAULT_COMPRESSION_LEVEL;
  CLI::App* create = app.add_subcommand("create", "Make OUT from OLD and NEW");
  create->add_option("OLD", oldPath, "the file as users have it")
      ->required()
      ->check(CLI::ExistingFile);
  create->add_option("NEW", newPath, "the file as it must become")
      ->required()
      ->check(CLI::ExistingFile);
  create->add_option("-o,--output", outPath, "the patch program (or raw patch) to write")
      ->required();
  std::string platform = "windows";
  CLI::Option* applierOption =
      create
          ->add_option("--applier", applier,
                       "any other applier executable to put in front of the patch")
          ->check(CLI::ExistingFile);
  create
      ->add_option("--for", platform,
                   "the platform whose applier goes in front of the patch: windows (the default, "
                   "selfpatch.exe) or linux (selfpatch); looked for beside patchmaker and in the "
                   "build tree it comes from")
      ->check(CLI::IsMember({"windows", "linux"}))
      ->excludes(applierOption);
  create->add_flag("--raw", raw, "write the patch alone, header to footer, uncompressed");
  // excludes looks the other option up by name, so --raw has to be registered before this line,
  // and both flags before --level.
  create->add_flag("--plain", plain, "carry the patch uncompressed after the applier")
      ->excludes("--raw");
  // Only a level actually given on the command line conflicts with --raw or --plain; the default
  // value does not.
  create
      ->add_option("--level", level,
                   "zstd level of the compressed program (default 19, the strongest within the "
                   "4 MiB window the applier decodes with)")
      ->check(CLI::Range(1, MAX_COMPRESSION_LEVEL))
      ->excludes("--raw")
      ->excludes("--plain");
  create->add_flag("-q,--quiet", quiet, "no progress and no summary");
  create->add_option("-j,--threads", threads, "worker threads (default: every core)")
      ->check(CLI::NonNegativeNumber);

  std::string inspectPath;
  bool listCommands = false, json = false;
  CLI::App* inspect = app.add_subcommand("inspect", "Tell what a patch program or raw patch holds");
  inspect->add_option("FILE", inspectPath, "patch program or raw patch")
      ->required()
      ->check(CLI::ExistingFile);
  inspect->add_flag("--commands", listCommands, "list every command with its target position");
  inspect->add_flag("--json", json, "machine-readable output");

  std::string verifyPatch, verifyTarget;
  CLI::App* verify = app.add_subcommand(
      "verify", "Tell, without changing TARGET, whether the patch applies to it");
  verify->add_option("FILE", verifyPatch, "patch program or raw patch")
      ->required()
      ->check(CLI::ExistingFile);
  verify->add_option("TARGET", verifyTarget, "the file to patch")
      ->required()
      ->check(CLI::ExistingFile);

  // The options write straight into the request. The description and the time-stamping server are
  // optional and keep their initial values when left out.
  SignRequest sign;
  CLI::App* signCommand = app.add_subcommand(
      "sign", "Sign a Windows patch program in place (Authenticode, through osslsigncode)");
  signCommand->add_option("PROGRAM", sign.program, "the patch program")
      ->required()
      ->check(CLI::ExistingFile);
  signCommand->add_option("--cert", sign.cert, "certificate, PEM or DER, with its chain")
      ->required()
      ->check(CLI::ExistingFile);
  signCommand->add_option("--key", sign.key, "its private key, PEM or DER")
      ->required()
      ->check(CLI::ExistingFile);
  signCommand->add_option("--name", sign.name, "description Windows shows for the program");
  signCommand->add_option("--timestamp", sign.timestamp, "RFC 3161 time-stamping server URL");

  // CLI11 also leaves parse by an exception for --help and --version; app.exit prints the fitting
  // text and returns zero for those.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version end the run well; a wrong command line is a usage error, exit 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (signCommand->parsed()) return runSign(sign);

  if (create->parsed()) {
    // The check on --for lets only the two names through, so anything but "linux" is "windows"
    // here.
    ApplierPlatform target =
        platform == "linux" ? ApplierPlatform::LINUX : ApplierPlatform::WINDOWS;
    return runCreate(oldPath, newPath, outPath, applier, target, raw, plain, level, quiet, threads);
  }
  if (inspect->parsed()) return runInspect(inspectPath, listCommands, json);
  // One subcommand was required and the other three have been ruled out, so this is verify.
  return runVerify(verifyPatch, verifyTarget);
}

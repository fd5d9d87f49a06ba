// patchmaker: makes a self-applying patch program from two versions of a file, and tells what a
// patch holds and whether it applies to a given file.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "engine/patch_applier.h"
#include "maker/compress.h"
#include "maker/inspect.h"
#include "maker/mapped_file.h"
#include "maker/matcher.h"
#include "maker/output.h"
#include "maker/planner.h"

using namespace selfpatch;

namespace {

// What the maker may hold beyond the size of OLD.
constexpr int64_t MAKER_MEMORY_MARGIN = 256000000;

std::string dirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string selfDir() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return dirOf(buf);
}

bool isFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The Windows applier when it has been built, else the native one of the build tree this
// program comes from.
std::string defaultApplier() {
  std::string here = selfDir();
  const std::string candidates[] = {
      std::string(SELFPATCH_SOURCE_DIR) + "/build-win32/selfpatch.exe",
      here + "/../../build-win32/selfpatch.exe",
      here + "/../selfpatch",
      here + "/selfpatch",
      std::string(SELFPATCH_BINARY_DIR) + "/selfpatch",
  };
  for (const std::string& c : candidates)
    if (isFile(c)) return c;
  return "";
}

// A status line on standard error while create runs, shown only on a terminal and only once
// the run has taken more than a second.
class Progress {
 public:
  Progress(bool enabled, int64_t total) : total_(total) {
    if (enabled && isatty(STDERR_FILENO)) thread_ = std::thread([this] { loop(); });
  }
  ~Progress() { stop(); }

  std::atomic<int64_t>* counter() { return &done_; }
  void phase(const char* name) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = name;
  }
  // A phase with a count of its own: done from 0 to total, the rate measured from now.
  void counted(const char* name, int64_t total) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = name;
    total_ = total;
    done_ = 0;
    start_ = std::chrono::steady_clock::now();
    counted_ = true;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    const auto first = start_;
    while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopped_; })) {
      auto now = std::chrono::steady_clock::now();
      if (now - first < std::chrono::seconds(1)) continue;
      double secs = std::chrono::duration<double>(now - start_).count();
      int64_t done = done_.load();
      double rate = secs > 0 ? done / secs : 0;
      double left = rate > 0 ? (total_ - done) / rate : 0;
      if (done < total_ || counted_) {
        std::fprintf(stderr, "\r\033[K%s: %.1f of %.1f MiB, %.1f MiB/s, %.0f s left", phase_,
                     done / 1048576.0, total_ / 1048576.0, rate / 1048576.0, left);
      } else {  // planning and writing are short and have no count of their own
        std::fprintf(stderr, "\r\033[K%s: %.1f MiB matched, %.0f s so far", phase_,
                     total_ / 1048576.0, secs);
      }
      std::fflush(stderr);
      shown_ = true;
    }
  }

  int64_t total_;
  std::atomic<int64_t> done_{0};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const char* phase_ = "indexing";
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false, shown_ = false, counted_ = false;
  std::thread thread_;
};

int runCreate(const std::string& oldPath, const std::string& newPath, const std::string& outPath,
              std::string applier, bool raw, bool plain, int level, bool quiet, int threads) {
  MappedFile oldFile, newFile;
  std::string error;
  if (!oldFile.open(oldPath.c_str(), &error) || !newFile.open(newPath.c_str(), &error)) {
    std::fprintf(stderr, "patchmaker: %s\n", error.c_str());
    return 1;
  }
  if (!raw) {
    if (applier.empty()) applier = defaultApplier();
    if (applier.empty()) {
      std::fprintf(stderr,
                   "patchmaker: no applier found next to patchmaker; name one with --applier or "
                   "write the patch alone with --raw\n");
      return 1;
    }
  }
  ByteView old{oldFile.data(), oldFile.size(), true}, neu{newFile.data(), newFile.size(), true};
  Progress progress(!quiet, neu.size);
  MatchOptions mo;
  mo.threads = threads;
  mo.progress = progress.counter();
  std::vector<Segment> segments;
  progress.phase("matching");
  if (!findSegments(old, neu, mo, &segments)) {
    progress.stop();
    std::fprintf(stderr, "patchmaker: out of memory for the index of %s\n", oldPath.c_str());
    return 1;
  }
  Plan plan;
  PlanOptions po;
  po.threads = threads;
  progress.phase("planning");
  makePlan(old, neu, std::move(segments), po, &plan);
  EncodeStats stats;
  // A patch program carries its patch compressed unless asked otherwise; the compression's
  // workers share the maker's memory bound, OLD + 256 MB.
  CompressOptions co;
  CompressStats packed;
  const bool compress = !raw && !plain;
  if (compress) {
    co.level = level;
    co.threads = threads;
    co.memoryLimit = old.size + MAKER_MEMORY_MARGIN;
    co.progress = progress.counter();
    // OLD is not read again: its pages make room for compression workers.
    old.release(0, old.size);
    EncodeStats measured;
    encodePatch(plan, neu, nullptr, &measured);
    co.rawLength = measured.length;
    progress.counted("compressing", int64_t(measured.length));
  } else {
    progress.phase("writing");
  }
  bool ok = writeOutput(outPath.c_str(), raw ? nullptr : applier.c_str(), plan, neu, &stats, &error,
                        compress ? &co : nullptr, &packed);
  progress.stop();
  if (!ok) {
    std::fprintf(stderr, "patchmaker: %s\n", error.c_str());
    return 1;
  }
  if (!quiet) {
    if (plan.identical()) {
      std::printf("%s and %s are identical: the patch holds only header, End and footer\n",
                  oldPath.c_str(), newPath.c_str());
    }
    uint64_t writes = 0;
    for (uint64_t w : stats.writes) writes += w;
    std::printf("%s: patch of %" PRIu64 " bytes%s%s: %zu checks, %" PRIu64 " moves (%" PRIu64
                " bytes), %" PRIu64 " fills, %" PRIu64 " writes (%" PRIu64 " bytes)\n",
                outPath.c_str(), stats.length, raw ? "" : " after ", raw ? "" : applier.c_str(),
                plan.checks.size(), stats.commands[2], stats.movedBytes, stats.commands[3], writes,
                stats.literalBytes);
    if (compress) {
      std::printf("%s: compressed at level %d to %" PRIu64 " bytes (%" PRIu64
                  " frames, %d workers)\n",
                  outPath.c_str(), level, packed.containerLength, packed.frames, packed.workers);
    }
  }
  return 0;
}

int runInspect(const std::string& path, bool commands, bool json) {
  // A first pass for the summary, a second one that streams the commands: the summary comes
  // first in the output and a patch may hold millions of commands.
  InspectReport report;
  bool ok = inspectPatch(path.c_str(), CommandSink(), &report);
  if (json) {
    bool list = commands && ok;
    std::fputs(formatReportJson(path.c_str(), report, list).c_str(), stdout);
    if (list) {
      bool first = true;
      InspectReport again;
      inspectPatch(
          path.c_str(),
          [&](const InspectedCommand& c) {
            if (!first) std::fputc(',', stdout);
            first = false;
            std::fputs(formatCommandJson(c).c_str(), stdout);
          },
          &again);
      std::fputs("]}\n", stdout);
    }
    return ok ? 0 : 1;
  }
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

int runVerify(const std::string& patch, const std::string& target) {
  PatchApplier applier;
  applier.setTargetPath(target.c_str());
  applier.setPatchPath(patch.c_str());
  applier.setDryRun(true);
  applier.run();
  std::fflush(stdout);
  if (applier.outcome() != PatchApplier::Outcome::OPEN_FAILED) {
    std::fputs(formatContainer(applier.container()).c_str(), stdout);
  }
  const char* verdict = nullptr;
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

int main(int argc, char** argv) {
  CLI::App app{"patchmaker: makes self-applying patches and looks into them"};
  app.require_subcommand(1);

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
  create->add_option("--applier", applier, "applier executable to put in front of the patch")
      ->check(CLI::ExistingFile);
  create->add_flag("--raw", raw, "write the patch alone, header to footer, uncompressed");
  create->add_flag("--plain", plain, "carry the patch uncompressed after the applier")
      ->excludes("--raw");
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

  CLI11_PARSE(app, argc, argv);

  if (create->parsed())
    return runCreate(oldPath, newPath, outPath, applier, raw, plain, level, quiet, threads);
  if (inspect->parsed()) return runInspect(inspectPath, listCommands, json);
  return runVerify(verifyPatch, verifyTarget);
}

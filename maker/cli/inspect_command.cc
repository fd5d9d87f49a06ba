// `patchmaker inspect`: tells what a patch program or raw patch holds, as text or JSON: its
// commands summed up (or every one when asked) and what its extension block says of the old
// and the new file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "maker/cli/subcommand.h"
#include "maker/inspect/inspect.h"
#include "maker/inspect/inspect_format.h"

namespace selfpatch {

namespace {

class InspectCommand final : public Subcommand {
 public:
  explicit InspectCommand(CLI::App& parent);
  int run() override;

 private:
  std::string path_;
  bool commands_ = false, json_ = false, pieces_ = false;
};

InspectCommand::InspectCommand(CLI::App& parent) {
  app_ = parent.add_subcommand("inspect", "Tell what a patch program or raw patch holds");
  app_->add_option("FILE", path_, "patch program or raw patch")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_flag("--commands", commands_, "list every command with its target position");
  app_->add_flag("--pieces", pieces_,
                 "the digest of every piece of the old and the new file (default: the first and "
                 "the last)");
  app_->add_flag("--json", json_, "machine-readable output");
}

int InspectCommand::run() {
  const char* path = path_.c_str();
  // A first pass for the summary, a second one that streams the commands: the summary comes
  // first in the output and a patch may hold millions of commands.
  InspectReport report;
  bool ok = inspectPatch(path, CommandSink(), &report);
  if (json_) {
    bool list = commands_ && ok;
    std::fputs(formatReportJson(path, report, list, pieces_).c_str(), stdout);
    if (list) {
      bool first = true;
      InspectReport again;
      inspectPatch(
          path,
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
    std::fprintf(stderr, "patchmaker: %s: %s\n", path, report.problem.c_str());
    return 1;
  }
  std::fputs(formatReport(path, report, pieces_).c_str(), stdout);
  if (!ok) {
    std::fprintf(stderr, "patchmaker: %s: %s\n", path, formatProblem(report).c_str());
    return 1;
  }
  if (commands_) {
    InspectReport again;
    inspectPatch(
        path, [](const InspectedCommand& c) { std::fputs(formatCommand(c).c_str(), stdout); },
        &again);
  }
  return 0;
}

}  // namespace

std::unique_ptr<Subcommand> addInspectCommand(CLI::App& parent) {
  return std::make_unique<InspectCommand>(parent);
}

}  // namespace selfpatch

// `patchmaker verify`: runs the engine's applier on TARGET without writing, and says whether the
// patch would apply to it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "engine/patch_applier.h"
#include "maker/cli/subcommand.h"
#include "maker/inspect/inspect_format.h"

namespace selfpatch {

namespace {

class VerifyCommand final : public Subcommand {
 public:
  explicit VerifyCommand(CLI::App& parent);
  int run() override;

 private:
  std::string patch_, target_;
};

VerifyCommand::VerifyCommand(CLI::App& parent) {
  app_ = parent.add_subcommand("verify",
                               "Tell, without changing TARGET, whether the patch applies to it");
  app_->add_option("FILE", patch_, "patch program or raw patch")
      ->required()
      ->check(CLI::ExistingFile);
  app_->add_option("TARGET", target_, "the file to patch")->required()->check(CLI::ExistingFile);
}

int VerifyCommand::run() {
  PatchApplier applier;
  applier.setTargetPath(target_.c_str());
  applier.setPatchPath(patch_.c_str());
  applier.setDryRun(true);
  applier.run();
  for (const Message& m : applier.messages()) std::fwrite(m.data(), 1, m.size(), stdout);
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
  std::printf("%s: %s\n", target_.c_str(), verdict);
  return code;
}

}  // namespace

std::unique_ptr<Subcommand> addVerifyCommand(CLI::App& parent) {
  return std::make_unique<VerifyCommand>(parent);
}

}  // namespace selfpatch

// Helpers of the resume tests on real files: the target's File hooked after its n-th write (to
// stop a run there or fill the disk), the journals a folder holds, and the Grower patch, which
// moves bytes toward the start, writes over them and grows the target.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/io/env.h"
#include "engine/patch/extension_reader.h"
#include "engine/patch/patch_reader.h"
#include "engine/resume/journal.h"
#include "tests/extension_support.h"
#include "tests/fake_env.h"
#include "tests/run_applier.h"

namespace selfpatch::test {

// The target's File with a hook after its n-th write: the filler of the disk, or a failure.
class HookedFile final : public FileLayer {
 public:
  // *writes counts the writes made through it (the count outlives the file).
  HookedFile(std::unique_ptr<File> inner, int afterWrites, std::function<bool()> hook, int* writes)
      : FileLayer(*inner),
        owned_(std::move(inner)),
        afterWrites_(afterWrites),
        hook_(std::move(hook)),
        writes_(writes) {}
  bool writeAt(int64_t offset, const void* buf, size_t n) override {
    if ((*writes_)++ == afterWrites_ && !hook_()) return false;
    return inner_.writeAt(offset, buf, n);
  }

 private:
  std::unique_ptr<File> owned_;
  int afterWrites_;
  std::function<bool()> hook_;
  int* writes_;
};

// Runs the applier with the target's File hooked after `afterWrites` writes (-1: never), on
// `disk` when given; *writes, when given, gets the number of target writes the run made.
inline AppliedRun runHooked(const std::string& target, const std::string& patch, int afterWrites,
                            std::function<bool()> hook, int* writes = nullptr,
                            FakeEnv* disk = nullptr) {
  FakeEnv own;
  FakeEnv& env = disk ? *disk : own;
  int count = 0;
  env.onOpen([&](const char* path, const char*, std::unique_ptr<File> f) -> std::unique_ptr<File> {
    if (target != path) return f;
    return std::make_unique<HookedFile>(std::move(f), afterWrites, hook, &count);
  });
  AppliedRun r = runApplier(target, patch, &env);
  env.onOpen(nullptr);
  if (writes) *writes = count;
  return r;
}

// A patch that moves bytes toward the start (records inside the Move), writes over them and
// grows the target by 512 KiB in Fills at its end.
struct Grower {
  Bytes old = randomBytes(600 * 1024, 21), neu;
  Bytes patch;
  Grower() {
    PatchBuilder cmds;
    cmds.move(100000, 50000, 400000);
    for (int i = 0; i < 8; ++i) {
      cmds.writeAt(uint64_t(60000 + i * 40000), randomBytes(3000, uint64_t(i)));
      cmds.fill(uint64_t(old.size()) + uint64_t(i) * 65536, 65536, uint8_t(i + 1));
    }
    cmds.end();
    PatchBuilder p = withChecks(old, cmds, {{70000, 256}}, &neu);
    patch = carrier(withBlock(p.build(), old, neu, 64 * 1024));
  }
};

// The journal's path beside target for the patch program at patchPath.
inline std::string journalOf(const std::string& target, const std::string& patchPath) {
  std::unique_ptr<File> f = openFile(patchPath.c_str(), "rb");
  PatchLocation where;
  PatchHeader header;
  ExtensionBlock block;
  EXPECT_EQ(locatePatch(&f, &where, &header, nullptr), LocateStatus::LOCATED);
  EXPECT_EQ(readExtensionBlock(*f, where, &block), ExtensionStatus::FOUND);
  return journalPath(target.c_str(), block.patchDigest).c_str();
}

}  // namespace selfpatch::test
